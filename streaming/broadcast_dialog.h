#pragma once

#include <QJsonObject>
#include <QList>

#include <array>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

// OBS's YouTube broadcast dialog as the plug-in reads it: its class, its named controls and the
// rows of its list of existing broadcasts.
namespace tavlo::streaming {

inline constexpr const char *broadcastDialogClass = "OBSYoutubeActions";

// The flags of a new broadcast, in the order they are set.
inline constexpr std::array<const char *, 6> broadcastCheckBoxes = {
    "checkScheduledLater", "checkAutoStart",       "checkAutoStop", "checkDVR",
    "check360Video",       "checkRememberSettings"};

// Every control of the dialog; fails with the message for the tablet when one is missing.
struct BroadcastWidgets {
    explicit BroadcastWidgets(const QWidget *dialog);

    // The form's values as tablets exchange them.
    QJsonObject fields() const;

    QTabWidget *tabs;
    QWidget *list;
    QLineEdit *title;
    QPlainTextEdit *description;
    QComboBox *privacy;
    QComboBox *category;
    QComboBox *latency;
    std::array<QCheckBox *, broadcastCheckBoxes.size()> checks;
    QRadioButton *forKids;
    QRadioButton *notForKids;
    QDateTimeEdit *scheduled;
    QPushButton *save;
};

// The labels directly inside the list of existing broadcasts, in order.
QList<QLabel *> broadcastListLabels(const QWidget *list);
// A row of an existing broadcast can be clicked; a plain label means the list is still loading.
bool isBroadcastRow(const QLabel *label);
// The date-time editor's value as ISO 8601 text with its offset from UTC.
QString isoDateTime(const QDateTimeEdit *edit);

} // namespace tavlo::streaming
