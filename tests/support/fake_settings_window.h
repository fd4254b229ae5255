#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;

namespace tavlo::test {

// How the fake OBS settings window behaves; the main window hands it to every window it opens.
struct FakeSettingsBehaviour {
    bool opens = true;             // the main window's settings slot opens the window
    bool modal = false;            // opened with exec(), as OBS does, instead of show()
    bool accountConnected = false; // "disconnectAccount" shows: the profile is linked
    bool acceptsChanges = true;    // Apply becomes enabled once a field changes
    bool appliesService = true;    // Apply sets the stream service from the fields
    bool warnsOnApply = false;     // Apply raises a message box over the window
    QString missingControl;        // the object name of a stream-page control left out
};

} // namespace tavlo::test

// OBS's settings window as the plug-in finds it: a dialog of this class name with a stream page
// whose controls carry OBS's object names and classes. The stream page's fields are loaded from
// the frontend's stream service; Apply builds a new service from them (rtmp_custom for index 0 of
// "service", rtmp_common otherwise) and saves it, as OBS does. The "service" list holds OBS's
// common services from libobs until its "Show All..." entry (user-role data 1) is chosen.
class OBSBasicSettings : public QDialog {
    Q_OBJECT
public:
    explicit OBSBasicSettings(QWidget *parent,
                              const tavlo::test::FakeSettingsBehaviour &behaviour = {});

    QComboBox *service = nullptr;
    QComboBox *server = nullptr;
    QLineEdit *customServer = nullptr;
    QLineEdit *key = nullptr;
    QPushButton *disconnectAccount = nullptr;
    QCheckBox *useAuth = nullptr;
    QLineEdit *authUsername = nullptr;
    QLineEdit *authPw = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    int applies = 0;

private:
    void listServices(bool all);
    void listServers();
    void loadCurrentService();
    void changed();
    void apply();

    tavlo::test::FakeSettingsBehaviour behaviour;
    bool loading = false;
};
