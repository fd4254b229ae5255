#pragma once

#include "tests/support/fake_main_window.h"

#include <QDialog>
#include <QJsonObject>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QTabWidget;

namespace tavlo::test {

// How OBS's broadcast setup behaves in a test.
struct FakeBroadcastBehaviour {
    // How the main window's broadcast setup shows its dialog: run modally inside the button's
    // click (exec(), as OBS does), shown without blocking, or never (the account call failed).
    enum class Opening { Modal, Modeless, Never };
    // What the dialog's save button does: OBS prepared the broadcast and closes the dialog, OBS
    // keeps it open without a word, or OBS reports a problem in a message box over it.
    enum class Save { Closes, StaysOpen, Warns };
    Opening opening = Opening::Modeless;
    Save save = Save::Closes;
    bool saveAllowed = true; // the save button enables once the chosen tab is complete
    QStringList broadcasts;  // the account's existing broadcasts, each a row of rich text
    int stillLoading = 0;    // plain labels after the rows: the list is still being fetched
    QString missingControl;  // the object name of a control left out
};

// A row of OBS's list of existing broadcasts: a label that reports clicks.
class BroadcastRow : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

} // namespace tavlo::test

// OBS's YouTube broadcast dialog as the plug-in finds it: a dialog of this class name whose
// controls carry OBS's object names and classes. Tab 0 describes a new broadcast, tab 1 lists the
// existing ones as clickable rows (a clicked row's "class" becomes "row-selected"). The save
// button enables once the current tab is complete (a title, or a selected row) and then does what
// the behaviour says.
class OBSYoutubeActions : public QDialog {
    Q_OBJECT
public:
    explicit OBSYoutubeActions(QWidget *parent,
                               const tavlo::test::FakeBroadcastBehaviour &behaviour = {});

    // What a save sends to the account: the form in the keys tablets use, with "tab" (0 or 1)
    // and "selected" (the plain text of the selected row) beside it.
    QJsonObject describe() const;
    int saveClicks = 0;

    QTabWidget *tabs = nullptr;
    QWidget *list = nullptr;
    QLineEdit *title = nullptr;
    QPlainTextEdit *description = nullptr;
    QComboBox *privacy = nullptr;
    QComboBox *category = nullptr;
    QComboBox *latency = nullptr;
    QList<QCheckBox *> checks;
    QRadioButton *forKids = nullptr;
    QRadioButton *notForKids = nullptr;
    QDateTimeEdit *scheduled = nullptr;
    QPushButton *saveButton = nullptr;
    QList<tavlo::test::BroadcastRow *> rows;

private:
    void select(tavlo::test::BroadcastRow *row);
    void updateSave();
    void save();

    tavlo::test::FakeBroadcastBehaviour behaviour;
};

namespace tavlo::test {

// OBS's main window where OBS manages YouTube broadcasts: it has OBS's "SetupBroadcast()" and,
// once added, the broadcast button, whose click sets up a broadcast as `broadcast` describes.
// When a dialog's save closes it, the button shows the broadcast prepared ("class" gains
// "state-active", "broadcastState" becomes "ready"), and the save is kept in `broadcastSaves`.
class FakeBroadcastMainWindow : public FakeMainWindow {
    Q_OBJECT
public:
    QPushButton *addBroadcastButton();
    QPushButton *broadcastButton() const { return button; }
    // The dialog opened last (null once gone).
    OBSYoutubeActions *broadcastDialog() const { return lastDialog; }

    FakeBroadcastBehaviour broadcast;
    int setupRequests = 0;
    QList<QJsonObject> broadcastSaves;

public Q_SLOTS:
    void SetupBroadcast();

private:
    QPointer<QPushButton> button;
    QPointer<OBSYoutubeActions> lastDialog;
};

} // namespace tavlo::test
