#pragma once

#include <QPointer>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace tavlo {

class Bridge;
class SettingsDialog;

// The settings window's rows and the service they show. The widgets belong to the dialog; the
// service may go away while a window is still open (OBS unloads the module), so it is watched.
struct SettingsWidgets {
    SettingsDialog *dialog = nullptr;
    QPointer<Bridge> bridge;
    QComboBox *routing = nullptr;
    QLabel *routingHelp = nullptr;
    QCheckBox *studioMode = nullptr;
    QSpinBox *port = nullptr;
    QLineEdit *programNdi = nullptr;
    QLineEdit *previewNdi = nullptr;
    QLabel *distroAvHelp = nullptr;
    QComboBox *addresses = nullptr;
};

// The Tools menu's "Tavlo": a new, non-modal settings window each time, shown at once and deleted
// when closed. Returns it, or null when there is no service.
SettingsDialog *openSettingsDialog(Bridge *bridge);

// The routing help and the NDI rows follow the routing choice in the window (before Apply).
void updateRoutingHelp(const SettingsWidgets &widgets);

// Re-reads the live values into every field the user has not edited, the address list (and with
// it the pairing code) and the status list. Runs every 2 s while the window is open.
void refreshFromSettings(const SettingsWidgets &widgets);

// Apply: saves the edited values, moves the tablet server when its port changed (or retries a
// start that failed) and sends the tablets the new state. A failure leaves everything as it was
// and becomes the state document's error.
void applySettings(const SettingsWidgets &widgets);

// Redraws the pairing code for the address selected in the list.
void updatePairingCode(const SettingsWidgets &widgets);

} // namespace tavlo
