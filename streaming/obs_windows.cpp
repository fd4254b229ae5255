#include "streaming/obs_windows.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QWidget>

namespace tavlo::streaming {

QDialog *findVisibleDialog(const QWidget *parent, const char *className)
{
    if (!parent)
        return nullptr;
    // OBS's dialog classes are its own; their meta-objects carry the names.
    const QList<QDialog *> dialogs = parent->findChildren<QDialog *>();
    for (QDialog *dialog : dialogs) {
        if (qstrcmp(dialog->metaObject()->className(), className) == 0 && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

bool messageBoxOpen(const QWidget *scope)
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *box = qobject_cast<QMessageBox *>(window);
        if (box && box->isVisible() && (!scope || scope->isAncestorOf(box)))
            return true;
    }
    return false;
}

} // namespace tavlo::streaming
