/*
 * Finds the controls of OBS's broadcast dialog by object name and turns the form into JSON for
 * tablets. Constructing BroadcastWidgets resolves every control or fails as a whole, so fields()
 * can use the pointers unchecked. They point into a dialog that the struct does not own, so an
 * instance must not outlive that dialog.
 */
#include "streaming/broadcast_dialog.h"

#include "streaming/obs_windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

namespace tavlo::streaming {

// A null dialog fails like a missing control, since requireChild treats both as no child found.
BroadcastWidgets::BroadcastWidgets(const QWidget *dialog)
    : tabs(requireChild<QTabWidget>(dialog, "tabWidget")),
      list(requireChild<QWidget>(dialog, "scrollAreaWidgetContents")),
      title(requireChild<QLineEdit>(dialog, "title")),
      description(requireChild<QPlainTextEdit>(dialog, "description")),
      privacy(requireChild<QComboBox>(dialog, "privacyBox")),
      category(requireChild<QComboBox>(dialog, "categoryBox")),
      latency(requireChild<QComboBox>(dialog, "latencyBox")), checks(),
      forKids(requireChild<QRadioButton>(dialog, "yesMakeForKids")),
      notForKids(requireChild<QRadioButton>(dialog, "notMakeForKids")),
      scheduled(requireChild<QDateTimeEdit>(dialog, "scheduledTime")),
      save(requireChild<QPushButton>(dialog, "saveButton"))
{
    // checks[i] belongs to the name at broadcastCheckBoxes[i]; fields() relies on the same
    // pairing.
    for (size_t i = 0; i < broadcastCheckBoxes.size(); ++i)
        checks[i] = requireChild<QCheckBox>(dialog, broadcastCheckBoxes[i]);
}

QJsonObject BroadcastWidgets::fields() const
{
    // With neither kids button checked, "madeForKids" is empty, which fillNewBroadcast refuses, so
    // the user has to choose.
    QJsonObject values{
        {QStringLiteral("title"), title->text()},
        {QStringLiteral("description"), description->toPlainText()},
        {QStringLiteral("privacyBox"), privacy->currentData().toString()},
        {QStringLiteral("categoryBox"), category->currentData().toString()},
        {QStringLiteral("latencyBox"), latency->currentData().toString()},
        {QStringLiteral("madeForKids"), forKids->isChecked()      ? QStringLiteral("yes")
                                        : notForKids->isChecked() ? QStringLiteral("no")
                                                                  : QString()},
        {QStringLiteral("scheduledTime"), isoDateTime(scheduled)},
    };
    for (size_t i = 0; i < broadcastCheckBoxes.size(); ++i)
        values.insert(QString::fromLatin1(broadcastCheckBoxes[i]), checks[i]->isChecked());
    return values;
}

QList<QLabel *> broadcastListLabels(const QWidget *list)
{
    return list->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
}

bool isBroadcastRow(const QLabel *label)
{
    // A plain QLabel has no clicked() signal, so finding one marks a label class of OBS's own.
    return label->metaObject()->indexOfSignal("clicked()") >= 0;
}

QString isoDateTime(const QDateTimeEdit *edit)
{
    // An editor showing 18:00 local time at UTC+2 gives an offset of 7200 seconds and text ending
    // in "T18:00:00+02:00".
    const QDateTime value = edit->dateTime();
    // With the offset, so that a tablet in another time zone reads the same moment.
    return value.toOffsetFromUtc(value.offsetFromUtc()).toString(Qt::ISODate);
}

} // namespace tavlo::streaming
