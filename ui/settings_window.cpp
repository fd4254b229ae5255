/*
 * Builds the rows of the settings window and keeps them in step with the bridge while the window
 * is open. openSettingsDialog makes and connects the widgets, then a timer runs
 * refreshFromSettings, which overwrites only the fields that carry no edited mark. The user's
 * input sets that mark, and applySettings stores the marked fields and clears the marks once
 * everything has gone through. The marks sit on the widgets themselves, so every functor's copy of
 * SettingsWidgets sees the same ones.
 */
#include "ui/settings_window.h"

#include "common/failure.h"
#include "common/version.h"
#include "core/bridge.h"
#include "core/obs_websocket.h"
#include "core/settings_store.h"
#include "ui/pairing_code.h"
#include "ui/settings_dialog.h"

#include <obs-frontend-api.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSysInfo>
#include <QTimer>

#include <exception>

namespace tavlo {

namespace {

constexpr int refreshIntervalMs = 2000;
// A dynamic Qt property. A widget that was never marked has no such property and reads as false,
// so new fields start as unedited.
const char editedProperty[] = "edited";

const QString directHelp = QStringLiteral(
    "NDI cameras connect directly to the tablet. Other video previews come from OBS using NDI. "
    "Change video routing here or from the tablet; it applies to all connected devices.");
const QString serverHelp = QStringLiteral(
    "Your computer sends all video previews to the tablet. Preview quality adjusts automatically "
    "to your network without changing your broadcast quality. Change video routing here or from "
    "the tablet; it applies to all connected devices.");

bool isEdited(const QWidget *widget)
{
    return widget->property(editedProperty).toBool();
}

void setEdited(QWidget *widget, bool edited)
{
    widget->setProperty(editedProperty, edited);
}

QLabel *makeWrappedLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

void setRowVisible(QFormLayout *form, QWidget *field, bool visible)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 4, 0)
    // Hides the label and the field, and the row's spacing with them.
    form->setRowVisible(field, visible);
#else
    // Older Qt has no call for a whole row, so the field and its label are hidden one by one. A
    // row added without a label has none to find, hence the check.
    field->setVisible(visible);
    if (QWidget *label = form->labelForField(field))
        label->setVisible(visible);
#endif
}

// The service's connection addresses with the stored port.
QStringList currentConnectionAddresses(const Bridge &bridge)
{
    // The port is the stored one, so a port typed into the window reaches the address list and the
    // pairing code only after Apply.
    return connectionAddresses(Bridge::localIPv4Addresses(),
                               settingsPort(bridge.currentSettings()));
}

QStringList comboTexts(const QComboBox *combo)
{
    QStringList texts;
    for (int index = 0; index < combo->count(); ++index)
        texts.append(combo->itemText(index));
    return texts;
}

// The list is rebuilt (and the code redrawn) only when the addresses changed; the user's choice
// stays when it is still there.
void refreshAddresses(const SettingsWidgets &widgets)
{
    const QStringList fresh = currentConnectionAddresses(*widgets.bridge);
    // The comparison covers order as well: the same addresses in another order count as a change
    // and rebuild the list.
    if (fresh == comboTexts(widgets.addresses))
        return;
    // Must be read before clear(), which empties the current text.
    const QString selected = widgets.addresses->currentText();
    {
        // clear() and addItems() would each emit currentTextChanged and redraw the code for a
        // passing selection. With signals blocked there is one redraw, after the list is final.
        const QSignalBlocker blocker(widgets.addresses);
        widgets.addresses->clear();
        widgets.addresses->addItems(fresh);
        // If "b" was selected and the list turns from a, b into c, b, "b" is found at index 1 and
        // selected again. If it is gone, the combo box stays on the first entry, which addItems
        // selects in an empty list.
        const int kept = fresh.indexOf(selected);
        if (kept >= 0)
            widgets.addresses->setCurrentIndex(kept);
    }
    updatePairingCode(widgets);
}

QStringList collectStatusMessages(const Bridge &bridge)
{
    // Messages are gathered from the general to the particular: transport, NDI, the state's error,
    // then single sources. Empty texts and repeats may go in, since showStatusMessages drops them.
    QStringList messages;
    const QString transportStatus = bridge.transportStatusText();
    if (!transportStatus.isEmpty())
        messages.append(transportStatus);
    // The NDI line follows the stored routing, so it changes with Apply, not with the combo box.
    if (!bridge.isServerRouting() && bridge.ndiStatusText)
        messages.append(bridge.ndiStatusText());
    const QJsonObject &state = bridge.stateDocument();
    if (state.contains(QStringLiteral("error")))
        messages.append(state.value(QStringLiteral("error")).toString());
    // A state without "sources" yields an empty array, so the loop simply does not run.
    for (const QJsonValue &value : state.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        // Gives one line per source with a problem, its name first, as in "Camera 1: no audio".
        if (source.contains(QStringLiteral("monitoringError")))
            messages.append(source.value(QStringLiteral("name")).toString() + QStringLiteral(": ") +
                            source.value(QStringLiteral("monitoringError")).toString());
    }
    return messages;
}

} // namespace

void updateRoutingHelp(const SettingsWidgets &widgets)
{
    // The choice is read from the item's data, not from its visible text or index, so the labels
    // can be reworded freely.
    const bool direct =
        widgets.routing->currentData(Qt::UserRole).toString() == QLatin1String("direct");
    widgets.routingHelp->setText(direct ? directHelp : serverHelp);
    // Hiding a row keeps its text and its edited mark, so a name typed before switching to the
    // other routing is still saved by Apply.
    setRowVisible(widgets.dialog->formLayout, widgets.programNdi, direct);
    setRowVisible(widgets.dialog->formLayout, widgets.previewNdi, direct);
    widgets.distroAvHelp->setVisible(direct);
}

void updatePairingCode(const SettingsWidgets &widgets)
{
    const QString address = widgets.addresses->currentText();
    // This also runs from the address list's signal, which can fire after the bridge is gone. An
    // empty URL then replaces the old code, as it does when the computer has no address.
    if (address.isEmpty() || !widgets.bridge) {
        showPairingCode(widgets.dialog->qrLabel, QUrl());
        return;
    }
    showPairingCode(
        widgets.dialog->qrLabel,
        pairingUrl(address,
                   settingsString(widgets.bridge->currentSettings(), QStringLiteral("helperID")),
                   QSysInfo::machineHostName()));
}

void refreshFromSettings(const SettingsWidgets &widgets)
{
    const Bridge *bridge = widgets.bridge;
    // The timer goes on firing after the service has gone; the window then keeps the values it
    // last showed.
    if (!bridge)
        return;
    const QJsonObject &settings = bridge->currentSettings();

    if (!isEdited(widgets.routing)) {
        const QSignalBlocker blocker(widgets.routing);
        // The indexes follow the order in which openSettingsDialog adds the items: 0 is "direct",
        // 1 is "server".
        widgets.routing->setCurrentIndex(bridge->isServerRouting() ? 1 : 0);
    }
    if (!isEdited(widgets.studioMode)) {
        const QSignalBlocker blocker(widgets.studioMode);
        // Studio Mode comes from the state document, not from the stored settings, because it
        // belongs to OBS.
        widgets.studioMode->setChecked(
            bridge->stateDocument().value(QStringLiteral("studioMode")).toBool());
    }
    if (!isEdited(widgets.port)) {
        // This blocker is essential: valueChanged is emitted for setValue too, so without it a
        // refreshed port would mark itself as edited and never be refreshed again.
        const QSignalBlocker blocker(widgets.port);
        widgets.port->setValue(settingsPort(settings));
    }
    // A text set here emits no textEdited, so these stay unmarked without blocking.
    if (!isEdited(widgets.programNdi))
        widgets.programNdi->setText(settingsString(settings, QStringLiteral("programNDI")));
    if (!isEdited(widgets.previewNdi))
        widgets.previewNdi->setText(settingsString(settings, QStringLiteral("previewNDI")));

    refreshAddresses(widgets);
    // The index change above was made with signals blocked, so the help and the NDI rows have to
    // be brought in line here.
    updateRoutingHelp(widgets);
    widgets.dialog->showStatusMessages(collectStatusMessages(*bridge));
}

void applySettings(const SettingsWidgets &widgets)
{
    Bridge *bridge = widgets.bridge;
    if (!bridge)
        return;
    try {
        const QJsonObject stored = bridge->currentSettings();
        // Starting from a full copy keeps the keys this window does not show. Only marked fields
        // are replaced, so a routing changed from a tablet meanwhile is not overwritten by an
        // older value on display.
        QJsonObject next = stored;
        if (isEdited(widgets.routing))
            next.insert(QStringLiteral("videoRouting"), widgets.routing->currentData().toString());
        if (isEdited(widgets.port))
            next.insert(QStringLiteral("port"), widgets.port->value());
        if (isEdited(widgets.programNdi))
            next.insert(QStringLiteral("programNDI"), widgets.programNdi->text().trimmed());
        if (isEdited(widgets.previewNdi))
            next.insert(QStringLiteral("previewNDI"), widgets.previewNdi->text().trimmed());
        // Studio Mode is OBS's own; it goes first, so a refusal leaves the settings unsaved.
        if (isEdited(widgets.studioMode)) {
            obsRequest(QStringLiteral("SetStudioModeEnabled"),
                       {{QStringLiteral("studioModeEnabled"), widgets.studioMode->isChecked()}});
            next.insert(QStringLiteral("studioSetupCompleted"), true);
        }
        // Compares the values, not the edited mark: going from 5000 to 5001 is a change, while
        // typing 5001 and then returning to 5000 is not.
        const bool portChanged =
            next.value(QStringLiteral("port")) != stored.value(QStringLiteral("port"));

        bridge->saveSettings(next);

        // A port or discovery that failed to start gets another try with every Apply. The server
        // moves only while the service runs; a stopped one starts on the saved port.
        bridge->applyTransportSettings(next, portChanged);

        // Reached only when nothing above threw. After a failure the marks stay, so the refresh
        // below leaves the user's entries in place for another Apply.
        for (QWidget *field :
             {static_cast<QWidget *>(widgets.routing), static_cast<QWidget *>(widgets.port),
              static_cast<QWidget *>(widgets.programNdi),
              static_cast<QWidget *>(widgets.previewNdi),
              static_cast<QWidget *>(widgets.studioMode)})
            setEdited(field, false);

        // Clears the error of an earlier failed Apply, before refresh() passes the state on.
        bridge->setSettingsError(QString());
        bridge->refresh();
    } catch (const std::exception &error) {
        bridge->setSettingsError(failureMessage(error));
    }
    // Runs after success and failure alike, so the stored values or the error appear at once
    // instead of at the next timer tick.
    refreshFromSettings(widgets);
}

SettingsDialog *openSettingsDialog(Bridge *bridge)
{
    if (!bridge)
        return nullptr;
    auto *dialog = new SettingsDialog(QString::fromLatin1(pluginVersion),
                                      static_cast<QWidget *>(obs_frontend_get_main_window()));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QFormLayout *form = dialog->formLayout;

    SettingsWidgets widgets;
    widgets.dialog = dialog;
    widgets.bridge = bridge;

    form->addRow(makeWrappedLabel(
        QStringLiteral("Open Tavlo on your tablet and select this computer. Everything runs inside "
                       "OBS; no separate server app or OBS password is needed.")));

    widgets.routing = new QComboBox;
    // The second argument is what gets stored as "videoRouting". The order matters too, since the
    // current index is set by number here and in refreshFromSettings.
    widgets.routing->addItem(QStringLiteral("Direct NDI"), QStringLiteral("direct"));
    widgets.routing->addItem(QStringLiteral("Through OBS (Recommended)"), QStringLiteral("server"));
    widgets.routing->setCurrentIndex(bridge->isServerRouting() ? 1 : 0);
    form->addRow(QStringLiteral("Video routing"), widgets.routing);

    widgets.routingHelp = makeWrappedLabel(QString());
    form->addRow(widgets.routingHelp);

    widgets.studioMode = new QCheckBox(QStringLiteral("Enable Preview and Program switching"));
    widgets.studioMode->setChecked(
        bridge->stateDocument().value(QStringLiteral("studioMode")).toBool());
    form->addRow(QStringLiteral("Studio Mode"), widgets.studioMode);

    widgets.port = new QSpinBox;
    // The range has to be set before the value, because a new spin box only goes up to 99 and
    // setValue clamps: 5000 would become 99.
    widgets.port->setRange(1024, 65535);
    widgets.port->setValue(settingsPort(bridge->currentSettings()));
    form->addRow(QStringLiteral("Connection port"), widgets.port);

    widgets.programNdi =
        new QLineEdit(settingsString(bridge->currentSettings(), QStringLiteral("programNDI")));
    form->addRow(QStringLiteral("Program output"), widgets.programNdi);
    widgets.previewNdi =
        new QLineEdit(settingsString(bridge->currentSettings(), QStringLiteral("previewNDI")));
    form->addRow(QStringLiteral("Preview output"), widgets.previewNdi);

    widgets.distroAvHelp = makeWrappedLabel(QStringLiteral(
        "In OBS, open Tools → DistroAV NDI Settings and enable Main and Preview outputs. Their "
        "names must match the names above. Studio Mode must be on to use Preview."));
    form->addRow(widgets.distroAvHelp);

    // Each functor below holds the widgets by value: plain pointers into the dialog, which is
    // also every connection's context, so none outlives them.
    QObject::connect(widgets.routing, qOverload<int>(&QComboBox::currentIndexChanged), dialog,
                     [widgets](int) { updateRoutingHelp(widgets); });
    // The index was set before the signal was connected, so the first update is made by hand. It
    // needs the NDI fields and the help label, which is why it comes after them.
    updateRoutingHelp(widgets);

    // activated is emitted only for a choice by the user, unlike currentIndexChanged, so a refresh
    // cannot set the mark.
    QObject::connect(widgets.routing, qOverload<int>(&QComboBox::activated), dialog,
                     [widgets](int) { setEdited(widgets.routing, true); });
    QObject::connect(widgets.studioMode, &QCheckBox::clicked, dialog,
                     [widgets] { setEdited(widgets.studioMode, true); });
    // Connected after the first setValue, which would otherwise mark the port as edited before the
    // user touched it.
    QObject::connect(widgets.port, qOverload<int>(&QSpinBox::valueChanged), dialog,
                     [widgets] { setEdited(widgets.port, true); });
    // Every keystroke counts too: a half-typed port ("44") is no value yet, and a refresh between
    // two keys must not put the stored port back under the user's fingers. Only the spin box's
    // own line edit reports such text.
    if (auto *portEdit = widgets.port->findChild<QLineEdit *>())
        QObject::connect(portEdit, &QLineEdit::textEdited, dialog,
                         [widgets] { setEdited(widgets.port, true); });
    QObject::connect(widgets.programNdi, &QLineEdit::textEdited, dialog,
                     [widgets] { setEdited(widgets.programNdi, true); });
    QObject::connect(widgets.previewNdi, &QLineEdit::textEdited, dialog,
                     [widgets] { setEdited(widgets.previewNdi, true); });

    // The functors connected above copied the struct while this pointer was still null. Any
    // functor that uses the address list, directly or through refreshFromSettings, must be
    // connected after this line.
    widgets.addresses = new QComboBox;
    widgets.addresses->addItems(currentConnectionAddresses(*bridge));
    form->addRow(QStringLiteral("Tablet address"), widgets.addresses);
    QObject::connect(widgets.addresses, &QComboBox::currentTextChanged, dialog,
                     [widgets] { updatePairingCode(widgets); });
    // The list was filled before its signal was connected, so the first code is drawn here.
    updatePairingCode(widgets);

    // Fills the status list before the window is shown, rather than after the first interval.
    refreshFromSettings(widgets);
    // As a child of the dialog, the timer is deleted with it, which ends the refreshes.
    auto *timer = new QTimer(dialog);
    QObject::connect(timer, &QTimer::timeout, dialog, [widgets] { refreshFromSettings(widgets); });
    timer->start(refreshIntervalMs);

    QObject::connect(dialog->buttonBox->button(QDialogButtonBox::Close), &QPushButton::clicked,
                     dialog, [dialog] { dialog->close(); });
    QObject::connect(dialog->buttonBox->button(QDialogButtonBox::Apply), &QPushButton::clicked,
                     dialog, [widgets] { applySettings(widgets); });
    dialog->show();
    return dialog;
}

} // namespace tavlo
