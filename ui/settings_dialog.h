#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QDialogButtonBox;
class QFormLayout;
class QLabel;

namespace tavlo {

// The settings window's frame: title, header, the form the setting rows go into, the pairing
// code, the status list and the network help, with Close and Apply below. The rows themselves
// and what the buttons do are added by openSettingsDialog (settings_window.h).
class SettingsDialog : public QDialog {
public:
    SettingsDialog(const QString &version, QWidget *parent);
    ~SettingsDialog() override;

    // Shows the messages, one a line, trimmed, without empty ones or repeats; hides the list
    // when none remains.
    void showStatusMessages(const QStringList &messages);

    QFormLayout *formLayout = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    QLabel *qrLabel = nullptr;     // the pairing code, or a text in its place
    QLabel *statusLabel = nullptr; // what keeps a tablet from connecting
};

// A label for information: plain text, wrapped, as wide as it may be and as tall as its text.
QLabel *makeInfoLabel(const QString &text);

} // namespace tavlo
