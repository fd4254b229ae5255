// Preparing a YouTube broadcast from a tablet through OBS's own broadcast dialog: reading what the
// dialog shows, opening it with OBS's broadcast button (modally, as OBS runs it, or not), filling
// in a new broadcast or picking an existing one, closing it, and every refusal on the way. Each
// operation's outcome is read from the operation record as tablets see it ("job" of "status").
#include "core/bridge.h"
#include "tests/support/fake_broadcast_dialog.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/stream_services.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QUuid>

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <memory>

using namespace tavlo;
using test::isId;
using test::makeService;
using test::setupRequest;
using Behaviour = test::FakeBroadcastBehaviour;

namespace {

// A distinctive value, so that theStreamKeyNeverLeavesOBS() can search for it in everything the
// service says without chance matches.
const QString youTubeKey = QStringLiteral("yt-9931-broadcast-secret-key");

// The messages below are compared as whole strings. A change of wording in the plug-in has to be
// made here as well.
const QString controlsChanged = QStringLiteral(
    "This OBS version changed its streaming controls. Update Tavlo, or use OBS to finish setup.");
// Used both for a running stream and for a start that is still pending.
const QString stopStreaming =
    QStringLiteral("Stop streaming before preparing a different broadcast.");
const QString notManaged =
    QStringLiteral("Connect your YouTube account in this OBS profile first. Stream keys can still "
                   "be configured from the app.");
const QString otherDialog =
    QStringLiteral("Finish the open OBS dialog before managing a broadcast.");
// Meant for a broadcast button that is there but disabled. A hidden or missing button gives the
// message about connecting the account instead.
const QString notReady = QStringLiteral("OBS broadcast setup is not ready.");
const QString didNotOpen = QStringLiteral(
    "OBS broadcast setup was closed or could not open. Check the account connection in OBS.");
// One message for several causes: a session that is not the current one, no session, a closed
// dialog, or an OBS message box in the way.
const QString staleDialog =
    QStringLiteral("Reload broadcast setup. Its OBS dialog changed or needs attention.");
const QString badMode = QStringLiteral("Choose a new or existing broadcast.");
const QString outOfBounds = QStringLiteral(
    "Enter a title (up to 100 characters) and a description of up to 5,000 characters.");
const QString forKidsMissing = QStringLiteral("Choose whether the broadcast is made for kids.");
const QString reloadOptions = QStringLiteral("Reload the broadcast options before saving.");
const QString notFuture = QStringLiteral("Choose a future broadcast date and time.");
const QString optionGone =
    QStringLiteral("That option is no longer available in OBS. Reload the broadcast setup.");
const QString rowGone = QStringLiteral("That broadcast is no longer available. Reload the list.");
const QString needsDetails =
    QStringLiteral("OBS needs more broadcast details before it can prepare this stream.");
// Reported once the save button was pressed and the dialog did not go away. The refusals before
// that point have messages of their own.
const QString notPrepared = QStringLiteral(
    "OBS could not prepare the broadcast. Check its message, then retry deliberately.");
const QString revisionChanged =
    QStringLiteral("The OBS streaming setup changed. Reload it before saving.");

// Rich text as the dialog's labels hold it. Tablets get it plain: tags dropped, each <br/> a line
// break, &amp; an ampersand. The second entry becomes "Evening & news", "Today, 19:00" and
// "Unlisted" on three lines, and its first line serves as the broadcast's title.
const QStringList existingBroadcasts = {
    QStringLiteral("<b>Morning show</b><br/>Tomorrow, 09:00"),
    QStringLiteral("<b>Evening &amp; news</b><br/>Today, 19:00<br/>Unlisted"),
};

// Calling this with another key gives a service that differs in the key alone. Tests use that to
// play a change made at the computer, which must change the setup's revision.
OBSServiceAutoRelease youTubeService(const QString &key = youTubeKey)
{
    const QJsonObject settings{
        {QStringLiteral("service"), QStringLiteral("YouTube - RTMPS")},
        {QStringLiteral("server"), QStringLiteral("rtmps://a.rtmps.youtube.com:443/live2")},
        {QStringLiteral("key"), key}};
    return makeService("rtmp_common", settings);
}

// A missing key, a number or a bool all come back as an empty string. Where absence itself
// matters, tests compare keys() or the whole object.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QString::fromUtf8(key)).toString();
}

// A complete new broadcast as a tablet sends it.
QJsonObject newBroadcast()
{
    // Choices are sent by id, not by label: "22" stands for the entry labelled "People & Blogs"
    // and has to be a string. The time may be empty because the broadcast is not scheduled. Check
    // boxes must be real bools, and leaving one out makes the whole form fail.
    return {{"title", QStringLiteral("Sunday service")},
            {"description", QStringLiteral("Live from the main hall.\nAll welcome.")},
            {"privacyBox", QStringLiteral("unlisted")},
            {"categoryBox", QStringLiteral("22")},
            {"latencyBox", QStringLiteral("low")},
            {"madeForKids", QStringLiteral("no")},
            {"checkScheduledLater", false},
            {"checkAutoStart", true},
            {"checkAutoStop", true},
            {"checkDVR", false},
            {"check360Video", false},
            {"checkRememberSettings", true},
            {"scheduledTime", QString()}};
}

// `object` with `changes` made; a null value removes its key.
QJsonObject with(QJsonObject object, const QJsonObject &changes)
{
    // The object is taken by value, so the caller's copy stays as it was and one base request can
    // serve many rows.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isNull())
            object.remove(it.key());
        else
            object.insert(it.key(), it.value());
    }
    return object;
}

// OBS streaming to YouTube with broadcast management: its main window with OBS's broadcast
// button, and the running service. The dialog's behaviour is set per test before it opens.
class BroadcastStudio {
public:
    // The button, the list of broadcasts and the streaming service are in place before the
    // ServiceFixture is made, so the plug-in finds a YouTube setup from its first look.
    BroadcastStudio()
    {
        window.addBroadcastButton();
        window.broadcast.broadcasts = existingBroadcasts;
        fake_frontend::setStreamingService(youTubeService());
        service = std::make_unique<test::ServiceFixture>();
    }
    // The service is ended here by hand, because members are destroyed after this body: without
    // reset() it would still be running while the fake frontend is cleared. The window is a member
    // and outlives both steps.
    ~BroadcastStudio()
    {
        fake_frontend::setOutputActive(fake_frontend::Output::Stream, false);
        service.reset();
        fake_frontend::reset();
    }
    BroadcastStudio(const BroadcastStudio &) = delete;
    BroadcastStudio &operator=(const BroadcastStudio &) = delete;

    // A request through the dispatcher; every reply is kept.
    QJsonObject run(const QJsonObject &request)
    {
        // The reply is kept as compact JSON, so that the key test can search the very text of each
        // one.
        const QJsonObject reply = service->run(request);
        replies.append(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        return reply;
    }
    // An empty result means that the request was accepted. For operations that says nothing about
    // the outcome, which comes later in the operation record.
    QString failure(const QJsonObject &request) { return text(run(request), "error"); }

    Streaming &streaming() { return service->bridge().streamingSetup(); }
    // Read straight from the Streaming object, so it is current at once. The copy in the state
    // document follows with the next poll.
    QJsonObject section() { return streaming().state(); }
    QString revision() { return text(section(), "revision"); }
    QJsonObject status() { return run(setupRequest("status")); }
    QJsonObject broadcast() { return status().value(QStringLiteral("broadcast")).toObject(); }
    // The operation record as tablets read it: from "status", or from "catalog" while the
    // dialog cannot be read.
    QJsonObject job()
    {
        // "status" answers with an error when a control of the dialog is missing. The fallback
        // keeps the record readable in just those tests.
        QJsonObject reply = status();
        if (reply.contains(QStringLiteral("error")))
            reply = run(setupRequest("catalog"));
        return reply.value(QStringLiteral("job")).toObject();
    }
    // Waits for the running operation to end; its record as tablets read it.
    QJsonObject finished(int timeoutMs = 3000)
    {
        (void)QTest::qWaitFor(
            [this] {
                // The record is read directly instead of through requests, so waiting adds nothing
                // to the kept replies. With no operation at all the status is empty and the wait
                // ends at once. A timeout is not reported here: the record then still says
                // "running" and the caller's comparison fails.
                return text(streaming().operationRecord(), "status") != QLatin1String("running");
            },
            timeoutMs);
        return job();
    }

    QJsonObject openBroadcast()
    {
        // The revision is read right before sending, so it is current and the request gets past
        // the check for a changed setup.
        return run(setupRequest("openBroadcast", {{"revision", revision()}}));
    }
    // The dialog opened by the tablet, as OBS shows it without blocking.
    OBSYoutubeActions *openedByTablet()
    {
        // A failed opening is logged, not asserted, and the result may then be null. Callers have
        // to check the pointer before using it.
        openBroadcast();
        const QJsonObject record = finished();
        if (text(record, "status") != QLatin1String("complete"))
            qWarning("openBroadcast: %s", qPrintable(text(record, "error")));
        return window.broadcastDialog();
    }
    // The dialog opened at the computer.
    OBSYoutubeActions *openedByUser()
    {
        // Calls the window directly, so the plug-in has no part in the opening and must not treat
        // the dialog as its own. It still counts as one setup request.
        window.SetupBroadcast();
        return window.broadcastDialog();
    }
    QJsonObject prepare(const QJsonObject &fields)
    {
        // The revision and session are filled in just when the request lacks them. A test can
        // therefore send a stale or an empty session on purpose, and it goes out as given.
        QJsonObject request = fields;
        if (!request.contains(QStringLiteral("revision")))
            request.insert(QStringLiteral("revision"), revision());
        if (!request.contains(QStringLiteral("session")))
            request.insert(QStringLiteral("session"), text(broadcast(), "session"));
        return run(setupRequest("prepareBroadcast", request));
    }
    QJsonObject prepareNew(const QJsonObject &fields)
    {
        return prepare({{"mode", QStringLiteral("create")}, {"fields", fields}});
    }
    QString rowId(int index)
    {
        // Ids belong to the dialog that is open now. With no such row the lookup yields an empty
        // string, since a missing array element converts to an empty object.
        return text(broadcast().value(QStringLiteral("events")).toArray().at(index).toObject(),
                    "id");
    }
    // Starts the stream as a tablet does; the message it fails with.
    QString startStream()
    {
        return failure({{"action", QStringLiteral("stream")}, {"enabled", true}});
    }

    // Declared before the service, so that the window is constructed first and destroyed last.
    test::FakeBroadcastMainWindow window;
    std::unique_ptr<test::ServiceFixture> service;
    QList<QByteArray> replies;
};

} // namespace

// Most tests follow one pattern: set the fake dialog's behaviour, open it, send a request, wait
// with finished(), then compare the record, the saves the window received and whether the dialog
// is still there. Requests that start an operation reply at once with "running"; refusals found
// while it runs appear in the record.
class StreamingBroadcastTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. If it fails, Qt Test skips them all, as none could create a
    // streaming service.
    void initTestCase() { QVERIFY(test::openStreamServiceModules()); }

    // What the dialog shows reaches the tablet: the form, its options, the existing broadcasts
    // with ids that stay while the dialog lives, and whether it can be confirmed.
    void statusDescribesTheDialog()
    {
        BroadcastStudio studio;
        QCOMPARE(studio.section().value(QStringLiteral("broadcastManagement")), QJsonValue(true));
        const QJsonObject closed = studio.broadcast();
        // A JSON object returns its keys sorted, so the lists here are alphabetical. Without a
        // dialog there is no form and no list of broadcasts, but there is a session already.
        QCOMPARE(closed.keys(), (QStringList{"open", "opening", "session"}));
        QCOMPARE(closed.value(QStringLiteral("open")), QJsonValue(false));

        OBSYoutubeActions *dialog = studio.openedByUser();
        QVERIFY(dialog);
        const QJsonObject info = studio.broadcast();
        QCOMPARE(info.keys(), (QStringList{"blocked", "canPrepare", "categoryBox", "events",
                                           "fields", "latencyBox", "loading", "open", "opening",
                                           "privacyBox", "session", "tab"}));
        QCOMPARE(info.value(QStringLiteral("open")), QJsonValue(true));
        QCOMPARE(info.value(QStringLiteral("opening")), QJsonValue(false));
        QVERIFY(isId(text(info, "session")));
        // Opening the dialog changes the session, even when the user opened it, so a request
        // prepared before that is recognisably old.
        QVERIFY(text(info, "session") != text(closed, "session"));
        QCOMPARE(text(info, "tab"), QStringLiteral("create"));
        QCOMPARE(info.value(QStringLiteral("canPrepare")), QJsonValue(false)); // no title yet
        QCOMPARE(info.value(QStringLiteral("blocked")), QJsonValue(false));
        QCOMPARE(info.value(QStringLiteral("loading")), QJsonValue(false));
        QCOMPARE(info.value(QStringLiteral("privacyBox")).toArray(),
                 (QJsonArray{QJsonObject{{"id", "public"}, {"label", "Public"}},
                             QJsonObject{{"id", "unlisted"}, {"label", "Unlisted"}},
                             QJsonObject{{"id", "private"}, {"label", "Private"}}}));
        // The id is text although it looks like a number; prepareANewBroadcast_data() shows that a
        // number is refused.
        QCOMPARE(info.value(QStringLiteral("categoryBox")).toArray().at(1).toObject(),
                 (QJsonObject{{"id", "22"}, {"label", "People & Blogs"}}));
        QCOMPARE(info.value(QStringLiteral("latencyBox")).toArray().size(), 3);

        const QJsonObject fields = info.value(QStringLiteral("fields")).toObject();
        QCOMPARE(
            fields.keys(),
            (QStringList{"categoryBox", "check360Video", "checkAutoStart", "checkAutoStop",
                         "checkDVR", "checkRememberSettings", "checkScheduledLater", "description",
                         "latencyBox", "madeForKids", "privacyBox", "scheduledTime", "title"}));
        QCOMPARE(text(fields, "title"), QString());
        QCOMPARE(text(fields, "madeForKids"), QString());
        QCOMPARE(text(fields, "privacyBox"), QStringLiteral("public"));
        QCOMPARE(fields.value(QStringLiteral("checkDVR")), QJsonValue(false));
        const QDateTime scheduled =
            QDateTime::fromString(text(fields, "scheduledTime"), Qt::ISODate);
        QVERIFY(scheduled.isValid());
        // The text sent to tablets carries no milliseconds, so both times are compared in whole
        // seconds.
        QCOMPARE(scheduled.toSecsSinceEpoch(), dialog->scheduled->dateTime().toSecsSinceEpoch());

        const QJsonArray events = info.value(QStringLiteral("events")).toArray();
        QCOMPARE(events.size(), 2);
        const QJsonObject first = events.at(0).toObject();
        QCOMPARE(first.keys(), (QStringList{"id", "selected", "text"}));
        QVERIFY(isId(text(first, "id")));
        QVERIFY(text(first, "id") != text(events.at(1).toObject(), "id"));
        // The bold title and the time after the line break arrive as two plain lines.
        QCOMPARE(text(first, "text"), QStringLiteral("Morning show\nTomorrow, 09:00"));
        QCOMPARE(text(events.at(1).toObject(), "text"),
                 QStringLiteral("Evening & news\nToday, 19:00\nUnlisted"));
        QCOMPARE(first.value(QStringLiteral("selected")), QJsonValue(false));

        // What the user does at the computer shows; the ids and the session stay.
        dialog->title->setText(QStringLiteral("Typed at the computer"));
        // These steps change what a tablet would see: the form, the tab and the selected row. The
        // DVR box is reached by its position, and the check on "checkDVR" below depends on that
        // position being right.
        dialog->forKids->setChecked(true);
        dialog->checks.at(3)->setChecked(true);
        dialog->tabs->setCurrentIndex(1);
        QTest::mouseClick(dialog->rows.at(1), Qt::LeftButton);
        const QJsonObject later = studio.broadcast();
        // The session names the dialog instance, not its content. If typing at the computer
        // changed it, a tablet would be refused each time the user touched the form.
        QCOMPARE(text(later, "session"), text(info, "session"));
        QCOMPARE(text(later, "tab"), QStringLiteral("existing"));
        // Was false with the empty form. Now the form is filled in and, on the tab in front, a
        // broadcast is selected.
        QCOMPARE(later.value(QStringLiteral("canPrepare")), QJsonValue(true));
        const QJsonObject typed = later.value(QStringLiteral("fields")).toObject();
        QCOMPARE(text(typed, "title"), QStringLiteral("Typed at the computer"));
        QCOMPARE(text(typed, "madeForKids"), QStringLiteral("yes"));
        QCOMPARE(typed.value(QStringLiteral("checkDVR")), QJsonValue(true));
        const QJsonArray again = later.value(QStringLiteral("events")).toArray();
        QCOMPARE(text(again.at(0).toObject(), "id"), text(first, "id"));
        QCOMPARE(again.at(0).toObject().value(QStringLiteral("selected")), QJsonValue(false));
        QCOMPARE(again.at(1).toObject().value(QStringLiteral("selected")), QJsonValue(true));
        // Reading changes nothing in the record.
        QCOMPARE(studio.job(), QJsonObject());
    }

    // While OBS still fetches the account's broadcasts its list holds plain labels: those are
    // not broadcasts.
    void aListStillLoadingIsNotListed_data()
    {
        QTest::addColumn<QStringList>("broadcasts");
        QTest::addColumn<int>("loadingLabels");
        QTest::newRow("nothing fetched yet") << QStringList() << 1;
        // Rows that have arrived are listed while "loading" is still true, so tablets need not
        // wait for the complete list.
        QTest::newRow("rows and a loading label") << existingBroadcasts << 1;
        QTest::newRow("no broadcasts, nothing loading") << QStringList() << 0;
    }
    void aListStillLoadingIsNotListed()
    {
        QFETCH(QStringList, broadcasts);
        QFETCH(int, loadingLabels);
        BroadcastStudio studio;
        // The dialog is built from these settings, so they have to be made before it opens.
        studio.window.broadcast.broadcasts = broadcasts;
        studio.window.broadcast.stillLoading = loadingLabels;
        QVERIFY(studio.openedByUser());
        const QJsonObject info = studio.broadcast();
        QCOMPARE(info.value(QStringLiteral("loading")), QJsonValue(loadingLabels > 0));
        const QJsonArray events = info.value(QStringLiteral("events")).toArray();
        // The count equals the broadcasts given, so the loading label was left out and no real row
        // was lost with it.
        QCOMPARE(events.size(), broadcasts.size());
        for (const QJsonValue &event : events)
            QVERIFY(!text(event.toObject(), "text").contains(QLatin1String("Loading")));
    }

    // Each control of the dialog the plug-in reads: without it, reading the dialog fails with a
    // message for the tablet, and nothing crashes.
    void aMissingControlFailsTheStatus_data()
    {
        QTest::addColumn<QString>("control");
        // The names are the object names by which the controls are looked up, and they serve as
        // row names too, so a failure tells which control it was.
        for (const char *name :
             {"tabWidget", "scrollAreaWidgetContents", "title", "description", "privacyBox",
              "categoryBox", "latencyBox", "checkScheduledLater", "checkAutoStart", "checkAutoStop",
              "checkDVR", "check360Video", "checkRememberSettings", "yesMakeForKids",
              "notMakeForKids", "scheduledTime", "saveButton"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void aMissingControlFailsTheStatus()
    {
        QFETCH(QString, control);
        BroadcastStudio studio;
        studio.window.broadcast.missingControl = control;
        QVERIFY(studio.openedByUser());
        QCOMPARE(studio.failure(setupRequest("status")), controlsChanged);
        // The state document does not depend on the dialog's controls.
        QCOMPARE(studio.section().value(QStringLiteral("broadcastManagement")), QJsonValue(true));
    }

    // "openBroadcast" presses OBS's broadcast button and completes once the dialog shows; each
    // situation that must not lead to a press fails the operation with its message.
    void openBroadcast_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("presses"); // how often OBS was asked to set up a broadcast
        // An empty error stands for an operation that completes. The last column counts the setup
        // requests the window received, including one made by the user.
        QTest::newRow("OBS shows its dialog") << "" << QString() << 1;
        // The single request is the user's own. The operation finds the dialog open and completes
        // without pressing the button again.
        QTest::newRow("the dialog is open already") << "user opened" << QString() << 1;
        // The button is pressed and nothing appears, so the operation has to give up by itself,
        // and do so within the three seconds finished() waits.
        QTest::newRow("OBS never shows its dialog") << "never" << didNotOpen << 1;
        QTest::newRow("OBS streams") << "streaming" << stopStreaming << 0;
        QTest::newRow("a stream start is pending") << "start pending" << stopStreaming << 0;
        QTest::newRow("the stream goes elsewhere") << "custom service" << notManaged << 0;
        QTest::newRow("the broadcast button is hidden") << "button hidden" << notManaged << 0;
        // Hidden or gone, the button tells the same: OBS does not manage broadcasts for this
        // profile. The next row differs, as a disabled button is there but not usable yet.
        QTest::newRow("the broadcast button is gone") << "button gone" << notManaged << 0;
        QTest::newRow("the broadcast button is disabled") << "button disabled" << notReady << 0;
        QTest::newRow("OBS's settings window is open") << "settings" << otherDialog << 0;
        QTest::newRow("a message box is open") << "message box" << otherDialog << 0;
        QTest::newRow("a modal dialog is open") << "modal" << otherDialog << 0;
    }
    void openBroadcast()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        QFETCH(int, presses);
        BroadcastStudio studio;
        QPushButton *button = studio.window.broadcastButton();
        // Holds whatever other window is in the way. Being declared after the studio, it is
        // destroyed before the studio's window.
        std::unique_ptr<QWidget> other;
        if (situation == QLatin1String("user opened")) {
            studio.openedByUser();
        } else if (situation == QLatin1String("never")) {
            studio.window.broadcast.opening = Behaviour::Opening::Never;
        } else if (situation == QLatin1String("streaming")) {
            fake_frontend::setOutputActive(fake_frontend::Output::Stream, true);
        } else if (situation == QLatin1String("start pending")) {
            // This class on the button is how OBS marks a prepared broadcast. Without it the start
            // below would be refused, since no broadcast was prepared, and nothing would be
            // pending.
            button->setProperty("class", QStringLiteral("state-active"));
            QCOMPARE(studio.startStream(), QString());
            QCOMPARE(studio.section().value(QStringLiteral("starting")), QJsonValue(true));
        } else if (situation == QLatin1String("custom service")) {
            // A custom server instead of YouTube. The broadcast button stays visible in this case,
            // so the refusal has to come from the service.
            OBSDataAutoRelease settings = obs_data_create();
            obs_data_set_string(settings, "server", "rtmp://live.example.net/app");
            OBSServiceAutoRelease custom =
                obs_service_create("rtmp_custom", "default_service", settings, nullptr);
            fake_frontend::setStreamingService(custom);
        } else if (situation == QLatin1String("button hidden")) {
            button->hide();
        } else if (situation == QLatin1String("button gone")) {
            // The button is really deleted here, so a pointer kept to it from an earlier look
            // would dangle. The plug-in has to find the button anew or notice that it is gone.
            delete button;
        } else if (situation == QLatin1String("button disabled")) {
            button->setEnabled(false);
        } else if (situation == QLatin1String("settings")) {
            other = std::make_unique<OBSBasicSettings>(&studio.window);
        } else if (situation == QLatin1String("message box")) {
            other = std::make_unique<QMessageBox>(QMessageBox::Warning, "OBS", "Really?");
        } else if (situation == QLatin1String("modal")) {
            // Shown modally without running a loop of its own, so the test goes on while the
            // dialog counts as the active modal one.
            other = std::make_unique<QDialog>();
            other->setWindowModality(Qt::ApplicationModal);
        }
        if (other)
            other->show();

        // Even in the situations that must fail, the request is accepted and gets a running
        // operation. The obstacle is found when the operation runs, and is reported in its record.
        const QJsonObject reply = studio.openBroadcast();
        QCOMPARE(reply.keys(), QStringList{"operation"});
        const QJsonObject started = reply.value(QStringLiteral("operation")).toObject();
        QCOMPARE(text(started, "status"), QStringLiteral("running"));
        QVERIFY(isId(text(started, "id")));

        const QJsonObject record = studio.finished();
        // The same id proves that the record belongs to this request.
        QCOMPARE(text(record, "id"), text(started, "id"));
        QCOMPARE(text(record, "status"),
                 error.isEmpty() ? QStringLiteral("complete") : QStringLiteral("failed"));
        QCOMPARE(text(record, "error"), error);
        // For the refusals this has to be 0: the obstacle must be found before the button is
        // pressed, not after.
        QCOMPARE(studio.window.setupRequests, presses);
        const QJsonObject info = studio.broadcast();
        QCOMPARE(info.value(QStringLiteral("opening")), QJsonValue(false));
        QCOMPARE(info.value(QStringLiteral("open")), QJsonValue(error.isEmpty()));
        // A failed operation must release the setup just like a completed one, or later requests
        // would be turned away.
        QCOMPARE(studio.section().value(QStringLiteral("busy")), QJsonValue(false));
    }

    // A request on a setup that changed since the tablet read it is refused before anything runs.
    void aStaleRevisionIsRefused_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("openBroadcast") << "openBroadcast";
        QTest::newRow("prepareBroadcast") << "prepareBroadcast";
    }
    void aStaleRevisionIsRefused()
    {
        QFETCH(QString, operation);
        BroadcastStudio studio;
        // The session is valid, so the outdated revision is the one thing wrong with the request.
        // Both operations get the same fields.
        const QString session = text(studio.broadcast(), "session");
        const QJsonObject request{{"revision", studio.revision()},
                                  {"session", session},
                                  {"mode", QStringLiteral("create")},
                                  {"fields", newBroadcast()}};
        // The key changed at the computer.
        fake_frontend::setStreamingService(youTubeService(QStringLiteral("typed-at-computer")));
        // Unlike the refusals found while an operation runs, this one comes in the reply itself.
        // That is why no record may exist afterwards.
        QCOMPARE(studio.failure(setupRequest(operation.toUtf8().constData(), request)),
                 revisionChanged);
        QCOMPARE(studio.job(), QJsonObject());
        QCOMPARE(studio.window.setupRequests, 0);
    }

    // OBS runs its broadcast dialog modally inside the button's click. The operation completes
    // from inside that loop, and the tablet reads, fills and confirms the dialog from there.
    void aModalDialogIsWorkedFromInsideItsLoop_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("a new broadcast") << "create";
        QTest::newRow("an existing broadcast") << "existing";
    }
    void aModalDialogIsWorkedFromInsideItsLoop()
    {
        QFETCH(QString, mode);
        BroadcastStudio studio;
        // The press of the button does not return until the dialog closes, so an operation that
        // waited for it to return would stay unfinished as long as the dialog is open.
        studio.window.broadcast.opening = Behaviour::Opening::Modal;
        QJsonObject openJob;
        QJsonObject inside;
        QJsonObject prepareReply;
        bool insideLoop = false;
        // The timer is started before the request and fires inside the dialog's own loop. One poll
        // interval plus 200 ms gives the plug-in time for a poll that notices the dialog and
        // completes the operation.
        QTimer::singleShot(Streaming::pollIntervalMs + 200, &studio.window, [&] {
            OBSYoutubeActions *dialog = studio.window.broadcastDialog();
            insideLoop = dialog && QApplication::activeModalWidget() == dialog;
            openJob = studio.job();
            inside = studio.broadcast();
            // Read before preparing, while the dialog and its rows exist. The new broadcast makes
            // no use of it.
            const QString row = studio.rowId(0);
            prepareReply = mode == QLatin1String("create")
                               ? studio.prepareNew(newBroadcast())
                               : studio.prepare({{"mode", mode}, {"row", row}});
        });
        const QJsonObject reply = studio.openBroadcast();
        const QString openId = text(reply.value(QStringLiteral("operation")).toObject(), "id");
        // The test resumes once OBS's dialog loop has ended.
        QTRY_VERIFY(!prepareReply.isEmpty() && !studio.window.broadcastDialog());

        QVERIFY(insideLoop);
        // Compared as a whole object: completed while the dialog was still open, under the id from
        // the reply, and with no "error" key.
        QCOMPARE(openJob, (QJsonObject{{"id", openId}, {"status", QStringLiteral("complete")}}));
        QCOMPARE(inside.value(QStringLiteral("open")), QJsonValue(true));
        QCOMPARE(inside.value(QStringLiteral("events")).toArray().size(), 2);
        const QJsonObject preparing = prepareReply.value(QStringLiteral("operation")).toObject();
        QCOMPARE(text(preparing, "status"), QStringLiteral("running"));

        const QJsonObject record = studio.finished();
        QCOMPARE(record, (QJsonObject{{"id", text(preparing, "id")},
                                      {"status", QStringLiteral("complete")}}));
        QCOMPARE(studio.window.broadcastSaves.size(), 1);
        const QJsonObject saved = studio.window.broadcastSaves.first();
        if (mode == QLatin1String("create")) {
            // Tab 0 is the form for a new broadcast and tab 1 the list of existing ones, so the
            // save must have been made from the tab that fits the mode.
            QCOMPARE(saved.value(QStringLiteral("tab")), QJsonValue(0));
            QCOMPARE(text(saved, "title"), QStringLiteral("Sunday service"));
            QCOMPARE(text(studio.section(), "broadcastTitle"), QStringLiteral("Sunday service"));
        } else {
            QCOMPARE(saved.value(QStringLiteral("tab")), QJsonValue(1));
            QCOMPARE(text(saved, "selected"), QStringLiteral("Morning show\nTomorrow, 09:00"));
            // Of the row's two lines just the first is taken as the title.
            QCOMPARE(text(studio.section(), "broadcastTitle"), QStringLiteral("Morning show"));
        }
        QCOMPARE(studio.broadcast().value(QStringLiteral("open")), QJsonValue(false));
    }

    // OBS exits while its modal dialog runs, before the dialog was seen: the operation ends as
    // the service stops (or the service is gone altogether), and nothing acts for it once the
    // dialog's loop returns.
    void theServiceEndsWhileTheModalDialogRuns_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("the service stops") << false;
        QTest::newRow("the service is deleted") << true;
    }
    void theServiceEndsWhileTheModalDialogRuns()
    {
        QFETCH(bool, deleted);
        BroadcastStudio studio;
        studio.window.broadcast.opening = Behaviour::Opening::Modal;
        bool endedInside = false;
        // The delay is short so that this comes before a poll has seen the dialog. Had the
        // operation noticed it, the record would say "complete" and not "failed".
        QTimer::singleShot(20, &studio.window, [&] {
            OBSYoutubeActions *dialog = studio.window.broadcastDialog();
            endedInside = dialog && dialog->isVisible();
            if (deleted)
                studio.service.reset();
            else
                studio.service->bridge().stop();
            // Rejecting the dialog lets its loop return into the code that pressed the button. By
            // then the service is stopped or deleted, and that code must not touch it any more.
            if (dialog)
                dialog->reject();
        });
        const QJsonObject started =
            studio.openBroadcast().value(QStringLiteral("operation")).toObject();
        QTRY_VERIFY(endedInside && !studio.window.broadcastDialog());
        // Runs the event loop for one more poll interval, so that anything left over from the
        // operation would get its chance to act before the checks.
        test::spin(Streaming::pollIntervalMs);
        QCOMPARE(studio.window.setupRequests, 1);
        if (deleted) {
            // With the service gone there is no record to read. The studio's destructor copes with
            // the empty pointer.
            QVERIFY(!studio.service);
            return;
        }
        // A stop ends the operation with a record instead of leaving it "running" for good.
        QCOMPARE(studio.streaming().operationRecord(),
                 (QJsonObject{{"id", text(started, "id")},
                              {"status", QStringLiteral("failed")},
                              {"error", QStringLiteral("OBS closed before setup finished.")}}));
    }

    // A new broadcast: the form's bounds and options, as the tablet fills it.
    void prepareANewBroadcast_data()
    {
        QTest::addColumn<QJsonObject>("changes"); // to the complete broadcast; null removes
        QTest::addColumn<QString>("error");
        const QString hundred(100, QLatin1Char('t'));
        // Both times are relative to now and in UTC, so the rows hold on any day and in any time
        // zone. One minute in the past is enough to be refused.
        const QString future = QDateTime::currentDateTimeUtc().addDays(2).toString(Qt::ISODate);
        const QString past = QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate);
        // Passed as a change, this value makes with() remove the key, which tests a field the
        // tablet left out.
        const QJsonValue removed = QJsonValue(QJsonValue::Null);
        const auto row = [](const char *name, const QJsonObject &changes, const QString &error) {
            QTest::newRow(name) << changes << error;
        };
        row("a complete broadcast", {}, QString());
        // The text has 104 characters as sent: two spaces, 100 letters, a space and a tab. The
        // limit is applied to the trimmed title, so exactly 100 pass, and the next row fails with
        // 101.
        row("a title of 100 characters after trimming",
            {{"title", QStringLiteral("  ") + hundred + QStringLiteral(" \t")}}, QString());
        row("a title of 101 characters", {{"title", hundred + QStringLiteral("t")}}, outOfBounds);
        // Trimming leaves nothing, so this counts the same as a title that was not sent.
        row("a title of only spaces", {{"title", QStringLiteral("    ")}}, outOfBounds);
        row("no title", {{"title", removed}}, outOfBounds);
        row("a description of exactly 5,000 characters",
            {{"description", QString(5000, QLatin1Char('d'))}}, QString());
        row("a description of 5,001 characters", {{"description", QString(5001, QLatin1Char('d'))}},
            outOfBounds);
        row("made for kids not answered", {{"madeForKids", removed}}, forKidsMissing);
        // The answer has to be the text "yes" or "no". A bool is treated as not answered rather
        // than guessed at.
        row("made for kids as a bool", {{"madeForKids", true}}, forKidsMissing);
        row("made for kids", {{"madeForKids", QStringLiteral("yes")}}, QString());
        // Numbers and text are not converted to a bool. A form with the wrong types is refused as
        // a whole and the tablet is told to reload it.
        row("a check box as the number 1", {{"checkDVR", 1}}, reloadOptions);
        row("a check box as text", {{"checkAutoStop", QStringLiteral("true")}}, reloadOptions);
        row("a check box left out", {{"checkRememberSettings", removed}}, reloadOptions);
        // The time is not even parsed while the box is unchecked, so an unreadable value does no
        // harm.
        row("not scheduled: the time is ignored",
            {{"checkScheduledLater", false}, {"scheduledTime", QStringLiteral("yesterday")}},
            QString());
        row("scheduled in the future", {{"checkScheduledLater", true}, {"scheduledTime", future}},
            QString());
        row("scheduled in the past", {{"checkScheduledLater", true}, {"scheduledTime", past}},
            notFuture);
        row("scheduled without a time", {{"checkScheduledLater", true}, {"scheduledTime", removed}},
            notFuture);
        // Month 13, day 40 and hour 25 give no valid date, which is refused with the same message
        // as a time in the past.
        row("scheduled at no real time",
            {{"checkScheduledLater", true}, {"scheduledTime", QStringLiteral("2099-13-40T25:00")}},
            notFuture);
        row("a privacy OBS does not offer", {{"privacyBox", QStringLiteral("secret")}}, optionGone);
        // Ids are compared exactly, including the letter case: "low" is offered, "Low" is not.
        row("a latency in another letter case", {{"latencyBox", QStringLiteral("Low")}},
            optionGone);
        row("a category as a number", {{"categoryBox", 22}}, optionGone);
    }
    void prepareANewBroadcast()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, error);
        BroadcastStudio studio;
        // The guarded pointer turns null when the dialog is deleted, so the checks below can tell
        // a closed dialog from one still open without touching freed memory.
        QPointer<OBSYoutubeActions> dialog = studio.openedByTablet();
        QVERIFY(dialog);
        const QJsonObject fields = with(newBroadcast(), changes);

        const QJsonObject reply = studio.prepareNew(fields);
        // A form with mistakes is accepted as an operation too. Its message arrives in the record,
        // which is why the error is compared there.
        QCOMPARE(text(reply.value(QStringLiteral("operation")).toObject(), "status"),
                 QStringLiteral("running"));
        const QJsonObject record = studio.finished();
        QCOMPARE(text(record, "error"), error);
        QCOMPARE(text(record, "status"),
                 error.isEmpty() ? QStringLiteral("complete") : QStringLiteral("failed"));
        const QString title = text(fields, "title").trimmed();
        if (!error.isEmpty()) {
            // The dialog stays for the user; no broadcast was asked for.
            QVERIFY(dialog && dialog->isVisible());
            QCOMPARE(studio.window.broadcastSaves.size(), 0);
            QCOMPARE(text(studio.section(), "broadcastTitle"), QString());
            return;
        }
        // The dialog may be deleted a little after the operation has ended, so this waits for it
        // instead of checking once.
        QTRY_VERIFY(!dialog);
        QCOMPARE(studio.window.broadcastSaves.size(), 1);
        const QJsonObject saved = studio.window.broadcastSaves.first();
        QCOMPARE(saved.value(QStringLiteral("tab")), QJsonValue(0));
        // OBS must receive the trimmed title, while the description is passed on exactly as it was
        // sent, line break included.
        QCOMPARE(text(saved, "title"), title);
        QCOMPARE(text(saved, "description"), text(fields, "description"));
        for (const char *key : {"privacyBox", "categoryBox", "latencyBox", "madeForKids"})
            QCOMPARE(text(saved, key), text(fields, key));
        // Compared as JSON values, not as text, so that a box that is missing from the save does
        // not pass for an unchecked one.
        for (const char *key : {"checkScheduledLater", "checkAutoStart", "checkAutoStop",
                                "checkDVR", "check360Video", "checkRememberSettings"})
            QCOMPARE(saved.value(QString::fromLatin1(key)), fields.value(QString::fromLatin1(key)));
        // Compared as points in time, since the same moment can be written in different ways. For
        // an unscheduled broadcast the time is of no interest.
        if (fields.value(QStringLiteral("checkScheduledLater")).toBool())
            QCOMPARE(QDateTime::fromString(text(saved, "scheduledTime"), Qt::ISODate),
                     QDateTime::fromString(text(fields, "scheduledTime"), Qt::ISODate));
        // The title the stream-start watch shows.
        QCOMPARE(text(studio.section(), "broadcastTitle"), title);
        QCOMPARE(studio.section().value(QStringLiteral("busy")), QJsonValue(false));
    }

    void pickAnExistingBroadcast_data()
    {
        QTest::addColumn<QString>("row"); // "first", "second", or what the tablet sends
        QTest::addColumn<QString>("error");
        QTest::newRow("the second broadcast") << "second" << QString();
        QTest::newRow("the first broadcast") << "first" << QString();
        QTest::newRow("an id never handed out")
            << "00000000-0000-0000-0000-000000000000" << rowGone;
        QTest::newRow("no row") << "" << rowGone;
        // The id was handed out and was valid, but its label has been deleted since. This must be
        // refused rather than reach for the dead label or choose a neighbour.
        QTest::newRow("a row whose label is gone") << "gone" << rowGone;
    }
    void pickAnExistingBroadcast()
    {
        QFETCH(QString, row);
        QFETCH(QString, error);
        BroadcastStudio studio;
        QPointer<OBSYoutubeActions> dialog = studio.openedByTablet();
        QVERIFY(dialog);
        // The row's words for real broadcasts are replaced by ids here, as ids do not exist before
        // the dialog is open. Other values go out as they are.
        QString id = row;
        if (row == QLatin1String("first") || row == QLatin1String("gone"))
            id = studio.rowId(0);
        else if (row == QLatin1String("second"))
            id = studio.rowId(1);
        // Done after the id was read, so that the tablet holds the id of a row that no longer
        // exists.
        if (row == QLatin1String("gone"))
            delete dialog->rows.takeFirst();

        // The list tab need not be in front and no row was clicked: preparing has to switch the
        // tab and select the row by itself, as the saved values show.
        studio.prepare({{"mode", QStringLiteral("existing")}, {"row", id}});
        const QJsonObject record = studio.finished();
        QCOMPARE(text(record, "error"), error);
        if (!error.isEmpty()) {
            QVERIFY(dialog && dialog->isVisible());
            QCOMPARE(text(studio.section(), "broadcastTitle"), QString());
            return;
        }
        QCOMPARE(text(record, "status"), QStringLiteral("complete"));
        QCOMPARE(studio.window.broadcastSaves.size(), 1);
        const QJsonObject saved = studio.window.broadcastSaves.first();
        QCOMPARE(saved.value(QStringLiteral("tab")), QJsonValue(1));
        const QString expected = row == QLatin1String("first")
                                     ? QStringLiteral("Morning show\nTomorrow, 09:00")
                                     : QStringLiteral("Evening & news\nToday, 19:00\nUnlisted");
        QCOMPARE(text(saved, "selected"), expected);
        // The title is the first line of the row. For the second broadcast that is "Evening &
        // news" without the time and "Unlisted".
        QCOMPARE(text(studio.section(), "broadcastTitle"),
                 expected.section(QLatin1Char('\n'), 0, 0));
    }

    // Each way OBS or the moment can stand in the way of preparing a broadcast.
    void prepareRefusals_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QJsonObject>("request"); // beside a valid session and revision
        QTest::addColumn<QString>("error");
        const QJsonObject create{{"mode", QStringLiteral("create")}, {"fields", newBroadcast()}};
        // "situation" is what happens to OBS or its dialog and "request" what the tablet sends.
        // Usually just one of the two is out of order, so the message can be put down to it.
        const auto row = [](const char *name, const char *situation, const QJsonObject &request,
                            const QString &error) {
            QTest::newRow(name) << QString::fromLatin1(situation) << request << error;
        };
        row("OBS streams", "streaming", create, stopStreaming);
        row("a stream start is pending", "start pending", create, stopStreaming);
        // A well-formed id that was not handed out. The request has a session, so prepare() does
        // not replace it with the right one.
        row("a session of another dialog", "",
            with(create, {{"session", QUuid::createUuid().toString(QUuid::WithoutBraces)}}),
            staleDialog);
        row("no session", "", with(create, {{"session", QString()}}), staleDialog);
        row("the dialog was closed", "closed", create, staleDialog);
        row("a message box in the dialog", "message box", create, staleDialog);
        row("no mode", "", {{"fields", newBroadcast()}}, badMode);
        row("an unknown mode", "", with(create, {{"mode", QStringLiteral("new")}}), badMode);
        row("a mode in another letter case", "", with(create, {{"mode", QStringLiteral("Create")}}),
            badMode);
        // The form is complete, yet the dialog's save button stays disabled. It must not be
        // pressed, and the tablet is told that OBS wants more.
        row("OBS wants more details", "save disabled", create, needsDetails);
        row("OBS keeps its dialog open", "stays open", create, notPrepared);
        row("OBS reports a problem", "warns", create, notPrepared);
        row("no tabs", "missing tabWidget", create, controlsChanged);
        row("no title field", "missing title", create, controlsChanged);
        row("no privacy choice", "missing privacyBox", create, controlsChanged);
        row("no made-for-kids answer", "missing notMakeForKids", create, controlsChanged);
        row("no save button", "missing saveButton", create, controlsChanged);
        // Rows cannot be named before the dialog is open, so "first" is replaced by the real id in
        // the test.
        row("no save button for an existing broadcast", "missing saveButton",
            QJsonObject{{"mode", QStringLiteral("existing")}, {"row", QStringLiteral("first")}},
            controlsChanged);
    }
    void prepareRefusals()
    {
        QFETCH(QString, situation);
        QFETCH(QJsonObject, request);
        QFETCH(QString, error);
        BroadcastStudio studio;
        // A reference to the window's own settings, changed before the dialog opens and takes them
        // over.
        Behaviour &obs = studio.window.broadcast;
        obs.saveAllowed = situation != QLatin1String("save disabled");
        if (situation == QLatin1String("stays open"))
            obs.save = Behaviour::Save::StaysOpen;
        else if (situation == QLatin1String("warns"))
            obs.save = Behaviour::Save::Warns;
        QPointer<OBSYoutubeActions> dialog = studio.openedByTablet();
        QVERIFY(dialog);
        // The session is read now, before the situation is set up. Closing the dialog would change
        // it, and a missing control would make "status" fail and leave nothing to read.
        if (!request.contains(QStringLiteral("session")))
            request.insert(QStringLiteral("session"), text(studio.broadcast(), "session"));
        if (text(request, "row") == QLatin1String("first"))
            request.insert(QStringLiteral("row"), studio.rowId(0));
        // A control that OBS no longer names as the plug-in expects.
        if (situation.startsWith(QLatin1String("missing ")))
            dialog->findChild<QWidget *>(situation.mid(8))->setObjectName(QString());

        // Declared after the studio so that it is destroyed first. The box is a child of the
        // dialog, and a dialog destroyed before it would delete it a second time.
        std::unique_ptr<QMessageBox> box;
        if (situation == QLatin1String("streaming")) {
            fake_frontend::setOutputActive(fake_frontend::Output::Stream, true);
        } else if (situation == QLatin1String("start pending")) {
            // Marks a broadcast as prepared, so that the stream start is accepted and then stays
            // pending.
            studio.window.broadcastButton()->setProperty("class", QStringLiteral("state-active"));
            dialog->hide(); // the dialog would hold the start off
            QCOMPARE(studio.startStream(), QString());
            dialog->show();
            // The session is read again, because hiding the dialog may have ended the one read
            // above. Otherwise the refusal could come from a stale session instead of the pending
            // start.
            request.insert(QStringLiteral("session"), text(studio.broadcast(), "session"));
        } else if (situation == QLatin1String("closed")) {
            dialog->reject();
        } else if (situation == QLatin1String("message box")) {
            box = std::make_unique<QMessageBox>(QMessageBox::Warning, "YouTube", "Check this.",
                                                QMessageBox::Ok, dialog.data());
            box->show();
            // Tablets can see the obstacle before they try, not just in the message of a failed
            // operation.
            QCOMPARE(studio.broadcast().value(QStringLiteral("blocked")), QJsonValue(true));
        }

        studio.prepare(request);
        const QJsonObject record = studio.finished();
        QCOMPARE(text(record, "status"), QStringLiteral("failed"));
        QCOMPARE(text(record, "error"), error);
        // Holds for the two situations that reach the save button as well: a click that OBS does
        // not carry out is no broadcast, and no title may be remembered for it.
        QCOMPARE(studio.window.broadcastSaves.size(), 0);
        QCOMPARE(text(studio.section(), "broadcastTitle"), QString());
        if (situation == QLatin1String("closed"))
            return;
        // OBS's dialog stays for the user, with whatever OBS says in it.
        QVERIFY(dialog && dialog->isVisible());
        const bool clicked =
            situation == QLatin1String("stays open") || situation == QLatin1String("warns");
        // In all other situations the refusal has to come before the button is pressed. One click,
        // not more, also means that the plug-in does not retry by itself.
        QCOMPARE(dialog->saveClicks, clicked ? 1 : 0);
        if (situation == QLatin1String("warns")) {
            // OBS's message is in the way now: a retry is refused, and the tablet sees why.
            QCOMPARE(studio.broadcast().value(QStringLiteral("blocked")), QJsonValue(true));
            // The same request with the same session. It was good enough to reach the button the
            // first time; now the message box blocks it, and the count of clicks stays at 1.
            studio.prepare(request);
            QCOMPARE(text(studio.finished(), "error"), staleDialog);
            QCOMPARE(dialog->saveClicks, 1);
        }
    }

    // Only the dialog the tablet opened, as it last saw it and without OBS's message in it, is
    // closed from the tablet; the reply is {"ok": true} all the same.
    void closeBroadcast_data()
    {
        QTest::addColumn<QString>("opener");  // "tablet", "user" or "" (no dialog)
        QTest::addColumn<QString>("session"); // "current", "stale" or "" (none sent)
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("closes");
        // One row closes the dialog. Each of the others differs from it in a single condition,
        // which on its own has to keep the dialog as it is.
        QTest::newRow("the tablet's dialog") << "tablet"
                                             << "current"
                                             << "" << true;
        // The session is right and the dialog is open, but the user opened it, so a tablet may not
        // take it away.
        QTest::newRow("a dialog the user opened") << "user"
                                                  << "current"
                                                  << "" << false;
        QTest::newRow("a stale session") << "tablet"
                                         << "stale"
                                         << "" << false;
        QTest::newRow("no session") << "tablet"
                                    << ""
                                    << "" << false;
        QTest::newRow("OBS's message in the dialog") << "tablet"
                                                     << "current"
                                                     << "message box" << false;
        QTest::newRow("no dialog open") << ""
                                        << "current"
                                        << "" << false;
        QTest::newRow("while an operation runs") << "tablet"
                                                 << "current"
                                                 << "operation" << false;
    }
    void closeBroadcast()
    {
        QFETCH(QString, opener);
        QFETCH(QString, session);
        QFETCH(QString, situation);
        QFETCH(bool, closes);
        BroadcastStudio studio;
        QPointer<OBSYoutubeActions> dialog;
        if (opener == QLatin1String("tablet"))
            dialog = studio.openedByTablet();
        else if (opener == QLatin1String("user"))
            dialog = studio.openedByUser();
        // Makes sure that the setup worked: a dialog exists exactly when the row names someone who
        // opened it.
        QCOMPARE(dialog.isNull(), opener.isEmpty());
        QJsonObject request;
        // There is a session to send even with no dialog open, so the row without a dialog sends a
        // current one.
        if (session == QLatin1String("current"))
            request.insert(QStringLiteral("session"), text(studio.broadcast(), "session"));
        else if (session == QLatin1String("stale"))
            request.insert(QStringLiteral("session"),
                           QUuid::createUuid().toString(QUuid::WithoutBraces));
        std::unique_ptr<QMessageBox> box;
        if (situation == QLatin1String("message box")) {
            box = std::make_unique<QMessageBox>(QMessageBox::Warning, "YouTube", "Check this.",
                                                QMessageBox::Ok, dialog.data());
            box->show();
        } else if (situation == QLatin1String("operation")) {
            // Starts an operation and does not wait for it. No events are processed before the
            // close request, so the operation is still running when that arrives.
            studio.prepareNew(newBroadcast());
        }
        // Taken after the operation was started, to show further down that closing leaves the
        // record alone, whether it is running or not there at all.
        const QJsonObject before = studio.streaming().operationRecord();

        const QJsonObject reply = studio.run(setupRequest("closeBroadcast", request));
        // A running operation is the one case that answers with an error. The other refused
        // closings reply as if they had worked, so a tablet has to look at "status" to learn
        // whether the dialog is gone.
        if (situation == QLatin1String("operation")) {
            QCOMPARE(
                reply,
                (QJsonObject{
                    {"error", QStringLiteral("Wait for OBS to finish preparing the broadcast.")}}));
        } else {
            QCOMPARE(reply, (QJsonObject{{"ok", true}}));
        }
        QCOMPARE(studio.streaming().operationRecord(), before);
        if (dialog)
            QCOMPARE(dialog->isVisible(), !closes);
        // Tablets have to be told the same as what is on the screen: open if someone opened it and
        // it was not closed.
        QCOMPARE(studio.broadcast().value(QStringLiteral("open")),
                 QJsonValue(!opener.isEmpty() && !closes));
        // Closing prepares nothing.
        if (situation != QLatin1String("operation"))
            QCOMPARE(studio.window.broadcastSaves.size(), 0);
    }

    // Every new dialog instance voids what tablets knew of the old one: its session and its row
    // ids.
    void aReopenedDialogVoidsTheOldSessionAndRows()
    {
        BroadcastStudio studio;
        QVERIFY(studio.openedByTablet());
        const QJsonObject first = studio.broadcast();
        const QString oldSession = text(first, "session");
        const QString oldRow = studio.rowId(0);
        QCOMPARE(studio.run(setupRequest("closeBroadcast", {{"session", oldSession}})),
                 (QJsonObject{{"ok", true}}));
        const QJsonObject closed = studio.broadcast();
        QCOMPARE(closed.value(QStringLiteral("open")), QJsonValue(false));
        // Closing alone changes the session, so there are three different ones in this test: the
        // first dialog's, the one in between and the second dialog's.
        QVERIFY(text(closed, "session") != oldSession);

        QVERIFY(studio.openedByTablet());
        const QJsonObject second = studio.broadcast();
        const QString newSession = text(second, "session");
        QVERIFY(isId(newSession));
        QVERIFY(newSession != oldSession && newSession != text(closed, "session"));
        // The list holds the same broadcasts in the same order, and still the first row has a new
        // id: ids belong to the dialog, not to the broadcast.
        const QString newRow = studio.rowId(0);
        QVERIFY(isId(newRow) && newRow != oldRow);

        // One thing is outdated at a time. Here the row is valid and the session is old, so the
        // session has to be what is refused.
        studio.prepare(
            {{"session", oldSession}, {"mode", QStringLiteral("existing")}, {"row", newRow}});
        QCOMPARE(text(studio.finished(), "error"), staleDialog);
        // Now the session is right and the row comes from the first dialog. It must be reported as
        // gone, not matched to the row in the same place.
        studio.prepare(
            {{"session", newSession}, {"mode", QStringLiteral("existing")}, {"row", oldRow}});
        QCOMPARE(text(studio.finished(), "error"), rowGone);
        QCOMPARE(studio.window.broadcastSaves.size(), 0);
        // With the new session and a row of the new list it goes through.
        studio.prepare(
            {{"session", newSession}, {"mode", QStringLiteral("existing")}, {"row", newRow}});
        QCOMPARE(text(studio.finished(), "status"), QStringLiteral("complete"));
    }

    // A prepared broadcast is what the tablet's stream start goes to: OBS's button shows it
    // prepared, the section names it, and a change of the setup at the computer forgets it.
    void aPreparedBroadcastIsWhereTheStreamGoes()
    {
        BroadcastStudio studio;
        // Checked before anything is prepared, to show that the start accepted further down owes
        // its success to the prepared broadcast.
        QCOMPARE(studio.startStream(),
                 QStringLiteral("Prepare a YouTube broadcast first. Hold the Streaming panel to "
                                "open setup."));
        QVERIFY(studio.openedByTablet());
        // The second row is used because its text has an encoded ampersand, so the title shown
        // later also proves the conversion.
        studio.prepare({{"mode", QStringLiteral("existing")}, {"row", studio.rowId(1)}});
        QCOMPARE(text(studio.finished(), "status"), QStringLiteral("complete"));
        QCOMPARE(text(studio.section(), "broadcastTitle"), QStringLiteral("Evening & news"));
        QCOMPARE(text(studio.section(), "broadcastState"), QStringLiteral("ready"));
        // Published to the tablets by the poll.
        test::spin(Streaming::pollIntervalMs + 100);
        QCOMPARE(text(studio.service->state().value("streamingSetup").toObject(), "broadcastTitle"),
                 QStringLiteral("Evening & news"));

        // No error this time. The start is accepted but not finished: the section reports
        // "starting" until OBS really streams or the start is called off.
        QCOMPARE(studio.startStream(), QString());
        QCOMPARE(studio.section().value(QStringLiteral("starting")), QJsonValue(true));
        // While the start is watched no other broadcast can be prepared.
        studio.openBroadcast();
        QCOMPARE(text(studio.finished(), "error"), stopStreaming);
        // Calls off the pending start, so the change of the service below happens while nothing is
        // being started.
        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", false}}),
                 QString());

        const QString revision = studio.revision();
        // The same provider and server with another key. That is enough for a new revision, and
        // the remembered title goes, since the prepared broadcast may not belong to the new setup.
        fake_frontend::setStreamingService(youTubeService(QStringLiteral("another-key-2211")));
        QVERIFY(studio.revision() != revision);
        QCOMPARE(text(studio.section(), "broadcastTitle"), QString());
    }

    // The YouTube stream key stays inside OBS: no reply, state document, event or log line of the
    // broadcast operations carries it.
    void theStreamKeyNeverLeavesOBS()
    {
        // Clears the log first, so that the lines searched at the end come from this test,
        // including those of the service starting up.
        test::ObsTestEnvironment::clearLog();
        BroadcastStudio studio;
        // A connected tablet collects what is pushed to it during the whole run. The first event
        // is awaited, so that nothing after it is missed.
        test::TestClient events(4456);
        QVERIFY(events.waitConnected());
        events.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(events.waitForBytes("event: state\n"));

        studio.status();
        QVERIFY(studio.openedByTablet());
        // Refused for its empty title, so that the path with an error message is searched too. The
        // same form then goes through, which covers the successful path.
        studio.prepareNew(with(newBroadcast(), {{"title", QString()}}));
        studio.finished();
        studio.prepareNew(newBroadcast());
        studio.finished();
        // The successful operation closed the dialog, so it is opened once more for the close
        // request that follows.
        QVERIFY(studio.openedByTablet());
        studio.run(
            setupRequest("closeBroadcast", {{"session", text(studio.broadcast(), "session")}}));
        // The request that asks about the provider's setup, where a stored key would be most
        // likely to turn up in a reply.
        studio.run(setupRequest("details", {{"provider", QStringLiteral("YouTube - RTMPS")}}));
        test::spin(Streaming::pollIntervalMs + 100);

        // Four sources are joined: the replies kept by run(), the state document, the events
        // received and the log.
        QList<QByteArray> said = studio.replies;
        said.append(QJsonDocument(studio.service->state()).toJson());
        said.append(events.received());
        said.append(test::ObsTestEnvironment::logLines().join(QLatin1Char('\n')).toUtf8());
        // Guards against an empty success: if few or no replies had been kept, the search below
        // would find nothing and prove nothing.
        QVERIFY(said.size() > 10);
        // A failure prints the first 400 bytes of the text in question, enough to recognise which
        // reply, event or log it was.
        for (const QByteArray &text : said)
            QVERIFY2(!text.contains(youTubeKey.toUtf8()), text.left(400).constData());
    }
};

// As in other test sources with a Q_OBJECT class of their own, the moc output has to follow the
// class it belongs to.
TAVLO_TEST_MAIN(StreamingBroadcastTest)
#include "test_streaming_broadcast.moc"
