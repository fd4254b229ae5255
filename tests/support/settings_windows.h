#pragma once

#include "ui/settings_dialog.h"

#include <QDialog>
#include <QList>
#include <QWidget>

namespace tavlo::test {

// The settings windows open on a parent (OBS's main window). The window class has no meta-object
// of its own, so Qt's typed child search cannot tell it from other dialogs.
inline QList<SettingsDialog *> settingsWindowsOf(const QWidget &parent)
{
    QList<SettingsDialog *> windows;
    for (QDialog *dialog : parent.findChildren<QDialog *>()) {
        if (auto *window = dynamic_cast<SettingsDialog *>(dialog))
            windows.append(window);
    }
    return windows;
}

} // namespace tavlo::test
