// The settings window against a running service and the stand-in obs-websocket's studio: its
// rows, what Apply and Close do, the periodic refresh that leaves the user's edits alone, the
// status list, the address list and the pairing code (read back by zbarimg, a reader nobody here
// wrote).
#include "core/bridge.h"
#include "core/obs_websocket.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/settings_windows.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"
#include "transport/transport.h"
#include "ui/pairing_code.h"
#include "ui/settings_dialog.h"
#include "ui/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace tavlo;
using test::ServiceFixture;

namespace {

constexpr int servicePort = 4456;
// Stored as helperID by the tests that compare whole pairing URLs, so that the expected URL can be
// built without asking the service. Plain ASCII, which pairingUrlIsFullyEncoded needs when it
// converts it with toLatin1.
const QString helperId = QStringLiteral("5b0e7c9a-2f4d-4e61-9a3b-0c1d2e3f4a5b");

// Null when the row has nothing in that role, or holds a nested layout instead of a widget.
// Callers pass the result straight to qobject_cast, which accepts null.
QWidget *fieldAt(QFormLayout *form, int row, QFormLayout::ItemRole role)
{
    QLayoutItem *item = form->itemAt(row, role);
    return item ? item->widget() : nullptr;
}

// Rows that span the form have no label item and give an empty string, so the layout test can list
// them as QString(). A label with empty text looks the same.
QString labelTextAt(QFormLayout *form, int row)
{
    auto *label = qobject_cast<QLabel *>(fieldAt(form, row, QFormLayout::LabelRole));
    return label ? label->text() : QString();
}

// The window's rows as openSettingsDialog laid them out, found the way a reader of the window
// would: by their place in the form.
SettingsWidgets widgetsOf(SettingsDialog *dialog, Bridge *bridge)
{
    QFormLayout *form = dialog->formLayout;
    SettingsWidgets widgets;
    widgets.dialog = dialog;
    widgets.bridge = bridge;
    // The row numbers must match the order in which the window adds its rows. A row inserted above
    // shifts those below it, and a cast to the wrong type then gives null, which
    // layoutRowsAndInitialValues checks for. Two neighbours of the same type, such as the NDI
    // names in rows 5 and 6, would pass the cast; there the label and text comparisons tell them
    // apart.
    widgets.routing = qobject_cast<QComboBox *>(fieldAt(form, 1, QFormLayout::FieldRole));
    widgets.routingHelp = qobject_cast<QLabel *>(fieldAt(form, 2, QFormLayout::SpanningRole));
    widgets.studioMode = qobject_cast<QCheckBox *>(fieldAt(form, 3, QFormLayout::FieldRole));
    widgets.port = qobject_cast<QSpinBox *>(fieldAt(form, 4, QFormLayout::FieldRole));
    widgets.programNdi = qobject_cast<QLineEdit *>(fieldAt(form, 5, QFormLayout::FieldRole));
    widgets.previewNdi = qobject_cast<QLineEdit *>(fieldAt(form, 6, QFormLayout::FieldRole));
    widgets.distroAvHelp = qobject_cast<QLabel *>(fieldAt(form, 7, QFormLayout::SpanningRole));
    widgets.addresses = qobject_cast<QComboBox *>(fieldAt(form, 8, QFormLayout::FieldRole));
    return widgets;
}

// One open window, closed (and so deleted) at the end of the test whatever happened.
class OpenWindow {
public:
    explicit OpenWindow(Bridge &bridge)
        : dialog(openSettingsDialog(&bridge)), widgets(widgetsOf(dialog, &bridge))
    {}
    // Closing deletes the dialog by itself, so the pointer may already be null here; deleting null
    // does nothing.
    ~OpenWindow() { delete dialog.data(); }
    OpenWindow(const OpenWindow &) = delete;
    OpenWindow &operator=(const OpenWindow &) = delete;

    // A real button click, so the test takes the same signal path as the user. The click runs its
    // handlers before returning, which lets tests check the outcome on the next line.
    void apply() { dialog->buttonBox->button(QDialogButtonBox::Apply)->click(); }
    // Runs a refresh at a moment the test picks instead of waiting for the window's timer. It
    // works on the test's own SettingsWidgets, while the "edited" marks the tests read are
    // properties of the widgets themselves and so are common to both.
    void refresh() { refreshFromSettings(widgets); }
    // A hidden label counts as no lines. Splitting its empty text instead would give a list with
    // one empty string, and comparisons with an empty list would fail.
    QStringList statusLines() const
    {
        return dialog->statusLabel->isVisible()
                   ? dialog->statusLabel->text().split(QLatin1Char('\n'))
                   : QStringList();
    }

    // Must stay declared before widgets: members are initialised in this order, and widgetsOf
    // reads the dialog. A QPointer, because the dialog can be deleted by its own close while this
    // object lives on.
    QPointer<SettingsDialog> dialog;
    SettingsWidgets widgets;
};

// What the user does: select all and type.
void typeInto(QWidget *field, const QString &text)
{
    // Key events are used because QLineEdit emits textEdited for typing but not for setText. With
    // everything selected, the first key replaces the old text, so the field ends up holding
    // exactly the given text.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
}

// Null when the label shows text instead of a picture, which tests use to check that a code is
// gone. The two branches exist because Qt 6 returns the pixmap by value, while Qt 5 needs the
// ReturnByValue tag to pick that overload.
QImage labelImage(const QLabel *label)
{
#if TAVLO_QT_MAJOR >= 6
    return label->pixmap().toImage();
#else
    return label->pixmap(Qt::ReturnByValue).toImage();
#endif
}

// What zbarimg reads from the image, or a null array when it finds no code.
QByteArray readWithZbar(const QImage &image)
{
    // Deleted with the picture in it on every return path, so the process must be finished before
    // this function ends.
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("code.png"));
    if (!image.save(path))
        return {};
    QProcess zbar;
    // With --raw the data comes without the symbology name in front, so the output can be compared
    // byte for byte with the encoded URL.
    zbar.start(QStringLiteral("zbarimg"),
               {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
    // Also false when the program cannot be started, so a machine without zbarimg gives the same
    // empty result as a picture without a code, and the caller's comparison fails.
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0)
        return {};
    QByteArray text = zbar.readAllStandardOutput();
    // zbarimg puts a newline after each code it prints. Just one is removed, so a second code in
    // the picture would stay visible in the result.
    if (text.endsWith('\n'))
        text.chop(1);
    return text;
}

// Asks for an HTTP answer instead of just connecting, so true means that a service is responding
// there. Tests also use the negative, to show that an old port was given up or a new one not
// taken.
bool portAnswers(quint16 port)
{
    return test::parseReply(test::exchange(port, {"GET /health HTTP/1.1\r\n\r\n"}, 1000)).status ==
           200;
}

// Waits for the command and returns its exit code, or a negative number when it could not start or
// crashed; comparing with 0 covers both kinds of failure. The commands change the links of the
// network namespace the test runs in, so they affect later tests as well.
int runIp(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("ip"), arguments);
}

} // namespace

class SettingsWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before each test function and each data row, so nothing an earlier test
    // left in the fake frontend carries over.
    void init() { fake_frontend::reset(); }

    void layoutRowsAndInitialValues()
    {
        ServiceFixture service({{QStringLiteral("helperID"), helperId},
                                {QStringLiteral("port"), servicePort},
                                {QStringLiteral("programNDI"), QStringLiteral("STUDIO (Main)")},
                                {QStringLiteral("previewNDI"), QStringLiteral("STUDIO (Prev)")},
                                {QStringLiteral("videoRouting"), QStringLiteral("direct")}});
        OpenWindow window(service.bridge());
        SettingsDialog *dialog = window.dialog;
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isModal());
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Tavlo for OBS"));
        QCOMPARE(dialog->size(), QSize(620, 720));
        auto *scroll = dialog->findChild<QScrollArea *>(QStringLiteral("settingsScroll"));
        QVERIFY(scroll && scroll->widgetResizable());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("pluginVersion"))->text(),
                 QStringLiteral("Version 1.3.0"));
        // The version comes from the project's one version, not from a text of the window's own.
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("pluginVersion"))->text(),
                 QStringLiteral("Version ") + QStringLiteral(TAVLO_PROJECT_VERSION));
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("networkHelp"))
                    ->text()
                    .startsWith(QStringLiteral("Keep the computer and tablet on the same private "
                                               "network.")));
        QCOMPARE(dialog->qrLabel->objectName(), QStringLiteral("connectionQR"));
        QCOMPARE(dialog->statusLabel->objectName(), QStringLiteral("connectionStatus"));
        QVERIFY(dialog->buttonBox->button(QDialogButtonBox::Close));
        QVERIFY(dialog->buttonBox->button(QDialogButtonBox::Apply));

        QFormLayout *form = dialog->formLayout;
        QCOMPARE(form->rowCount(), 9);
        const QStringList labels = {QString(),
                                    QStringLiteral("Video routing"),
                                    QString(),
                                    QStringLiteral("Studio Mode"),
                                    QStringLiteral("Connection port"),
                                    QStringLiteral("Program output"),
                                    QStringLiteral("Preview output"),
                                    QString(),
                                    QStringLiteral("Tablet address")};
        for (int row = 0; row < labels.size(); ++row)
            QCOMPARE(labelTextAt(form, row), labels.at(row));
        QVERIFY(qobject_cast<QLabel *>(fieldAt(form, 0, QFormLayout::SpanningRole))
                    ->text()
                    .startsWith(QStringLiteral("Open Tavlo on your tablet")));

        const SettingsWidgets &w = window.widgets;
        QVERIFY(w.routing && w.routingHelp && w.studioMode && w.port && w.programNdi &&
                w.previewNdi && w.distroAvHelp && w.addresses);
        QCOMPARE(w.routing->count(), 2);
        QCOMPARE(w.routing->itemText(0), QStringLiteral("Direct NDI"));
        QCOMPARE(w.routing->itemData(0).toString(), QStringLiteral("direct"));
        QCOMPARE(w.routing->itemText(1), QStringLiteral("Through OBS (Recommended)"));
        QCOMPARE(w.routing->itemData(1).toString(), QStringLiteral("server"));
        QCOMPARE(w.routing->currentIndex(), 0);
        QVERIFY(w.routingHelp->text().startsWith(QStringLiteral("NDI cameras connect directly")));
        QCOMPARE(w.studioMode->text(), QStringLiteral("Enable Preview and Program switching"));
        QVERIFY(!w.studioMode->isChecked());
        QCOMPARE(w.port->minimum(), 1024);
        QCOMPARE(w.port->maximum(), 65535);
        QCOMPARE(w.port->value(), servicePort);
        QCOMPARE(w.programNdi->text(), QStringLiteral("STUDIO (Main)"));
        QCOMPARE(w.previewNdi->text(), QStringLiteral("STUDIO (Prev)"));
        QVERIFY(w.programNdi->isVisible() && w.previewNdi->isVisible() &&
                w.distroAvHelp->isVisible());
        // The service runs without problems; in direct routing the list says what NDI needs, as
        // there is no NDI runtime here.
        QVERIFY(service.bridge().tabletTransport().statusText().isEmpty());
        QCOMPARE(
            window.statusLines(),
            QStringList{QStringLiteral("Install DistroAV and the NDI runtime, then restart OBS")});
    }

    // Choosing "Through OBS" hides the NDI rows at once; the NDI runtime's status line follows
    // the stored routing, so it goes only with Apply.
    void routingChoiceHidesNdiRowsAtOnceAndItsStatusLineWithApply()
    {
        ServiceFixture service({{QStringLiteral("videoRouting"), QStringLiteral("direct")}});
        // Replaces the bridge's source of the NDI line, so the test does not depend on a runtime
        // being installed. Set before the window opens because the first status list is checked
        // right after.
        service.bridge().ndiStatusText = [] { return QStringLiteral("NDI discovery ready"); };
        OpenWindow window(service.bridge());
        const SettingsWidgets &w = window.widgets;
        QCOMPARE(window.statusLines(), QStringList{QStringLiteral("NDI discovery ready")});

        // A key press makes the combo box emit activated as well as currentIndexChanged;
        // setCurrentIndex called from code emits just the latter.
        QTest::keyClick(w.routing, Qt::Key_Down); // the user picks the second item
        QCOMPARE(w.routing->currentIndex(), 1);
        QVERIFY(w.routing->property("edited").toBool());
        QVERIFY(w.routingHelp->text().startsWith(
            QStringLiteral("Your computer sends all video previews to the tablet.")));
        QVERIFY(!w.programNdi->isVisible() && !w.previewNdi->isVisible() &&
                !w.distroAvHelp->isVisible());
        // Hiding a field does not hide its label in a QFormLayout, so the labels are checked
        // separately.
        QVERIFY(!window.dialog->formLayout->labelForField(w.programNdi)->isVisible());
        QVERIFY(!window.dialog->formLayout->labelForField(w.previewNdi)->isVisible());
        window.refresh();
        QCOMPARE(w.routing->currentIndex(), 1); // edited: the stored "direct" does not pull it back
        QCOMPARE(window.statusLines(), QStringList{QStringLiteral("NDI discovery ready")});

        window.apply();
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("videoRouting")),
                 QJsonValue(QStringLiteral("server")));
        QVERIFY(service.bridge().isServerRouting());
        // With the mark cleared by Apply, later refreshes may write to the field again.
        QVERIFY(!w.routing->property("edited").toBool());
        QVERIFY(window.statusLines().isEmpty());
        QVERIFY(!window.dialog->statusLabel->isVisible());
    }

    // A tablet changes settings while the window is open: untouched fields follow within one
    // refresh, a field the user is editing keeps the user's value until Apply.
    void editedFieldSurvivesTheTabletsChangeWhileOthersFollow()
    {
        ServiceFixture service;
        OpenWindow window(service.bridge());
        const SettingsWidgets &w = window.widgets;
        QCOMPARE(w.programNdi->text(), QStringLiteral("OBS Program"));

        // Only the Preview name is typed. The tablet then changes both names, so one field shows
        // what a refresh does to an edited value and the other what it does to an untouched one.
        typeInto(w.previewNdi, QStringLiteral("My Preview"));
        QVERIFY(w.previewNdi->property("edited").toBool());
        QVERIFY(!w.programNdi->property("edited").toBool());

        // A reply without an "error" key means the change was accepted; value() gives Undefined
        // for a missing key.
        QVERIFY(service
                    .run({{QStringLiteral("action"), QStringLiteral("outputs")},
                          {QStringLiteral("programNDI"), QStringLiteral("Tablet Program")},
                          {QStringLiteral("previewNDI"), QStringLiteral("Tablet Preview")}})
                    .value(QStringLiteral("error"))
                    .isUndefined());
        service.obs().setStudioMode(true);
        service.bridge().refresh();
        // Rebuilding the service's state does not touch an open window. The box stays as it was
        // until the window refreshes itself.
        QVERIFY(!w.studioMode->isChecked());

        // The window's own timer does it.
        QTRY_VERIFY_WITH_TIMEOUT(w.studioMode->isChecked(), 2500);
        // Needs no wait of its own: the refresh that ticked the box has also updated the text
        // fields by the time control is back here.
        QCOMPARE(w.programNdi->text(), QStringLiteral("Tablet Program"));
        QCOMPARE(w.previewNdi->text(), QStringLiteral("My Preview"));

        // Once clicked, the box no longer follows the tablet.
        QTest::mouseClick(w.studioMode, Qt::LeftButton);
        // The click turned the ticked box off, so the user now wants the opposite of what the
        // studio has.
        QVERIFY(!w.studioMode->isChecked());
        QVERIFY(w.studioMode->property("edited").toBool());
        // Off and on again, so the studio really changes and ends on the value opposite to the
        // box. A box that still followed would be ticked after the refresh.
        service.obs().setStudioMode(false);
        service.bridge().refresh();
        service.obs().setStudioMode(true);
        service.bridge().refresh();
        window.refresh();
        QVERIFY(!w.studioMode->isChecked());

        window.apply();
        const QJsonObject stored = service.settingsOnDisk();
        QCOMPARE(stored.value(QStringLiteral("previewNDI")),
                 QJsonValue(QStringLiteral("My Preview")));
        // The name set by the tablet must survive the Apply. Writing back what the window showed
        // on opening would have restored "OBS Program".
        QCOMPARE(stored.value(QStringLiteral("programNDI")),
                 QJsonValue(QStringLiteral("Tablet Program")));
        QCOMPARE(stored.value(QStringLiteral("studioSetupCompleted")), QJsonValue(true));
        // Apply carried the unticked box to OBS itself, not just to the settings file.
        QVERIFY(!service.obs().studioMode());
        QCOMPARE(service.state().value(QStringLiteral("studioMode")), QJsonValue(false));
        // Unmarked again: the fields follow the tablet once more.
        service.obs().setStudioMode(true);
        service.bridge().refresh();
        window.refresh();
        QVERIFY(w.studioMode->isChecked());
    }

    // The window's refresh can come between two keys of a port being typed.
    void portTypedAcrossRefreshesKeepsEveryDigit()
    {
        ServiceFixture service;
        OpenWindow window(service.bridge());
        const SettingsWidgets &w = window.widgets;
        // Picks a number other than the current port, so the final comparison cannot succeed
        // without the typing having worked.
        const int typed = w.port->value() == 45123 ? 45124 : 45123;

        w.port->setFocus();
        QTest::keyClick(w.port, Qt::Key_A, Qt::ControlModifier);
        // With 45123 the texts "4", "45" and "451" are below the minimum of 1024, so no
        // valueChanged comes until "4512". A field marked as edited only by that signal would be
        // reset to the stored port by the first refresh, and the digits typed so far would be
        // lost.
        for (const QChar digit : QString::number(typed)) {
            QTest::keyClicks(w.port, QString(digit));
            window.refresh();
        }
        QCOMPARE(w.port->value(), typed);

        window.apply();
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("port")), QJsonValue(typed));
        // Apply has also moved the running server, so the new port answers without a restart of
        // the service.
        QVERIFY(portAnswers(quint16(typed)));
    }

    void closeAppliesNothing()
    {
        ServiceFixture service;
        // Taken from the file and later compared with both the file and the bridge's settings in
        // memory, so a change that reached just one of them is noticed too.
        const QJsonObject before = service.settingsOnDisk();
        {
            OpenWindow window(service.bridge());
            typeInto(window.widgets.programNdi, QStringLiteral("Typed but not applied"));
            window.widgets.port->setValue(5000);
            QTest::mouseClick(window.widgets.studioMode, Qt::LeftButton);
            // Close hides the window at once, but the deletion is deferred to the event loop. That
            // is why the visibility is checked directly and the null pointer with QTRY_VERIFY.
            window.dialog->buttonBox->button(QDialogButtonBox::Close)->click();
            QVERIFY(!window.dialog->isVisible());
            QTRY_VERIFY(window.dialog.isNull()); // deleted on close
        }
        QCOMPARE(service.settingsOnDisk(), before);
        QCOMPARE(service.bridge().currentSettings(), before);
        // The box was ticked before closing, so a count of zero shows that ticking alone sends OBS
        // nothing.
        QCOMPARE(service.obs().requestCount(QStringLiteral("SetStudioModeEnabled")), 0);
        QVERIFY(portAnswers(servicePort));

        // A second window shows the stored values, so the abandoned edits did not live on anywhere
        // outside the first one.
        OpenWindow reopened(service.bridge());
        QCOMPARE(reopened.widgets.programNdi->text(), QStringLiteral("OBS Program"));
        QCOMPARE(reopened.widgets.port->value(), servicePort);
    }

    // A busy port: the port is saved, the status list says why nothing listens, and the next
    // Apply (with nothing edited) tries again.
    void applyWithABusyPortSavesItAndRetriesOnTheNextApply()
    {
        ServiceFixture service;
        QTcpServer blocker;
        // Must hold the port before Apply, so that the service's own attempt to listen there
        // fails.
        QVERIFY(blocker.listen(QHostAddress::AnyIPv4, 4470));
        OpenWindow window(service.bridge());
        typeInto(window.widgets.port, QStringLiteral("4470"));
        QCOMPARE(window.widgets.port->value(), 4470);
        QVERIFY(window.widgets.port->property("edited").toBool());

        window.apply();
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("port")), QJsonValue(4470));
        // The old port is given up even though the new one could not be taken: until a retry
        // succeeds, the service listens nowhere.
        QVERIFY(!portAnswers(servicePort));
        const QString problem = service.bridge().tabletTransport().statusText();
        // Only the start of the message is fixed here; what follows it is not compared, but is
        // shown should the check fail.
        QVERIFY2(problem.startsWith(QStringLiteral("Cannot listen on port 4470")),
                 qPrintable(problem));
        // The transport's message is also the state document's error: listed once.
        QCOMPARE(service.state().value(QStringLiteral("error")).toString(), problem);
        QCOMPARE(window.statusLines(), QStringList{problem});

        window.apply(); // still busy: still the same single line
        QCOMPARE(window.statusLines(), QStringList{problem});

        // Frees the port. No field is edited at this point, so it is the transport's recorded
        // problem that makes the next Apply try again.
        blocker.close();
        window.apply();
        QVERIFY(service.bridge().tabletTransport().statusText().isEmpty());
        QVERIFY(portAnswers(4470));
        QVERIFY(window.statusLines().isEmpty());
        // Having no error means the key is absent, not that it holds an empty string.
        QVERIFY(!service.state().contains(QStringLiteral("error")));
    }

    // Apply with nothing edited writes the file again and sends the tablets the state, but does
    // not restart a transport that has no problem (its connections stay).
    void applyWithNothingEditedKeepsTheServerRunning()
    {
        ServiceFixture service;
        OpenWindow window(service.bridge());
        test::TestClient stream(servicePort);
        QVERIFY(stream.waitConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        // The first state event must have arrived before Apply, so that a count of two later means
        // exactly one more was sent.
        QVERIFY(stream.waitForBytes("event: state\n"));
        const QJsonObject before = service.settingsOnDisk();
        // With the file gone, reading the same settings from it afterwards proves that Apply wrote
        // it, which comparing the contents alone could not show.
        QVERIFY(QFile::remove(service.bridge().settingsFilePath()));

        window.apply();
        QCOMPARE(service.settingsOnDisk(), before);
        // One event from connecting and one from Apply. The same connection receives both, which a
        // restarted transport would have broken.
        QVERIFY(stream.waitFor([&] { return stream.received().count("event: state\n") == 2; }));
        QVERIFY(!stream.isClosed());
        QCOMPARE(service.bridge().tabletTransport().eventClientCount(), 1);
    }

    // A window left open after the service stopped (OBS is exiting) saves the port but brings
    // no server up; the service listens there when it starts again.
    void applyAfterTheServiceStoppedStartsNoServer()
    {
        ServiceFixture service;
        OpenWindow window(service.bridge());
        // Stops the service but keeps the bridge alive, so the window can still save through it.
        service.bridge().stop();
        window.widgets.port->setValue(4475);
        window.apply();
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("port")), QJsonValue(4475));
        QVERIFY(!service.bridge().tabletTransport().isListening());
        QVERIFY(!portAnswers(4475));
        QVERIFY(!portAnswers(servicePort));

        // The start reads the port saved while the service was stopped: 4475 answers now, though
        // no server came up for it during Apply.
        service.bridge().start();
        QVERIFY(portAnswers(4475));
    }

    // OBS refuses (or lacks) the Studio Mode request: nothing is saved, not even the port edited
    // with it, the fields stay marked and the message becomes the state document's error.
    void studioModeRefusedSavesNothing()
    {
        ServiceFixture service;
        OpenWindow window(service.bridge());
        const QJsonObject before = service.settingsOnDisk();
        QTest::mouseClick(window.widgets.studioMode, Qt::LeftButton);
        // Edited together with the box to show that Apply is all or nothing: the port alone could
        // have been saved, but must not be when the studio's part fails.
        window.widgets.port->setValue(4472);
        service.obs().setAvailable(false);
        // Called after each change of availability, here and further down, so that a handler
        // looked up earlier is not used for the next request.
        forgetObsWebSocketHandler();

        window.apply();
        QCOMPARE(service.settingsOnDisk(), before);
        QCOMPARE(service.bridge().currentSettings(), before);
        QVERIFY(portAnswers(servicePort));
        QVERIFY(!portAnswers(4472));
        // The marks have to stay, or the next refresh would replace the user's values with the
        // stored ones. They are also what lets the second Apply carry out both edits without any
        // retyping.
        QVERIFY(window.widgets.studioMode->property("edited").toBool());
        QVERIFY(window.widgets.port->property("edited").toBool());
        QCOMPARE(window.widgets.port->value(), 4472);
        QVERIFY(window.widgets.studioMode->isChecked());

        // The next rebuild reports it; the refresh after it lists it once, though the rebuild's
        // own failure says the same.
        service.bridge().refresh();
        const QString unavailable = obsWebSocketUnavailableMessage();
        QCOMPARE(service.state().value(QStringLiteral("error")).toString(), unavailable);
        window.refresh();
        QCOMPARE(window.statusLines(), QStringList{unavailable});

        // With obs-websocket back, the same Apply goes through and clears the error.
        service.obs().setAvailable(true);
        forgetObsWebSocketHandler();
        window.apply();
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("port")), QJsonValue(4472));
        QVERIFY(service.obs().studioMode());
        QVERIFY(portAnswers(4472));
        QVERIFY(!service.state().contains(QStringLiteral("error")));
        QVERIFY(window.statusLines().isEmpty());
    }

    // The settings file cannot be written (a folder stands in its place): nothing changes, not
    // even the port, and the message becomes the state document's error.
    void settingsFileThatCannotBeWrittenSavesNothing()
    {
        ServiceFixture service;
        OpenWindow window(service.bridge());
        const QString path = service.bridge().settingsFilePath();
        // Taken from memory, because the file is about to be replaced by a folder and cannot be
        // read for the comparison.
        const QJsonObject before = service.bridge().currentSettings();
        QVERIFY(QFile::remove(path));
        // A folder at the file's path makes the write fail for any user, while removed write
        // permission would not stop a test running as root.
        QVERIFY(QDir().mkdir(path));
        typeInto(window.widgets.programNdi, QStringLiteral("Saved later"));
        window.widgets.port->setValue(4473);

        window.apply();
        // rmdir succeeds only on an empty folder, so this also shows that the failed save left
        // nothing inside it.
        QVERIFY(QDir().rmdir(path));
        QCOMPARE(service.bridge().currentSettings(), before);
        QVERIFY(portAnswers(servicePort));
        QVERIFY(!portAnswers(4473));
        QVERIFY(window.widgets.programNdi->property("edited").toBool());
        QCOMPARE(window.widgets.programNdi->text(), QStringLiteral("Saved later"));
        // The rebuild is what puts the save's message into the state document, from where the
        // window's refresh then lists it.
        service.bridge().refresh();
        const QString error = service.state().value(QStringLiteral("error")).toString();
        QVERIFY2(error.startsWith(QStringLiteral("Cannot save Tavlo settings: ")),
                 qPrintable(error));
        window.refresh();
        QCOMPARE(window.statusLines(), QStringList{error});

        window.apply(); // the folder is gone: now it saves
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("programNDI")),
                 QJsonValue(QStringLiteral("Saved later")));
        QVERIFY(portAnswers(4473));
        QVERIFY(!service.state().contains(QStringLiteral("error")));
    }

    void statusListTrimsAndDropsRepeats()
    {
        ServiceFixture service;
        OpenWindow window(service.bridge());
        // "  Port busy " is trimmed to "Port busy" and kept; the empty and blank entries are
        // dropped; both later "Port busy" entries are repeats, the last one although another
        // message stands between. What remains keeps the order of first appearance.
        window.dialog->showStatusMessages(
            {QStringLiteral("  Port busy "), QString(), QStringLiteral("Port busy"),
             QStringLiteral("   "), QStringLiteral("Cam A: no NDI"), QStringLiteral("Port busy")});
        QVERIFY(window.dialog->statusLabel->isVisible());
        QCOMPARE(window.dialog->statusLabel->text(), QStringLiteral("Port busy\nCam A: no NDI"));
        QCOMPARE(window.dialog->statusLabel->textInteractionFlags(), Qt::TextSelectableByMouse);
        // Nothing is left after trimming, so the label is hidden and its old text cleared as well.
        window.dialog->showStatusMessages({QStringLiteral(" "), QString()});
        QVERIFY(!window.dialog->statusLabel->isVisible());
        QCOMPARE(window.dialog->statusLabel->text(), QString());
    }

    // The test's network namespace has two addresses (10.77.0.1 and 10.77.0.2).
    void addressListKeepsTheSelectionUntilThePortChanges()
    {
        ServiceFixture service({{QStringLiteral("helperID"), helperId}});
        const QStringList addresses = Transport::localIPv4Addresses();
        // The rest of the test needs a second entry to select, so a different number of addresses
        // stops it here.
        QCOMPARE(addresses.size(), 2);
        OpenWindow window(service.bridge());
        QComboBox *list = window.widgets.addresses;
        QCOMPARE(list->count(), 2);
        for (int index = 0; index < 2; ++index)
            QCOMPARE(list->itemText(index),
                     QStringLiteral("http://%1:4456").arg(addresses.at(index)));
        // The entries carry no separate data: the item text is the address, and the expected
        // pairing URLs below are built from it.
        QVERIFY(!list->itemData(0).isValid());
        QCOMPARE(list->currentIndex(), 0);
        QCOMPARE(readWithZbar(labelImage(window.dialog->qrLabel)),
                 pairingUrl(list->itemText(0), helperId, QSysInfo::machineHostName())
                     .toEncoded(QUrl::FullyEncoded));

        // Choosing another address redraws the code at once; no refresh runs before the next
        // comparison.
        list->setCurrentIndex(1);
        const QByteArray second =
            pairingUrl(list->itemText(1), helperId, QSysInfo::machineHostName())
                .toEncoded(QUrl::FullyEncoded);
        QCOMPARE(readWithZbar(labelImage(window.dialog->qrLabel)), second);
        // The addresses are unchanged, so the refresh must leave the selection alone instead of
        // filling the list anew and falling back to the first entry.
        window.refresh();
        QCOMPARE(list->currentIndex(), 1);
        QCOMPARE(readWithZbar(labelImage(window.dialog->qrLabel)), second);

        // The port is part of each entry's text, so after Apply the selected "...:4456" no longer
        // exists in the list and the selection returns to index 0, with the code redrawn to match.
        window.widgets.port->setValue(4474);
        window.apply();
        QVERIFY(portAnswers(4474));
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->currentIndex(), 0);
        QCOMPARE(list->currentText(), QStringLiteral("http://%1:4474").arg(addresses.at(0)));
        QCOMPARE(readWithZbar(labelImage(window.dialog->qrLabel)),
                 pairingUrl(list->currentText(), helperId, QSysInfo::machineHostName())
                     .toEncoded(QUrl::FullyEncoded));
    }

    void pairingUrlIsFullyEncoded()
    {
        const QString name = QStringLiteral("Studio-Åsa-Ødegård-ñ-名前");
        const QUrl url = pairingUrl(QStringLiteral("http://192.168.1.20:4456"), helperId, name);
        const QByteArray encoded = url.toEncoded(QUrl::FullyEncoded);
        // Letters outside ASCII become their UTF-8 bytes in percent form: Å is C3 85, giving
        // %C3%85, and each of the two last characters takes three bytes. Hyphens stay as they are,
        // and so do the colons and slashes of the address, which a query may contain.
        QCOMPARE(encoded, QByteArray("tavlo://connect?address=http://192.168.1.20:4456&id=") +
                              helperId.toLatin1() +
                              "&name=Studio-%C3%85sa-%C3%98deg%C3%A5rd-%C3%B1-%E5%90%8D%E5%89%8D");
        // Works whether char is signed or not: a byte from 0x80 up is either negative and fails
        // the first test, or too large and fails the second.
        for (char byte : encoded)
            QVERIFY(byte > 0x20 && byte < 0x7f);
        // Decoding must give back the original values, so that whoever opens the URL sees the name
        // as it was before encoding.
        const QUrlQuery query(QUrl::fromEncoded(encoded));
        QCOMPARE(query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded), name);
        QCOMPARE(query.queryItemValue(QStringLiteral("address"), QUrl::FullyDecoded),
                 QStringLiteral("http://192.168.1.20:4456"));
        QCOMPARE(query.queryItemValue(QStringLiteral("id")), helperId);
    }

    // zbarimg reads exactly the encoded URL back, a non-ASCII host name included.
    void zbarReadsThePairingUrl_data()
    {
        // The column name must match the variable in QFETCH, which looks the value up by that
        // name.
        QTest::addColumn<QString>("hostName");
        QTest::newRow("ASCII") << QStringLiteral("studio-pc.local");
        QTest::newRow("non-ASCII letters") << QStringLiteral("Åsa’s Mac – Ødegård");
        QTest::newRow("CJK") << QStringLiteral("配信用パソコン");
    }
    void zbarReadsThePairingUrl()
    {
        QFETCH(QString, hostName);
        const QUrl url = pairingUrl(QStringLiteral("http://10.0.0.5:4456"), helperId, hostName);
        // Uses the image directly, without a label, so a failure here lies in the encoding or the
        // drawing and not in how the window shows it.
        const QByteArray read = readWithZbar(pairingCodeImage(url.toEncoded(QUrl::FullyEncoded)));
        QCOMPARE(read, url.toEncoded(QUrl::FullyEncoded));
        QCOMPARE(QUrlQuery(QUrl::fromEncoded(read))
                     .queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded),
                 hostName);
    }

    // 4 pixels a module, 16 white pixels around: a 29 x 29 code is 148 x 148.
    void codeImageGeometry()
    {
        QLabel label;
        label.setFixedSize(300, 300); // an earlier code's size is undone
        // 38 bytes: version 3, 29 x 29 modules.
        const QUrl url(QStringLiteral("tavlo://connect?address=a&id=b&name=cd"));
        // The number of bytes decides the code's version and with it every size below. Checked
        // first, so that a change in the URL's encoding is reported here and not as a puzzling
        // pixel difference.
        QCOMPARE(url.toEncoded(QUrl::FullyEncoded).size(), 38);
        showPairingCode(&label, url);
        // Equal minimum and maximum sizes keep a layout from stretching or cutting the label
        // around the code.
        QCOMPARE(label.minimumSize(), QSize(148, 148));
        QCOMPARE(label.maximumSize(), QSize(148, 148));
        const QImage image = labelImage(&label);
        QCOMPARE(image.size(), QSize(148, 148));
        const QImage drawn = pairingCodeImage(url.toEncoded(QUrl::FullyEncoded));
        QCOMPARE(drawn.format(), QImage::Format_RGB32);
        QCOMPARE(drawn.size(), QSize(148, 148));
        for (int y = 0; y < 148; ++y) {
            for (int x = 0; x < 148; ++x) {
                const QRgb pixel = drawn.pixel(x, y);
                // The modules cover pixels 16 to 131: 29 x 4 = 116 pixels, starting at 16 and
                // ending before 132. Inside that square a pixel may be black or white but no grey,
                // which would mean the modules were scaled or smoothed.
                const bool border = x < 16 || y < 16 || x >= 132 || y >= 132;
                if (border)
                    QVERIFY2(pixel == qRgb(255, 255, 255),
                             qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
                else
                    QVERIFY(pixel == qRgb(255, 255, 255) || pixel == qRgba(0, 0, 0, 255));
            }
        }
        // The finder pattern's corner module fills exactly its 4 x 4 pixels.
        QCOMPARE(drawn.pixel(16, 16), qRgba(0, 0, 0, 255));
        // The last pixel of module 0, 16 + 4 - 1 = 19. Together with the first one it shows that
        // the module is not shifted or too small.
        QCOMPARE(drawn.pixel(19, 19), qRgba(0, 0, 0, 255));
        // The last column of module 28, which covers 16 + 28 x 4 = 128 up to 131.
        QCOMPARE(drawn.pixel(131, 16), qRgba(0, 0, 0, 255)); // top-right finder
        // Its inner light ring starts at module 1.
        QCOMPARE(drawn.pixel(20, 20), qRgb(255, 255, 255));
    }

    void codeThatCannotBeMadeOrNoAddressShowsText()
    {
        QLabel label;
        // A real code comes first, so the label has the fixed size that the text must undo
        // afterwards.
        showPairingCode(&label, QUrl(QStringLiteral("tavlo://connect?address=a&id=b&name=cd")));
        QCOMPARE(label.size(), QSize(148, 148));

        // The name alone is 3000 bytes, more than the 2953 the largest QR code can hold at its
        // lowest error correction level, so no image can be made.
        const QUrl tooLong = pairingUrl(QStringLiteral("http://10.0.0.5:4456"), helperId,
                                        QString(3000, QLatin1Char('x')));
        showPairingCode(&label, tooLong);
        QCOMPARE(label.text(), QStringLiteral("Use the tablet address above to connect."));
        QVERIFY(labelImage(&label).isNull());
        // QWIDGETSIZE_MAX is Qt's value for no limit. If the 148 pixels stayed in force, the
        // sentence would be squeezed into the code's square.
        QCOMPARE(label.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QCOMPARE(label.minimumSize(), QSize(0, 0));

        // An empty URL stands for having no address at all, and gets a different sentence from a
        // URL too long to draw.
        showPairingCode(&label, QUrl());
        QCOMPARE(label.text(), QStringLiteral("Connect this computer to the local network."));
    }

    void toolsMenuOpensAWindowEachTimeOnOBSsMainWindow()
    {
        // Created before the module loads, so that the windows opened from the menu can take it as
        // their parent. As their parent it also deletes any window still open when the test ends.
        test::FakeMainWindow mainWindow;
        postLoadModule();
        QVERIFY(fake_frontend::chooseToolsMenuItem(QStringLiteral("Tavlo")));
        QVERIFY(fake_frontend::chooseToolsMenuItem(QStringLiteral("Tavlo")));
        QList<SettingsDialog *> windows = test::settingsWindowsOf(mainWindow);
        QCOMPARE(windows.size(), 2);
        // as_const keeps the range loop from detaching the Qt list, which would copy it.
        for (SettingsDialog *window : std::as_const(windows)) {
            QVERIFY(window->isVisible());
            QCOMPARE(window->parentWidget(), &mainWindow);
        }
        test::spin(50); // the service starts

        // OBS unloads the module with a window still open: the window outlives the service and
        // its refresh and Apply do nothing.
        QPointer<SettingsDialog> survivor = windows.first();
        unloadModule();
        // The menu item can still be chosen after the unload, but opens nothing: the count stays
        // at the two windows from before.
        QVERIFY(fake_frontend::chooseToolsMenuItem(QStringLiteral("Tavlo")));
        QCOMPARE(test::settingsWindowsOf(mainWindow).size(), 2);
        survivor->buttonBox->button(QDialogButtonBox::Apply)->click();
        // Keeps the event loop running, so that the window's periodic refresh gets its turn with
        // the service gone.
        test::spin(2100);
        QVERIFY(survivor);
        // The deletion again waits for the event loop. The second window is left to its parent.
        survivor->close();
        QTRY_VERIFY(survivor.isNull());
        QCOMPARE(test::settingsWindowsOf(mainWindow).size(), 1);
    }

    // Unplugging every network empties the list within one refresh and says so where the code
    // was; plugging it back in restores the code. Runs last: it takes the namespace's links down.
    void noNetworkShowsTextUntilItIsBack()
    {
        ServiceFixture service({{QStringLiteral("helperID"), helperId}});
        OpenWindow window(service.bridge());
        // Both addresses must be there at the start, or an empty list later would not show that
        // the links going down caused it.
        QCOMPARE(window.widgets.addresses->count(), 2);
        QCOMPARE(runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("tavlo0"),
                        QStringLiteral("down")}),
                 0);
        QCOMPARE(runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("tavlo1"),
                        QStringLiteral("down")}),
                 0);
        // Waits for the window's own timer; the test calls no refresh, so this also covers the
        // window noticing the change by itself.
        QTRY_COMPARE_WITH_TIMEOUT(window.widgets.addresses->count(), 0, 2500);
        QCOMPARE(window.dialog->qrLabel->text(),
                 QStringLiteral("Connect this computer to the local network."));
        QVERIFY(labelImage(window.dialog->qrLabel).isNull());

        QCOMPARE(runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("tavlo0"),
                        QStringLiteral("up")}),
                 0);
        QCOMPARE(runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("tavlo1"),
                        QStringLiteral("up")}),
                 0);
        // Taking a link down removes the routes that use it, and bringing it up does not restore
        // one added by hand, so the route for IPv4 multicast is put back. The result is not
        // compared, unlike that of the link commands.
        runIp({QStringLiteral("route"), QStringLiteral("replace"), QStringLiteral("224.0.0.0/4"),
               QStringLiteral("dev"), QStringLiteral("tavlo0")});
        QTRY_COMPARE_WITH_TIMEOUT(window.widgets.addresses->count(), 2, 2500);
        // The list was empty in between, so there is no earlier selection to keep and the first
        // address is chosen.
        QCOMPARE(window.widgets.addresses->currentIndex(), 0);
        QCOMPARE(readWithZbar(labelImage(window.dialog->qrLabel)),
                 pairingUrl(window.widgets.addresses->currentText(), helperId,
                            QSysInfo::machineHostName())
                     .toEncoded(QUrl::FullyEncoded));
    }
};

// The test class has Q_OBJECT but is defined in a source file, not a header, so moc's output has
// to be included after it; without that its meta-object would be undefined when linking.
TAVLO_TEST_MAIN(SettingsWindowTest)
#include "test_settings_window.moc"
