// Streaming setup from a tablet: the provider catalog from OBS's own services module, provider
// details, the profile catalog from profile folders, switching profiles as an operation, the
// revision check, the busy guards the dispatcher reads, the "streamingSetup" section of the state
// document, and that no stream key or password ever leaves OBS.
#include "common/failure.h"
#include "core/bridge.h"
#include "streaming/provider_catalog.h"
#include "tests/support/fake_broadcast_dialog.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/stream_services.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>

#include <obs.hpp>

#include <memory>

using namespace tavlo;
using test::isId;
using test::makeService;
using test::setupRequest;

namespace {

// Secrets stored in the profiles; none may appear in anything the plug-in says.
const QString customKey = QStringLiteral("live_7f3a9c2e-custom-stream-key");
const QString customPassword = QStringLiteral("pw-9d81-hunter2");
const QString youTubeKey = QStringLiteral("yt-5521-abcd-efgh-ijkl");
// The list the final secrets test searches for. A secret added to the profile fixtures must be
// added here as well, or that test would not notice it being said. Secrets made up inside other
// tests are passed to whereSecretWasSaid by those tests.
const QStringList secrets = {customKey, customPassword, youTubeKey};

// The provider id exactly as OBS's services list spells it. Ids are compared with their letter
// case, so the same words in lower case are refused by the details request.
const QString youTube = QStringLiteral("YouTube - RTMPS");
// This has the form a save gives to the profile it makes for a new provider: "Tavlo · " followed
// by the provider's name. As the fixture already holds this name, a save to YouTube has to end in
// the same name with " 2" added, while a provider without such a profile gets the plain name.
const QString youTubeProfile = QStringLiteral("Tavlo · YouTube - RTMPS");

// The expected messages below are compared whole, so a change of wording, punctuation or spacing
// in the plug-in has to be made here too. This one answers a missing revision as well as a stale
// one, and it is also the error of an operation whose setup changed between request and run.
const QString revisionChanged =
    QStringLiteral("The OBS streaming setup changed. Reload it before saving.");
// One message for all four kinds of output. It is used both when the request is refused at once
// and when an output starts after the request was accepted but before the queued switch runs.
const QString stopOutputs = QStringLiteral(
    "Stop streaming, recording, replay buffer and virtual camera before changing the streaming "
    "setup.");
// Given for a name OBS does not list, and also for a listed profile whose provider differs from
// the one the tablet sent. The tablet is not told which of the two it was.
const QString profileGone =
    QStringLiteral("This OBS profile is no longer available for that provider.");
// The profile switch has its own wording; a save that meets an open message box says "providers"
// in place of "profiles" and reports it through its operation record.
const QString dialogOpen = QStringLiteral("Finish the open OBS dialog before changing profiles.");
const QString alreadyRunning =
    QStringLiteral("A streaming setup operation is already in progress.");

// Serves as the content of Studio's service.json and as the live service's settings, so file and
// running service agree at the start. Tests that need an edit copy this object and change one key,
// which leaves that key as the sole reason for a different result.
QJsonObject customSettings()
{
    return {{QStringLiteral("server"), QStringLiteral("rtmp://live.example.net/app")},
            {QStringLiteral("key"), customKey},
            {QStringLiteral("use_auth"), true},
            {QStringLiteral("username"), QStringLiteral("ops")},
            {QStringLiteral("password"), customPassword}};
}

// The server here is one that OBS lists for this provider and is the first of its list, which the
// provider details test relies on.
QJsonObject youTubeSettings()
{
    return {{QStringLiteral("service"), youTube},
            {QStringLiteral("server"), QStringLiteral("rtmps://a.rtmps.youtube.com:443/live2")},
            {QStringLiteral("key"), youTubeKey}};
}

// Builds the service.json layout with the service type beside its settings. The type decides how
// the provider is named: a custom RTMP type reads as "Custom", a WHIP type as "WHIP", and a common
// type takes the name from the "service" setting.
QByteArray serviceFile(const char *type, const QJsonObject &settings)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QString::fromUtf8(type)},
                                     {QStringLiteral("settings"), settings}})
        .toJson();
}

// A setting of OBS's current stream service.
QString serviceSetting(const char *name)
{
    // The service is borrowed from the frontend and must not be released here, whereas
    // obs_service_get_settings hands out a new reference, which the auto-release wrapper drops on
    // return.
    obs_service_t *service = obs_frontend_get_streaming_service();
    if (!service)
        return QString();
    const OBSDataAutoRelease settings = obs_service_get_settings(service);
    // fromUtf8 copies the characters, so the result stays valid after the settings object is
    // released. A setting that does not exist gives an empty string, the same as no service at
    // all.
    return QString::fromUtf8(obs_data_get_string(settings, name));
}

// A missing key and a value that is not a string both give an empty string. The tests lean on
// this: an empty "error" means the reply had none.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QString::fromUtf8(key)).toString();
}

// The exact shape of one catalog entry. Since whole objects are compared, an extra key in the
// plug-in's entry would fail the tests just like a wrong value.
QJsonObject profileEntry(const QString &name, const QString &provider, bool current = false)
{
    return {{QStringLiteral("name"), name},
            {QStringLiteral("provider"), provider},
            {QStringLiteral("current"), current}};
}

// OBS with profiles in a throwaway configuration, and the running service. Profiles, in OBS's
// list order (folder in brackets):
//   "Studio" (Studio)               a custom RTMP server with key, user name and password; current
//   "Tavlo · YouTube - RTMPS" (YT)  YouTube with a key; its basic.ini names a YouTube account
//   "Broken" (Broken)               a service.json that is not JSON
//   "Whip" (Whip)                   a WHIP service without a service name
//   "Missing"                       no folder at all
// Beside them: a folder whose basic.ini names a profile OBS does not list, and one without a
// basic.ini.
class SetupStudio {
public:
    // Bare: a main window without OBS's settings slot.
    enum class Window { None, Plain, Broadcast, Bare };

    // The order matters: window first, then profile files, then the frontend's profile list,
    // current profile and live service, and the plug-in's service last. The service therefore
    // finds a complete OBS when it starts, and its first state already describes Studio.
    explicit SetupStudio(Window kind = Window::Plain)
    {
        if (kind == Window::Plain)
            window = std::make_unique<test::FakeMainWindow>();
        else if (kind == Window::Broadcast)
            window = std::make_unique<test::FakeBroadcastMainWindow>();
        else if (kind == Window::Bare)
            bareWindow = std::make_unique<QWidget>();
        // The bare widget is a plain QWidget that knows nothing of the fake frontend, so it has to
        // be registered here. With None no window is made at all, and setup requests are answered
        // as not ready.
        if (bareWindow)
            fake_frontend::setMainWindow(bareWindow.get());
        // The same layout OBS uses below its configuration folder, placed in a temporary directory
        // that is removed with the fixture.
        profiles = QDir(config.path()).filePath(QStringLiteral("basic/profiles"));
        writeProfile(QStringLiteral("Studio"), QStringLiteral("Studio"),
                     serviceFile("rtmp_custom", customSettings()));
        // The name in basic.ini differs from the folder name on purpose: a profile has to be found
        // by the name in its file, not by its folder. The extra section is what makes this profile
        // count as linked to a YouTube account.
        writeProfile(QStringLiteral("YT"), youTubeProfile,
                     serviceFile("rtmp_common", youTubeSettings()), "[Auth]\nType=YouTube\n");
        // Broken JSON must leave the profile listed, with an empty provider, and must not stop the
        // rest of the catalog. Such a profile can be chosen without a provider, but a request that
        // names one does not match it.
        writeProfile(QStringLiteral("Broken"), QStringLiteral("Broken"), "{ not json");
        writeProfile(QStringLiteral("Whip"), QStringLiteral("Whip"),
                     serviceFile("whip_custom", {}));
        writeProfile(QStringLiteral("Orphan"), QStringLiteral("Orphan"),
                     serviceFile("rtmp_common", youTubeSettings()));
        // This folder has a service.json but no basic.ini, hence no profile name. It must not add
        // an entry to the catalog, whose expected list holds just the five profiles registered
        // below.
        QDir(profiles).mkpath(QStringLiteral("NoIni"));
        writeFile(QStringLiteral("NoIni/service.json"), serviceFile("rtmp_custom", {}));

        // Pairs of profile name and folder, in the order the catalog must keep. Orphan is left
        // out, so its folder alone must not make it selectable. "Missing" points to a folder that
        // was never made and must still be listed, without a provider.
        fake_frontend::setProfiles(profiles, {{QStringLiteral("Studio"), QStringLiteral("Studio")},
                                              {youTubeProfile, QStringLiteral("YT")},
                                              {QStringLiteral("Broken"), QStringLiteral("Broken")},
                                              {QStringLiteral("Whip"), QStringLiteral("Whip")},
                                              {QStringLiteral("Missing"), QStringLiteral("Gone")}});
        fake_frontend::setProfile(QStringLiteral("Studio"));
        // The live service is separate from Studio's file. Tests replace it or update its settings
        // to act as a user at the computer, and the file keeps the first settings until OBS saves
        // the service.
        fake_frontend::setStreamingService(makeService("rtmp_custom", customSettings()));
        service = std::make_unique<test::ServiceFixture>();
    }

    // The plug-in's service is ended by hand before the frontend is reset, so it never runs
    // against a frontend that has already been cleared. The windows go afterwards, when the
    // members are destroyed.
    ~SetupStudio()
    {
        service.reset();
        fake_frontend::reset();
    }

    // The fixture sets up a process-wide fake frontend and resets it in its destructor. A second
    // copy going out of scope would clear that frontend under the first.
    SetupStudio(const SetupStudio &) = delete;
    SetupStudio &operator=(const SetupStudio &) = delete;

    // The folder must exist already, because opening a file does not create its directories. A
    // failed QVERIFY marks the test as failed but returns from this helper only, so the caller
    // goes on running.
    void writeFile(const QString &relative, const QByteArray &content)
    {
        QFile file(QDir(profiles).filePath(relative));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Writes the two files of a profile. The bytes in `more` come straight after the [General]
    // section, so they must start with a section header of their own, or their keys would land in
    // [General]. The name is stored as UTF-8 because one profile name has a character outside
    // ASCII.
    void writeProfile(const QString &folder, const QString &name, const QByteArray &service,
                      const QByteArray &more = {})
    {
        QDir(profiles).mkpath(folder);
        writeFile(folder + QStringLiteral("/basic.ini"),
                  "[General]\nName=" + name.toUtf8() + "\n" + more);
        writeFile(folder + QStringLiteral("/service.json"), service);
    }

    // A streaming-setup request through the dispatcher; every reply is kept.
    QJsonObject run(const QJsonObject &request)
    {
        // Tests should send setup requests through here and not straight to the service: replies
        // are kept in compact JSON for the search for secrets, and a reply that bypasses this list
        // would not be searched.
        const QJsonObject reply = service->run(request);
        replies.append(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        return reply;
    }
    // Sends the request and gives back just its error. An empty result means the reply held no
    // error text; it does not prove that an operation was started, which the tests check through
    // the record.
    QString failure(const QJsonObject &request) { return text(run(request), "error"); }
    // Adds the revision as it stands now, replacing one given in the fields. A test of a stale or
    // absent revision must therefore build its request by hand and use run().
    QJsonObject saveService(const QJsonObject &fields)
    {
        QJsonObject request = fields;
        request.insert(QStringLiteral("revision"), revision());
        return run(setupRequest("saveService", request));
    }
    QJsonObject operationRecordNow() { return streaming().operationRecord(); }
    // Waits for the running operation to end; its record.
    QJsonObject finished(int timeoutMs = 3000)
    {
        // The callers check the status; a record still running shows a save that never ended.
        (void)QTest::qWaitFor(
            [this] {
                return text(streaming().operationRecord(), "status") != QLatin1String("running");
            },
            timeoutMs);
        return streaming().operationRecord();
    }

    // Gives the live object, whose state is worked out when asked. section() below reads the state
    // document the service has published, so it can lag until the next publish or poll. Tests of
    // what tablets see use section().
    Streaming &streaming() { return service->bridge().streamingSetup(); }
    QJsonObject section() const
    {
        return service->state().value(QStringLiteral("streamingSetup")).toObject();
    }
    QString revision() { return streaming().state().value(QStringLiteral("revision")).toString(); }
    // Fills in the current revision only when the fields do not bring one, so a test can pass a
    // stale value. This differs from saveService above, which replaces it.
    QJsonObject useProfile(const QString &name, const QJsonObject &fields = {})
    {
        QJsonObject request = fields;
        request.insert(QStringLiteral("profile"), name);
        if (!request.contains(QStringLiteral("revision")))
            request.insert(QStringLiteral("revision"), revision());
        return run(setupRequest("useProfile", request));
    }

    // Members are destroyed in reverse order, so the windows declared here outlive the service and
    // the temporary folder. Dialogs and buttons created with this window as parent belong to it
    // unless a test deletes them first.
    std::unique_ptr<test::FakeMainWindow> window;
    std::unique_ptr<QWidget> bareWindow;
    QTemporaryDir config;
    QString profiles;
    std::unique_ptr<test::ServiceFixture> service;
    // Each reply sent through run(), in order, for whereSecretWasSaid. The final secrets test also
    // looks at the count to be sure that its requests were really made.
    QList<QByteArray> replies;
};

// OBS's broadcast button with a prepared YouTube broadcast, on a profile streaming to YouTube;
// presses are counted.
QPushButton *addBroadcastButton(SetupStudio &studio, int *presses)
{
    // The button belongs to the studio's window, so the caller must not delete it, and the fixture
    // must have been made with a window. The counter is reached through a pointer and has to stay
    // alive while the button can be clicked.
    auto *button = new QPushButton(studio.window.get());
    button->setObjectName(QStringLiteral("broadcastButton"));
    // The "state-active" part of the class is what marks a broadcast as prepared; the refusal test
    // swaps it for "state-idle" and the stream start is then turned down. The separate
    // "broadcastState" property tells how far the broadcast itself has come.
    button->setProperty("class", QStringLiteral("broadcast state-active"));
    button->setProperty("broadcastState", QStringLiteral("idle"));
    QObject::connect(button, &QPushButton::clicked, button, [presses] { ++*presses; });
    // Only the live service becomes YouTube; the current profile is still called Studio. Broadcast
    // management depends on the running service's provider, so this is enough to turn it on
    // together with a broadcast-capable window.
    fake_frontend::setStreamingService(makeService("rtmp_common", youTubeSettings()));
    return button;
}

// Lets queued operation steps run.
void settle()
{
    // Operations answer the request first and do their work on later turns of the event loop.
    // Changes a test makes before this call are therefore seen by the operation's second check.
    test::spin(50);
}

// Where one of the `kept` secrets was said to a tablet or the log (every reply so far, the
// streaming setup's state, the event stream, OBS's log): the start of that text, or empty when
// nowhere.
QByteArray whereSecretWasSaid(const SetupStudio &studio, test::TestClient &events,
                              const QStringList &kept)
{
    // Takes a copy of the replies and adds the other places where text leaves the plug-in, so one
    // loop covers them all. The event stream holds only what arrived since the client connected,
    // hence clients connect before the secrets are used.
    QList<QByteArray> said = studio.replies;
    said.append(QJsonDocument(studio.service->state()).toJson());
    said.append(events.received());
    said.append(test::ObsTestEnvironment::logLines().join(QLatin1Char('\n')).toUtf8());
    for (const QByteArray &text : said) {
        // The entries must not be empty, since an empty string is contained in any text and would
        // always be reported. The comparison is on UTF-8 bytes and exact: a secret in a re-encoded
        // form would not match.
        for (const QString &secret : kept) {
            if (text.contains(secret.toUtf8()))
                return text.left(400);
        }
    }
    return {};
}

} // namespace

class StreamingSetupTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The service types must be registered with libobs before any catalog or details request, as
    // providers are read from their properties. If this fails, Qt Test skips the test functions
    // and does not run them against an empty list.
    void initTestCase() { QVERIFY(test::openStreamServiceModules()); }

    void catalogListsOBSProviders()
    {
        SetupStudio studio;
        const QJsonObject reply = studio.run(setupRequest("catalog"));
        // QJsonObject returns its keys sorted, so expected key lists in this file must be in
        // alphabetical order. Comparing the full list also catches an added key, which matters for
        // replies that must not gain a field holding a secret.
        QCOMPARE(reply.keys(), (QStringList{"job", "profiles", "providers", "summary"}));
        // Before any operation the job is an empty object and not null, so a tablet can read its
        // fields without a special case.
        QCOMPARE(reply.value(QStringLiteral("job")), QJsonValue(QJsonObject()));
        QCOMPARE(reply.value(QStringLiteral("summary")).toObject(), studio.section());

        // Every listed service is one of OBS's services file, not only its few common ones.
        QFile file(QStringLiteral(TAVLO_RTMP_SERVICES_DATA "/services.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QSet<QString> known;
        int common = 0;
        const QJsonArray services =
            QJsonDocument::fromJson(file.readAll()).object().value("services").toArray();
        // Collects the full list of names and counts the entries flagged as common. Both are
        // compared with the catalog below: the names to show that nothing was invented, the count
        // to show that more than the short default list was read.
        for (const QJsonValue &entry : services) {
            known.insert(text(entry.toObject(), "name"));
            common += entry.toObject().value(QStringLiteral("common")).toBool() ? 1 : 0;
        }

        QJsonArray providers = reply.value(QStringLiteral("providers")).toArray();
        // obs_get_service_properties gives null when the service type is not registered, which
        // tells an OBS with WHIP from one without. The properties belong to the caller, so the
        // unique_ptr destroys them right after the check.
        const bool whip = std::unique_ptr<obs_properties_t, void (*)(obs_properties_t *)>(
                              obs_get_service_properties("whip_custom"), obs_properties_destroy)
                              .get() != nullptr;
        // The two entries that are not in the services file sit at the end: the custom server,
        // then WHIP when there is one. They are checked and removed from the back, so the loop
        // below meets listed services only.
        if (whip) {
            QCOMPARE(providers.last().toObject(), (QJsonObject{{"id", QStringLiteral("WHIP")},
                                                               {"name", QStringLiteral("WHIP")}}));
            providers.removeLast();
        }
        QCOMPARE(providers.last().toObject(),
                 (QJsonObject{{"id", QStringLiteral("Custom")},
                              {"name", QStringLiteral("Custom server")}}));
        providers.removeLast();

        QSet<QString> ids;
        for (const QJsonValue &entry : providers) {
            const QString id = text(entry.toObject(), "id");
            QVERIFY2(known.contains(id), qPrintable(id));
            QVERIFY(!text(entry.toObject(), "name").isEmpty());
            ids.insert(id);
        }
        // A set drops duplicates, so equal sizes prove that no id is offered twice. Ids must be
        // unique because later requests pick a provider by id alone.
        QCOMPARE(ids.size(), providers.size());
        // A catalog that read only the short list could hold at most the common services. Having
        // more than that count shows the full list was requested from OBS's properties.
        QVERIFY2(providers.size() > common, qPrintable(QString::number(providers.size())));
        // Names that the details tests below ask for. If OBS's services file drops one of them,
        // this check fails with the missing name, which is easier to read than a refused details
        // request.
        for (const QString &expected : {youTube, QStringLiteral("Twitch"), QStringLiteral("Dacast"),
                                        QStringLiteral("SHOWROOM")})
            QVERIFY2(ids.contains(expected), qPrintable(expected));
    }

    void profilesComeFromTheProfileFolders()
    {
        SetupStudio studio;
        // The order is the one given to the frontend, not alphabetical, and unreadable or absent
        // service files give an empty provider rather than a missing entry. The Orphan and NoIni
        // folders must not appear.
        const QJsonArray expected{
            profileEntry(QStringLiteral("Studio"), QStringLiteral("Custom"), true),
            profileEntry(youTubeProfile, youTube),
            profileEntry(QStringLiteral("Broken"), QString()),
            profileEntry(QStringLiteral("Whip"), QStringLiteral("WHIP")),
            profileEntry(QStringLiteral("Missing"), QString()),
        };
        QCOMPARE(studio.run(setupRequest("catalog")).value("profiles").toArray(), expected);

        // The current profile shows the live service, whatever its file says.
        fake_frontend::setStreamingService(
            makeService("rtmp_common", {{"service", QStringLiteral("Restream.io")}}));
        // Only the first entry may differ. The other profiles are not running, so their service
        // files remain the source, and Studio's file, which still says custom, must be ignored
        // while Studio is current.
        QJsonArray live = expected;
        live[0] = profileEntry(QStringLiteral("Studio"), QStringLiteral("Restream.io"), true);
        QCOMPARE(studio.run(setupRequest("catalog")).value("profiles").toArray(), live);
    }

    void providerDetails_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QJsonObject>("expected"); // the keys compared; servers checked apart
        QTest::addColumn<QString>("firstServer");  // "" when the provider has no server list
        // Secrets are reported as yes or no through "hasKey" and "hasPassword", while server and
        // user name are given in full. A custom server has no list to choose from and no key page
        // to link to.
        QTest::newRow("the current custom server")
            << QStringLiteral("Custom")
            << QJsonObject{{"selected", true},
                           {"server", QStringLiteral("rtmp://live.example.net/app")},
                           {"hasKey", true},
                           {"useAuth", true},
                           {"username", QStringLiteral("ops")},
                           {"hasPassword", true},
                           {"dashboard", QString()},
                           {"keyLabel", QStringLiteral("Stream key")},
                           {"accountConfigured", false},
                           {"broadcastManagement", false}}
            << QString();
        // The details describe a provider that is offered but not in use, so nothing stored for
        // the current one may show: server, user name and both flags stay empty or false. The
        // YouTube account in the other profile does not count either while Studio is current.
        QTest::newRow("a listed service that is not current")
            << youTube
            << QJsonObject{{"selected", false},
                           {"server", QString()},
                           {"hasKey", false},
                           {"useAuth", false},
                           {"username", QString()},
                           {"hasPassword", false},
                           {"dashboard", QStringLiteral("https://www.youtube.com/live_dashboard")},
                           {"keyLabel", QStringLiteral("Stream key")},
                           {"accountConfigured", false},
                           {"broadcastManagement", false}}
            << QStringLiteral("rtmps://a.rtmps.youtube.com:443/live2");
        // The asterisk in the last column asks for a server list that is not empty without fixing
        // its first entry. It keeps the row valid when OBS reorders or renames that service's
        // servers.
        QTest::newRow("a service without a key page of its own")
            << QStringLiteral("Dacast")
            << QJsonObject{{"selected", false},
                           {"dashboard", QStringLiteral("https://app.dacast.com/")},
                           {"keyLabel", QStringLiteral("OBS encoder setup key")}}
            << QString("*");
        QTest::newRow("a service with an access key")
            << QStringLiteral("SHOWROOM")
            << QJsonObject{{"selected", false},
                           {"dashboard", QString()},
                           {"keyLabel", QStringLiteral("Access key")}}
            << QString("*");
    }
    void providerDetails()
    {
        QFETCH(QString, provider);
        QFETCH(QJsonObject, expected);
        QFETCH(QString, firstServer);
        SetupStudio studio;
        // Asking for details changes nothing, so the revision in the reply must equal the one the
        // setup has now. A tablet sends it back with its save.
        const QJsonObject details = studio.run(setupRequest("details", {{"provider", provider}}));
        QCOMPARE(details.keys(),
                 (QStringList{"accountConfigured", "broadcastManagement", "dashboard", "hasKey",
                              "hasPassword", "keyLabel", "provider", "revision", "selected",
                              "server", "servers", "useAuth", "username"}));
        QCOMPARE(text(details, "provider"), provider);
        QCOMPARE(text(details, "revision"), studio.revision());
        // Rows list just the keys they care about, so a short row checks less. The complete set of
        // keys was compared above, which makes a key missing from the reply fail there and not
        // pass as a null here.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(details.value(it.key()) == it.value(), qPrintable(it.key()));

        const QJsonArray servers = details.value(QStringLiteral("servers")).toArray();
        if (firstServer.isEmpty()) {
            QCOMPARE(servers, QJsonArray());
        } else {
            QVERIFY(!servers.isEmpty());
            // Each server entry pairs the id to send back with a label for people. The label needs
            // only to be there; the id is compared when the row names one, since a save must send
            // that exact value.
            const QJsonObject first = servers.first().toObject();
            QCOMPARE(first.keys(), (QStringList{"id", "label"}));
            QVERIFY(!text(first, "label").isEmpty());
            if (firstServer != QLatin1String("*"))
                QCOMPARE(text(first, "id"), firstServer);
        }
    }

    void detailsRefuseProvidersOBSDoesNotOffer_data()
    {
        QTest::addColumn<QJsonValue>("provider");
        QTest::newRow("unknown") << QJsonValue(QStringLiteral("Nope TV"));
        QTest::newRow("another letter case") << QJsonValue(QStringLiteral("youtube - rtmps"));
        // A default QJsonValue is null and not undefined, so this row sends the provider as an
        // explicit JSON null.
        QTest::newRow("missing") << QJsonValue();
        QTest::newRow("not text") << QJsonValue(7);
        // The catalog gives the custom server the id "Custom" and a longer name for display. Only
        // the id may be used in requests, so the display name has to be refused like any unknown
        // text.
        QTest::newRow("the custom server's display name")
            << QJsonValue(QStringLiteral("Custom server"));
    }
    void detailsRefuseProvidersOBSDoesNotOffer()
    {
        QFETCH(QJsonValue, provider);
        SetupStudio studio;
        QJsonObject request = setupRequest("details");
        if (!provider.isUndefined())
            request.insert(QStringLiteral("provider"), provider);
        QCOMPARE(studio.failure(request),
                 QStringLiteral("This provider is not available in the installed OBS version."));
    }

    // The account a profile is linked to: from broadcast management, or from the profile's
    // configuration.
    void accountConfigured_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("configured");
        QTest::newRow("YouTube profile, YouTube account") << youTubeProfile << youTube << true;
        // One YouTube account serves the different YouTube entries of OBS's list, so the link
        // holds for this provider too although the profile's own service is the RTMPS one.
        QTest::newRow("YouTube profile, another YouTube entry")
            << youTubeProfile << QStringLiteral("YouTube - HLS") << true;
        QTest::newRow("YouTube profile, another provider")
            << youTubeProfile << QStringLiteral("Restream.io") << false;
        QTest::newRow("custom profile without an account")
            << QStringLiteral("Studio") << QStringLiteral("Custom") << false;
        // The provider asked about is YouTube, yet the current profile has no account. The account
        // in the other profile must not leak into the answer.
        QTest::newRow("custom profile, YouTube not current")
            << QStringLiteral("Studio") << youTube << false;
    }
    void accountConfigured()
    {
        QFETCH(QString, profile);
        QFETCH(QString, provider);
        QFETCH(bool, configured);
        // OBS 30 offers "YouTube - HLS" only with its ffmpeg outputs loaded, which this test's
        // libobs does without.
        if (!streaming::offersProvider(streaming::providerList(), provider))
            QSKIP("this OBS offers that provider only with outputs the test does not load");
        SetupStudio studio;
        if (profile != QLatin1String("Studio")) {
            // The account is read from the current profile, so the test first makes the profile
            // current through a real switch. The check of the section afterwards guards against a
            // switch that was accepted but did not happen.
            QVERIFY(studio.useProfile(profile).contains(QStringLiteral("operation")));
            settle();
            QCOMPARE(text(studio.section(), "profile"), profile);
        }
        const QJsonObject details = studio.run(setupRequest("details", {{"provider", provider}}));
        QVERIFY2(!details.contains(QStringLiteral("error")), qPrintable(text(details, "error")));
        QCOMPARE(details.value(QStringLiteral("accountConfigured")).toBool(), configured);
    }

    void stateSection()
    {
        SetupStudio studio;
        const QJsonObject section = studio.section();
        QCOMPARE(section.keys(),
                 (QStringList{"available", "broadcastManagement", "broadcastState",
                              "broadcastTitle", "busy", "canChangeDestination", "error", "profile",
                              "provider", "revision", "starting"}));
        // The published section and the state worked out on demand must be the same object in
        // content. Tests later in this class read one or the other and rely on that.
        QCOMPARE(section, studio.streaming().state());
        QCOMPARE(section.value(QStringLiteral("available")), QJsonValue(true));
        QCOMPARE(text(section, "provider"), QStringLiteral("Custom"));
        QCOMPARE(text(section, "profile"), QStringLiteral("Studio"));
        QVERIFY(isId(text(section, "revision")));
        QCOMPARE(section.value(QStringLiteral("broadcastManagement")), QJsonValue(false));
        QCOMPARE(text(section, "broadcastState"), QStringLiteral("none"));
        QCOMPARE(section.value(QStringLiteral("busy")), QJsonValue(false));
        QCOMPARE(section.value(QStringLiteral("canChangeDestination")), QJsonValue(true));
        QCOMPARE(section.value(QStringLiteral("starting")), QJsonValue(false));
        QCOMPARE(text(section, "error"), QString());

        // A running output blocks a change of destination. It is read from streaming().state() and
        // not from the section, because no poll has run since the output was switched on.
        fake_frontend::setOutputActive(fake_frontend::Output::ReplayBuffer, true);
        QCOMPARE(studio.streaming().state().value("canChangeDestination"), QJsonValue(false));
    }

    // What the computer changes gives a new revision; nothing else does.
    void revisionFollowsTheSetup_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("newRevision");
        // The rows with false are as important as the others: if an output or an equal service
        // object gave a new revision, an open setup page on a tablet would be refused for a change
        // that does not touch the setup.
        QTest::newRow("nothing") << QStringLiteral("none") << false;
        QTest::newRow("an output starts") << QStringLiteral("output") << false;
        QTest::newRow("the key edited at the computer") << QStringLiteral("key") << true;
        QTest::newRow("the server edited") << QStringLiteral("server") << true;
        // Replaces the service object by a new one with equal settings, so a revision based on the
        // object's identity would change here. It has to depend on the content.
        QTest::newRow("another service object, same settings") << QStringLiteral("same") << false;
        QTest::newRow("another provider") << QStringLiteral("provider") << true;
        QTest::newRow("another profile") << QStringLiteral("profile") << true;
    }
    void revisionFollowsTheSetup()
    {
        QFETCH(QString, change);
        QFETCH(bool, newRevision);
        SetupStudio studio;
        const QString before = studio.revision();
        // Two reads in a row must agree, otherwise the revision a tablet just received would be
        // stale by the time it sends it back.
        QCOMPARE(studio.revision(), before);

        obs_service_t *service = obs_frontend_get_streaming_service();
        QJsonObject settings = customSettings();
        if (change == QLatin1String("output")) {
            fake_frontend::setOutputActive(fake_frontend::Output::Recording, true);
        } else if (change == QLatin1String("key") || change == QLatin1String("server")) {
            // The change's name doubles as the name of the setting, so "key" and "server" share
            // this branch. The service object is updated in place, as opposed to the branches
            // below that put in a different one.
            settings.insert(change, QStringLiteral("changed"));
            OBSDataAutoRelease data =
                obs_data_create_from_json(QJsonDocument(settings).toJson().constData());
            obs_service_update(service, data);
        } else if (change == QLatin1String("same")) {
            fake_frontend::setStreamingService(makeService("rtmp_custom", settings));
        } else if (change == QLatin1String("provider")) {
            fake_frontend::setStreamingService(makeService("rtmp_common", youTubeSettings()));
        } else if (change == QLatin1String("profile")) {
            fake_frontend::setProfile(QStringLiteral("Whip"));
        }

        const QString after = studio.revision();
        QVERIFY(isId(after));
        QCOMPARE(after != before, newRevision);
        // The poll publishes a new revision to the tablets.
        test::spin(Streaming::pollIntervalMs + 100);
        QCOMPARE(text(studio.section(), "revision"), after);
    }

    void useProfileSwitches()
    {
        SetupStudio studio;
        const QString before = studio.revision();
        const QJsonObject reply = studio.useProfile(youTubeProfile, {{"provider", youTube}});
        // The request is answered before any work is done. The record carries an id with which the
        // tablet can follow this operation, and no error or previous profile yet.
        QCOMPARE(reply.keys(), QStringList{"operation"});
        const QJsonObject record = reply.value(QStringLiteral("operation")).toObject();
        QCOMPARE(record.keys(), (QStringList{"id", "status"}));
        QVERIFY(isId(text(record, "id")));
        QCOMPARE(text(record, "status"), QStringLiteral("running"));
        // Published at once: the tablets see the setup busy.
        QCOMPARE(studio.section().value(QStringLiteral("busy")), QJsonValue(true));
        // Nothing has been switched although the operation is already running: the switch waits
        // for a later turn of the event loop. The tests that change OBS between request and run
        // depend on this gap.
        QCOMPARE(fake_frontend::profileSwitches(), 0);

        settle();
        QCOMPARE(fake_frontend::profileSwitches(), 1);
        // The profile left behind keeps what it had: OBS saved its service first.
        QCOMPARE(fake_frontend::streamingServiceSaves(), 1);
        // The id stays the same from "running" to "complete", and the finished record has nothing
        // else in it. A switch does not report a previous profile; that field belongs to saves
        // that made a copy.
        QCOMPARE(studio.streaming().operationRecord(),
                 (QJsonObject{{"id", text(record, "id")}, {"status", QStringLiteral("complete")}}));
        const QJsonObject section = studio.section();
        QCOMPARE(text(section, "profile"), youTubeProfile);
        QCOMPARE(text(section, "provider"), youTube);
        QCOMPARE(section.value(QStringLiteral("busy")), QJsonValue(false));
        QVERIFY(text(section, "revision") != before);

        const QJsonObject catalog = studio.run(setupRequest("catalog"));
        // The last operation's record stays available after its end, so a tablet that reconnects
        // can still learn the result from the catalog or status.
        QCOMPARE(catalog.value(QStringLiteral("job")).toObject(),
                 studio.streaming().operationRecord());
        QCOMPARE(catalog.value(QStringLiteral("profiles")).toArray().at(1).toObject(),
                 profileEntry(youTubeProfile, youTube, true));
    }

    void useProfileRefusals_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        const QJsonObject none;
        QTest::newRow("unknown profile") << "Nope" << none << "" << profileGone;
        QTest::newRow("another letter case") << "studio" << none << "" << profileGone;
        // The profile exists, but streams to YouTube. The optional provider is a cross-check: a
        // tablet that shows outdated profiles must not switch to one that now leads elsewhere.
        QTest::newRow("provider of another profile")
            << youTubeProfile << QJsonObject{{"provider", QStringLiteral("Custom")}} << ""
            << profileGone;
        QTest::newRow("a profile whose provider is unknown, with a provider")
            << "Broken" << QJsonObject{{"provider", QStringLiteral("Custom")}} << "" << profileGone;
        // A null revision in a row stands for leaving the field out; the test body removes it
        // before sending. A row without the field gets the current revision instead.
        QTest::newRow("no revision")
            << youTubeProfile << QJsonObject{{"revision", QJsonValue()}} << "" << revisionChanged;
        QTest::newRow("a stale revision")
            << youTubeProfile
            << QJsonObject{{"revision", QStringLiteral("00000000-0000-0000-0000-000000000000")}}
            << "" << revisionChanged;
        QTest::newRow("streaming") << youTubeProfile << none << "stream" << stopOutputs;
        QTest::newRow("recording") << youTubeProfile << none << "recording" << stopOutputs;
        QTest::newRow("replay buffer") << youTubeProfile << none << "replay" << stopOutputs;
        QTest::newRow("virtual camera") << youTubeProfile << none << "virtualcam" << stopOutputs;
        QTest::newRow("OBS's settings window")
            << youTubeProfile << none << "settings" << dialogOpen;
        QTest::newRow("the broadcast dialog")
            << youTubeProfile << none << "broadcast" << dialogOpen;
        QTest::newRow("a message box") << youTubeProfile << none << "message" << dialogOpen;
        QTest::newRow("a modal dialog") << youTubeProfile << none << "modal" << dialogOpen;
        // The same dialog class as in the row above but never shown. An empty error means the
        // switch must go through, so an existing window object alone must not count as an open
        // dialog.
        QTest::newRow("a hidden settings window is no dialog")
            << youTubeProfile << none << "hidden settings" << QString();
        // A folder in the profiles directory carries this name, but OBS does not list it. The
        // frontend's list decides what can be chosen, not what is on disk.
        QTest::newRow("a hidden profile name that only a folder knows")
            << "Orphan" << none << "" << profileGone;
    }
    void useProfileRefusals()
    {
        QFETCH(QString, profile);
        QFETCH(QJsonObject, fields);
        QFETCH(QString, situation);
        QFETCH(QString, error);
        SetupStudio studio;
        // Declared after the studio and so destroyed before it. A dialog that has the studio's
        // window as parent takes itself off that parent when destroyed, which avoids a second
        // deletion by the window.
        std::unique_ptr<QWidget> dialog;
        if (situation == QLatin1String("stream"))
            fake_frontend::setOutputActive(fake_frontend::Output::Stream, true);
        else if (situation == QLatin1String("recording"))
            fake_frontend::setOutputActive(fake_frontend::Output::Recording, true);
        else if (situation == QLatin1String("replay"))
            fake_frontend::setOutputActive(fake_frontend::Output::ReplayBuffer, true);
        else if (situation == QLatin1String("virtualcam"))
            fake_frontend::setOutputActive(fake_frontend::Output::VirtualCamera, true);
        else if (situation.endsWith(QLatin1String("settings")))
            dialog = std::make_unique<OBSBasicSettings>(studio.window.get());
        else if (situation == QLatin1String("broadcast"))
            dialog = std::make_unique<OBSYoutubeActions>(studio.window.get());
        else if (situation == QLatin1String("message"))
            dialog = std::make_unique<QMessageBox>(QMessageBox::Warning, "OBS", "Really?");
        else if (situation == QLatin1String("modal")) {
            dialog = std::make_unique<QDialog>();
            dialog->setWindowModality(Qt::ApplicationModal);
        }
        if (dialog && situation != QLatin1String("hidden settings"))
            dialog->show();

        QCOMPARE(studio.failure(setupRequest(
                     "useProfile",
                     [&] {
                         // Built after outputs and dialogs have been set up, so the revision is
                         // the current one at the time of sending. The refusal can then be put
                         // down to the row's situation and not to a revision that went stale in
                         // between.
                         QJsonObject request = fields;
                         request.insert(QStringLiteral("profile"), profile);
                         if (!request.contains(QStringLiteral("revision")))
                             request.insert(QStringLiteral("revision"), studio.revision());
                         else if (request.value(QStringLiteral("revision")).isNull())
                             request.remove(QStringLiteral("revision"));
                         return request;
                     }())),
                 error);
        // Waits in the refused cases as well, so a switch that was queued in spite of the error
        // reply would show up in the counters below.
        settle();
        if (error.isEmpty()) {
            QCOMPARE(text(studio.streaming().operationRecord(), "status"),
                     QStringLiteral("complete"));
            QCOMPARE(fake_frontend::profileSwitches(), 1);
        } else {
            // A refusal at request time leaves the record and OBS as they were.
            QCOMPARE(studio.streaming().operationRecord(), QJsonObject());
            QCOMPARE(fake_frontend::profileSwitches(), 0);
            QCOMPARE(fake_frontend::streamingServiceSaves(), 0);
            QCOMPARE(text(studio.section(), "profile"), QStringLiteral("Studio"));
        }
    }

    // The operation's task checks again when it runs: what changed since the request stops it.
    void useProfileFailsWhenItRuns_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("error");
        QTest::newRow("OBS keeps its profile")
            << QStringLiteral("refused")
            << QStringLiteral("OBS could not switch profiles. Check its "
                              "dialog.");
        QTest::newRow("recording started meanwhile") << QStringLiteral("recording") << stopOutputs;
        QTest::newRow("the key edited meanwhile") << QStringLiteral("key") << revisionChanged;
    }
    void useProfileFailsWhenItRuns()
    {
        QFETCH(QString, change);
        QFETCH(QString, error);
        SetupStudio studio;
        // The request is accepted while everything is in order. The change that follows comes
        // before the event loop turns, so it falls exactly between the check at request time and
        // the one in the task.
        const QJsonObject record =
            studio.useProfile(youTubeProfile).value(QStringLiteral("operation")).toObject();
        if (change == QLatin1String("refused")) {
            fake_frontend::refuseProfileSwitches(true);
        } else if (change == QLatin1String("recording")) {
            fake_frontend::setOutputActive(fake_frontend::Output::Recording, true);
        } else {
            // Updates the live service in place, as an edit in OBS would. The operation remembered
            // the revision from its request and must give up when the current one differs.
            QJsonObject settings = customSettings();
            settings.insert(QStringLiteral("key"), QStringLiteral("typed at the computer"));
            OBSDataAutoRelease data =
                obs_data_create_from_json(QJsonDocument(settings).toJson().constData());
            obs_service_update(obs_frontend_get_streaming_service(), data);
        }
        settle();
        // A failure keeps the id of the request and adds the message. The setup must then be idle
        // again with the old profile, or one failed operation would block all further ones.
        QCOMPARE(studio.streaming().operationRecord(),
                 (QJsonObject{{"id", text(record, "id")},
                              {"status", QStringLiteral("failed")},
                              {"error", error}}));
        QCOMPARE(text(studio.section(), "profile"), QStringLiteral("Studio"));
        QCOMPARE(studio.section().value(QStringLiteral("busy")), QJsonValue(false));
    }

    // While one tablet's operation runs, a second tablet's change and the commands that would
    // collide with it are refused; the running record is left alone.
    void aRunningOperationHoldsOthersOff_data()
    {
        QTest::addColumn<QJsonObject>("command");
        QTest::addColumn<QString>("whileBusy");
        QTest::newRow("a second profile change")
            << setupRequest("useProfile", {{"profile", QStringLiteral("Whip")}}) << alreadyRunning;
        QTest::newRow("the T-bar")
            << QJsonObject{{"action", QStringLiteral("tbar")},
                           {"phase", QStringLiteral("begin")},
                           {"owner", QStringLiteral("tablet-B")}}
            << QStringLiteral("Finish OBS profile or stream setup before using the T-bar");
        QTest::newRow("starting the stream")
            << QJsonObject{{"action", QStringLiteral("stream")}, {"enabled", true}}
            << QStringLiteral("Finish streaming setup before starting an output");
        QTest::newRow("starting the recording")
            << QJsonObject{{"action", QStringLiteral("record")}, {"enabled", true}}
            << QStringLiteral("Finish streaming setup before starting an output");
        QTest::newRow("reading the catalog") << setupRequest("catalog") << QString();
        QTest::newRow("a scene switch") << QJsonObject{{"action", QStringLiteral("scene")},
                                                       {"name", QStringLiteral("Inset")},
                                                       {"direct", true}}
                                        << QString();
    }
    void aRunningOperationHoldsOthersOff()
    {
        QFETCH(QJsonObject, command);
        QFETCH(QString, whileBusy);
        SetupStudio studio;
        // The command gets a revision that is valid now, before the first operation starts, so its
        // refusal must come from the running operation. Other commands take no revision and are
        // sent as the row has them.
        if (command.value(QStringLiteral("operation")) == QJsonValue("useProfile"))
            command.insert(QStringLiteral("revision"), studio.revision());
        const QJsonObject running = studio.useProfile(youTubeProfile).value("operation").toObject();
        // Forgets the requests sent so far, so the counts below belong to the command under test
        // alone.
        studio.service->obs().clearRequests();

        QCOMPARE(studio.failure(command), whileBusy);
        // Compares the entire record, id included: the refused change must neither replace nor
        // fail the operation of the first tablet.
        QCOMPARE(studio.streaming().operationRecord(), running);
        if (!whileBusy.isEmpty()) {
            QCOMPARE(studio.service->obs().requestCount(QStringLiteral("StartStream")), 0);
            QCOMPARE(studio.service->obs().requestCount(QStringLiteral("StartRecord")), 0);
        }

        settle();
        QCOMPARE(text(studio.streaming().operationRecord(), "status"), QStringLiteral("complete"));
        QCOMPARE(text(studio.section(), "profile"), youTubeProfile);
    }

    // While an operation runs, only a start is held off: an output already in the state asked
    // for, a stop, and the actions that neither start an output nor move the T-bar answer as
    // they would when idle. A request that is not understood is answered as such first; the
    // T-bar is held off whatever it is asked.
    void onlyStartsWaitForTheSetup_data()
    {
        QTest::addColumn<QJsonObject>("command");
        QTest::addColumn<bool>("streamingBefore");
        QTest::addColumn<bool>("recordingBefore");
        QTest::addColumn<QString>("whileBusy");
        QTest::addColumn<bool>("streamingAfter");
        QTest::addColumn<bool>("recordingAfter");
        const QString startsWait =
            QStringLiteral("Finish streaming setup before starting an output");
        const QString tbarWaits =
            QStringLiteral("Finish OBS profile or stream setup before using the T-bar");
        const auto action = [](const char *name, const QJsonObject &fields = {}) {
            QJsonObject request = fields;
            request.insert(QStringLiteral("action"), QString::fromUtf8(name));
            return request;
        };
        // Already on and asked to be on means nothing has to be started, so the row expects no
        // error and no StartStream request. The last two columns give the outputs' state after the
        // command.
        QTest::newRow("stream on while already streaming")
            << action("stream", {{"enabled", true}}) << true << false << QString() << true << false;
        QTest::newRow("record on while already recording")
            << action("record", {{"enabled", true}}) << false << true << QString() << false << true;
        QTest::newRow("stream off while streaming")
            << action("stream", {{"enabled", false}}) << true << true << QString() << false << true;
        QTest::newRow("record off while recording")
            << action("record", {{"enabled", false}}) << true << true << QString() << true << false;
        QTest::newRow("stream off while stopped") << action("stream", {{"enabled", false}}) << false
                                                  << false << QString() << false << false;
        // The other output being active makes no difference. What counts is whether the output
        // asked for would have to start, here the stream, so the command is held off and the
        // recording goes on.
        QTest::newRow("stream on while recording") << action("stream", {{"enabled", true}}) << false
                                                   << true << startsWait << false << true;
        QTest::newRow("record on while streaming") << action("record", {{"enabled", true}}) << true
                                                   << false << startsWait << true << false;
        // Without "enabled" it is unclear whether this is a start or a stop, so the request is
        // refused for its form and not with the busy message. The T-bar rows below go the other
        // way: there the busy check comes first, even for an unknown phase.
        QTest::newRow("stream without a bool")
            << action("stream") << false << false << QStringLiteral("Choose start or stop") << false
            << false;
        QTest::newRow("T-bar selection") << action("tbar", {{"phase", QStringLiteral("select")},
                                                            {"name", QStringLiteral("Cut")}})
                                         << false << false << tbarWaits << false << false;
        QTest::newRow("T-bar phase no one knows")
            << action("tbar", {{"phase", QStringLiteral("spin")}}) << false << false << tbarWaits
            << false << false;
        QTest::newRow("Studio Mode") << action("studio", {{"enabled", true}}) << false << false
                                     << QString() << false << false;
        QTest::newRow("mute") << action("mute", {{"name", QStringLiteral("Mic")}, {"muted", true}})
                              << false << false << QString() << false << false;
        QTest::newRow("refresh") << action("refresh") << true << false << QString() << true
                                 << false;
        // "auto" is not held off by the setup; it reaches its own precondition and fails on that,
        // as it would when idle. The same holds for the video session and the unknown action
        // further down.
        QTest::newRow("auto") << action("auto") << false << false
                              << QStringLiteral("Enable OBS Studio Mode first") << false << false;
        QTest::newRow("setup status")
            << setupRequest("status") << false << false << QString() << false << false;
        QTest::newRow("video session")
            << action("videoOffer", {{"session", QStringLiteral("gone")}}) << false << false
            << QStringLiteral("Monitoring session ended; reconnecting") << false << false;
        QTest::newRow("unknown action") << action("explode") << false << false
                                        << QStringLiteral("Unsupported command") << false << false;
    }
    void onlyStartsWaitForTheSetup()
    {
        QFETCH(QJsonObject, command);
        QFETCH(bool, streamingBefore);
        QFETCH(bool, recordingBefore);
        QFETCH(QString, whileBusy);
        QFETCH(bool, streamingAfter);
        QFETCH(bool, recordingAfter);
        SetupStudio studio;
        const QJsonObject running = studio.useProfile(youTubeProfile).value("operation").toObject();
        QVERIFY(studio.streaming().state().value(QStringLiteral("busy")).toBool());
        // The outputs are switched on after the operation was accepted, because an active output
        // could have the profile change refused at request time. The request log is cleared last
        // so that it starts empty for the command.
        studio.service->obs().setStreaming(streamingBefore);
        studio.service->obs().setRecording(recordingBefore);
        studio.service->obs().clearRequests();

        QCOMPARE(studio.failure(command), whileBusy);
        QCOMPARE(studio.streaming().operationRecord(), running);
        // Zero for all rows: the starts are held off, and where the output already runs no start
        // may be sent. The state checks that follow make sure that a stop, by contrast, did take
        // effect.
        QCOMPARE(studio.service->obs().requestCount(QStringLiteral("StartStream")), 0);
        QCOMPARE(studio.service->obs().requestCount(QStringLiteral("StartRecord")), 0);
        QCOMPARE(studio.service->obs().streaming(), streamingAfter);
        QCOMPARE(studio.service->obs().recording(), recordingAfter);

        // Both outputs are turned off again before the event loop runs, so the waiting profile
        // switch meets no active output from this test and has to complete.
        studio.service->obs().setStreaming(false);
        studio.service->obs().setRecording(false);
        settle();
        QCOMPARE(text(studio.streaming().operationRecord(), "status"), QStringLiteral("complete"));
    }

    void outputsStartOnceTheSetupIsIdle()
    {
        SetupStudio studio;
        studio.useProfile(youTubeProfile);
        settle();
        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", true}}),
                 QString());
        QVERIFY(studio.service->obs().streaming());
        // Stopping is never held off.
        studio.useProfile(QStringLiteral("Studio"));
        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", false}}),
                 QString());
        QVERIFY(!studio.service->obs().streaming());
    }

    void stoppingTheServiceEndsTheOperation()
    {
        SetupStudio studio;
        const QJsonObject record = studio.useProfile(youTubeProfile).value("operation").toObject();
        // Stopping must close the record at once, in the same call, and leave the queued task with
        // nothing to do. The event loop is run afterwards to show that the task does not act on a
        // frontend that is shutting down.
        studio.service->bridge().stop();
        QCOMPARE(studio.streaming().operationRecord(),
                 (QJsonObject{{"id", text(record, "id")},
                              {"status", QStringLiteral("failed")},
                              {"error", QStringLiteral("OBS closed before setup finished.")}}));
        settle();
        // The task never ran.
        QCOMPARE(fake_frontend::profileSwitches(), 0);
        QCOMPARE(fake_frontend::streamingServiceSaves(), 0);
        QCOMPARE(text(studio.streaming().state(), "profile"), QStringLiteral("Studio"));
    }

    // Every check a save request can fail before OBS is touched, in the order they are made;
    // a request that would change nothing is answered at once.
    void saveServiceRequestChecks_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("outcome"); // "ok", "save" (would save), or the error
        const QString ok = QStringLiteral("ok");
        const QString save = QStringLiteral("save");
        const QString studio = QStringLiteral("Studio");
        const QString server = QStringLiteral("rtmp://live.example.net/app");
        // The request that matches what is stored, without key or password. Leaving those out
        // means "keep the stored ones", so it counts as no change. Most rows derive from it and
        // alter one field.
        const QJsonObject same{{"provider", QStringLiteral("Custom")},
                               {"server", server},
                               {"useAuth", true},
                               {"username", QStringLiteral("ops")}};
        // Returns a changed copy of the fields. A null among the changes removes the field instead
        // of sending null, which is how the rows leave out a server.
        const auto with = [](QJsonObject fields, const QJsonObject &changes) {
            for (auto it = changes.begin(); it != changes.end(); ++it) {
                if (it.value().isNull())
                    fields.remove(it.key());
                else
                    fields.insert(it.key(), it.value());
            }
            return fields;
        };
        const auto row = [](const char *name, const QString &profile, const QJsonObject &fields,
                            const QString &outcome) {
            QTest::newRow(name) << profile << fields << outcome;
        };
        // A provider change needs a key, so this base is refused as it stands; rows add a key or
        // take away the server to reach the check they are about.
        const QJsonObject newProvider{
            {"provider", youTube},
            {"server", QStringLiteral("rtmps://a.rtmps.youtube.com:443/live2")}};
        const QString paste = QStringLiteral("Paste the stream key before saving this provider.");
        const QString invalid = QStringLiteral("Enter a valid streaming server address.");
        const QString tooLong = QStringLiteral("The streaming connection details are too long.");
        const QString auth = QStringLiteral("Enter the server username and password.");
        // The prefix has 20 characters, and with 4076 more the address is exactly 4096 long, the
        // longest one accepted. A later row adds one character to get 4097 and the refusal.
        const QString longServer = QStringLiteral("rtmp://host.example/") + QString(4076, 'a');

        row("nothing changes", studio, same, ok);
        // The address itself is checked as sent.
        row("the same address with spaces around", studio,
            with(same, {{"server", QStringLiteral("  ") + server + QStringLiteral(" ")}}), invalid);
        row("the stored key again", studio, with(same, {{"key", customKey}}), ok);
        row("the stored password again", studio, with(same, {{"password", customPassword}}), ok);
        row("another key", studio, with(same, {{"key", QStringLiteral("new-key")}}), save);
        // Key and password both come along because the destination is a different one and
        // authentication stays on. Without them the stored secrets would be asked for again, which
        // aStoredSecretStaysWithItsDestination covers.
        row("another server", studio,
            with(same, {{"server", QStringLiteral("rtmps://other.example.net/app")},
                        {"key", QStringLiteral("k")},
                        {"password", QStringLiteral("p")}}),
            save);
        row("authentication switched off", studio, with(same, {{"useAuth", false}}), save);
        row("another user name", studio, with(same, {{"username", QStringLiteral("crew")}}), save);
        row("another password", studio, with(same, {{"password", QStringLiteral("pw-2")}}), save);
        row("an SRT address", studio,
            with(same, {{"server", QStringLiteral("srt://srt.example.net:9000")},
                        {"key", QStringLiteral("k")},
                        {"useAuth", false}}),
            save);
        row("a RIST address", studio,
            with(same, {{"server", QStringLiteral("rist://rist.example.net:5000")},
                        {"key", QStringLiteral("k")},
                        {"useAuth", false}}),
            save);
        // The value "none" is never sent. The body takes the presence of this field as the sign to
        // leave the revision out.
        row("no revision", studio, with(same, {{"revision", QStringLiteral("none")}}),
            revisionChanged);
        row("a provider OBS does not offer", studio,
            with(same, {{"provider", QStringLiteral("Nope TV")}}),
            QStringLiteral("This provider is not available in the installed OBS version."));
        // The linked account's key is managed by OBS, so replacing it is refused even with a valid
        // key. The account protects its own provider only: rows further down start from the same
        // profile, name the custom server and get past this check.
        row("a profile with a connected account", youTubeProfile,
            with(newProvider, {{"key", QStringLiteral("k")}}),
            QStringLiteral("This OBS profile uses a connected account. Use that account or "
                           "choose a different OBS profile; do not replace its stream key here."));
        row("no server", studio, with(same, {{"server", QJsonValue()}}),
            QStringLiteral("Choose the streaming server."));
        row("a blank server", studio, with(same, {{"server", QStringLiteral("   ")}}),
            QStringLiteral("Choose the streaming server."));
        row("a server that is not text", studio, with(same, {{"server", 7}}),
            QStringLiteral("Choose the streaming server."));
        // Key and server are both missing, and the answer is about the server. This fixes the
        // order of the two checks, so a tablet always points to the same field first.
        row("a new provider without a key, no server either", studio,
            with(newProvider, {{"server", QJsonValue()}}),
            QStringLiteral("Choose the streaming server."));
        row("a new provider without a key", studio, newProvider, paste);
        row("a new provider with a blank key", studio,
            with(newProvider, {{"key", QStringLiteral(" \t ")}}), paste);
        row("a new provider with a key", studio,
            with(newProvider, {{"key", QStringLiteral("yt-new")}}), save);
        row("a server of 4096 characters", studio,
            with(same, {{"server", longServer}, {"key", QStringLiteral("k")}, {"useAuth", false}}),
            save);
        // This address also leads to a new host without a key, yet the length is reported. The
        // form of the details is checked before the question of which secrets are needed.
        row("a server of 4097 characters", studio,
            with(same, {{"server", longServer + QLatin1Char('a')}}), tooLong);
        row("a key of 8192 characters", studio, with(same, {{"key", QString(8192, 'k')}}), save);
        row("a key of 8193 characters", studio, with(same, {{"key", QString(8193, 'k')}}), tooLong);
        row("an address without a host", studio,
            with(same, {{"server", QStringLiteral("rtmp:///app")}}), invalid);
        row("an address of another scheme", studio,
            with(same, {{"server", QStringLiteral("https://live.example.net/app")}}), invalid);
        row("an address without a scheme", studio,
            with(same, {{"server", QStringLiteral("live.example.net/app")}}), invalid);
        // Listed providers can have names in place of addresses as server values, so the address
        // check applies to custom servers only. The request is accepted here; whether OBS lists
        // that server is found out by the operation.
        row("a listed provider's server is not an address", studio,
            with(newProvider, {{
                                   "server",
                                   QStringLiteral("Primary"),
                               },
                               {"key", QStringLiteral("k")}}),
            save);
        row("authentication without a user name", studio,
            with(same, {{"username", QStringLiteral("  ")}}), auth);
        // The profile streams to YouTube, so no password is stored for a custom server and
        // authentication cannot be completed. Starting from Studio, the same fields without a
        // password would use the stored one.
        row("a new custom server with authentication but no password", youTubeProfile,
            with(same, {{"key", QStringLiteral("k")}}), auth);
        row("a new custom server with user name and password", youTubeProfile,
            with(same, {{"key", QStringLiteral("k")}, {"password", QStringLiteral("p")}}), save);
        // Both key and password are missing here, and the key is asked for first. Together with
        // the row about the missing password this pins the order of the two.
        row("a new custom server without a key", youTubeProfile, same, paste);
    }
    void saveServiceRequestChecks()
    {
        QFETCH(QString, profile);
        QFETCH(QJsonObject, fields);
        QFETCH(QString, outcome);
        SetupStudio studio;
        if (profile != QLatin1String("Studio")) {
            studio.useProfile(profile);
            settle();
            QCOMPARE(text(studio.section(), "profile"), profile);
        }
        // Not always empty: a row that starts from another profile has the completed switch in it.
        // Comparing with this value shows that a refused save left the last record alone.
        const QJsonObject before = studio.streaming().operationRecord();
        QJsonObject request = setupRequest("saveService", fields);
        // "revision" in a row means the request goes without one.
        if (!request.contains(QStringLiteral("revision")))
            request.insert(QStringLiteral("revision"), studio.revision());
        else
            request.remove(QStringLiteral("revision"));

        const QJsonObject reply = studio.run(request);
        // A save that would run is followed only to its start. The fixture's destructor ends the
        // service with the operation still open, so nothing is applied in OBS for these rows.
        if (outcome == QLatin1String("save")) {
            // The save runs as an operation; what it does is tested below.
            const QJsonObject record = reply.value(QStringLiteral("operation")).toObject();
            QCOMPARE(text(record, "status"), QStringLiteral("running"));
            QVERIFY(isId(text(record, "id")));
            QCOMPARE(studio.streaming().operationRecord(), record);
            return;
        }
        if (outcome == QLatin1String("ok"))
            QCOMPARE(reply, (QJsonObject{{"ok", true}}));
        else
            QCOMPARE(text(reply, "error"), outcome);
        // Checks change nothing: no operation, no switch, no save.
        QCOMPARE(studio.streaming().operationRecord(), before);
        // The single switch and save that may be counted are those of the profile change made by
        // this test itself. Studio needs no change, so there both counts must be zero.
        QCOMPARE(fake_frontend::profileSwitches(), profile == QLatin1String("Studio") ? 0 : 1);
        QCOMPARE(fake_frontend::streamingServiceSaves(),
                 profile == QLatin1String("Studio") ? 0 : 1);
    }

    void requestsThatCannotBeServed_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("error");
        // A well-formed revision that no setup has, so the comparison with the current one fails
        // and not a check of its form.
        const QJsonObject stale{
            {"revision", QStringLiteral("00000000-0000-0000-0000-000000000000")}};
        QTest::newRow("no operation") << setupRequest("") << "Unknown streaming setup action.";
        QTest::newRow("an unknown operation")
            << setupRequest("launch") << "Unknown streaming setup action.";
        QTest::newRow("an operation in another letter case")
            << setupRequest("Catalog") << "Unknown streaming setup action.";
        QTest::newRow("opening the broadcast dialog on a stale revision")
            << setupRequest("openBroadcast", stale) << revisionChanged;
        QTest::newRow("preparing a broadcast on a stale revision")
            << setupRequest("prepareBroadcast", stale) << revisionChanged;
    }
    void requestsThatCannotBeServed()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, error);
        SetupStudio studio;
        // Unknown operations are sent with a valid revision, so their error is about the
        // operation's name. Rows that bring their own stale revision keep it.
        if (!request.contains(QStringLiteral("revision")))
            request.insert(QStringLiteral("revision"), studio.revision());
        QCOMPARE(studio.failure(request), error);
        QCOMPARE(studio.streaming().operationRecord(), QJsonObject());
    }

    void withoutOBSsMainWindowNothingIsServed()
    {
        SetupStudio studio(SetupStudio::Window::None);
        QCOMPARE(studio.failure(setupRequest("catalog")),
                 QStringLiteral("OBS is not ready for streaming setup."));
    }

    void statusReportsTheSetupAndTheBroadcastDialog()
    {
        SetupStudio studio;
        const QJsonObject closed = studio.run(setupRequest("status"));
        QCOMPARE(closed.keys(), (QStringList{"broadcast", "job", "summary"}));
        QCOMPARE(closed.value(QStringLiteral("summary")).toObject(), studio.section());
        const QJsonObject broadcast = closed.value(QStringLiteral("broadcast")).toObject();
        QCOMPARE(broadcast.keys(), (QStringList{"open", "opening", "session"}));
        QCOMPARE(broadcast.value(QStringLiteral("open")), QJsonValue(false));

        // A dialog that comes and goes gives a new session each time.
        OBSYoutubeActions dialog(studio.window.get());
        dialog.show();
        const QJsonObject open = studio.run(setupRequest("status"));
        const QJsonObject shown = open.value(QStringLiteral("broadcast")).toObject();
        QCOMPARE(shown.value(QStringLiteral("open")), QJsonValue(true));
        QVERIFY(isId(text(shown, "session")));
        // The session tells one showing of the dialog from the next. A request made for an earlier
        // session can then be recognised as outdated, even though a dialog is open again.
        QVERIFY(text(shown, "session") != text(broadcast, "session"));
        dialog.hide();
        const QJsonObject reopened = studio.run(setupRequest("status"));
        const QString session = text(reopened.value("broadcast").toObject(), "session");
        QVERIFY(isId(session));
        // Hiding counts as the end of a showing, although the dialog object still exists. The name
        // after hiding must differ from the one while it was shown.
        QVERIFY(session != text(shown, "session"));
    }

    void broadcastManagement_data()
    {
        QTest::addColumn<bool>("setupMethod");
        QTest::addColumn<bool>("buttonShown");
        QTest::addColumn<bool>("youTube");
        QTest::addColumn<bool>("managed");
        // All three conditions are needed at once: a window with OBS's broadcast setup method, a
        // button that is not hidden, and YouTube as the live provider. Each following row takes
        // away exactly one.
        QTest::newRow("all there") << true << true << true << true;
        QTest::newRow("no broadcast setup in OBS") << false << true << true << false;
        QTest::newRow("the button hidden") << true << false << true << false;
        QTest::newRow("another provider") << true << true << false << false;
    }
    void broadcastManagement()
    {
        QFETCH(bool, setupMethod);
        QFETCH(bool, buttonShown);
        QFETCH(bool, youTube);
        QFETCH(bool, managed);
        SetupStudio studio(setupMethod ? SetupStudio::Window::Broadcast
                                       : SetupStudio::Window::Plain);
        auto *button = new QPushButton(studio.window.get());
        button->setObjectName(QStringLiteral("broadcastButton"));
        button->setProperty("broadcastState", QStringLiteral("ready"));
        button->setHidden(!buttonShown);
        if (youTube)
            fake_frontend::setStreamingService(makeService("rtmp_common", youTubeSettings()));

        const QJsonObject section = studio.streaming().state();
        QCOMPARE(section.value(QStringLiteral("broadcastManagement")).toBool(), managed);
        // The button says "ready" in all rows, but its state must be passed on only while
        // broadcasts are managed. Otherwise a leftover button would show tablets a broadcast that
        // belongs to another provider.
        QCOMPARE(text(section, "broadcastState"),
                 managed ? QStringLiteral("ready") : QStringLiteral("none"));
        // The leading colons reach the file's constant, because the fetched bool of the same name
        // hides it here.
        const QJsonObject details = studio.run(setupRequest(
            "details", {{"provider", youTube ? ::youTube : QStringLiteral("Custom")}}));
        QCOMPARE(details.value(QStringLiteral("broadcastManagement")).toBool(), managed);
        // Studio's basic.ini names no account, so in this test the account can be known only
        // through broadcast management. That is the second source, besides the profile's
        // configuration.
        QCOMPARE(details.value(QStringLiteral("accountConfigured")).toBool(), managed);
    }

    // A save goes through OBS's settings window: the provider, server and key are put into its
    // stream page and applied there. A new provider first gets a copy of the profile, so the old
    // setup stays in its own profile. Each way OBS's window can let a save down ends the
    // operation with a message and leaves the window for the user.
    // A stored key, password or bearer token goes only to the destination it was given for: a
    // save to another scheme, host or port must bring its own. Addresses come back as tablets
    // were shown them, secrets masked, and are completed from the stored one on the same host.
    void aStoredSecretStaysWithItsDestination_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("outcome"); // "ok", "save" (would save), or the error
        QTest::addColumn<QString>("saved");   // for a save run through OBS: the server after it

        const QString ok = QStringLiteral("ok");
        const QString save = QStringLiteral("save");
        const QString paste = QStringLiteral("Paste the stream key before saving this provider.");
        const QString login = QStringLiteral("Enter the server username and password.");
        const QString invalid = QStringLiteral("Enter a valid streaming server address.");
        const QString custom = QStringLiteral("Custom");
        const auto fields = [](const QString &provider, const QString &server,
                               const QJsonObject &more = {}) {
            QJsonObject request{{"provider", provider}, {"server", server}};
            for (auto it = more.begin(); it != more.end(); ++it)
                request.insert(it.key(), it.value());
            return request;
        };
        const QJsonObject auth{{"useAuth", true}, {"username", QStringLiteral("ops")}};
        // Adds the authentication fields to the ones given. A row that includes "password" brings
        // a new one, and a row without it relies on the stored password.
        const auto withAuth = [&auth](QJsonObject more) {
            for (auto it = auth.begin(); it != auth.end(); ++it)
                more.insert(it.key(), it.value());
            return more;
        };
        const auto row = [](const char *name, const char *type, const QJsonObject &stored,
                            const QJsonObject &request, const QString &outcome,
                            const QString &saved = {}) {
            QTest::newRow(name) << QString::fromLatin1(type) << stored << request << outcome
                                << saved;
        };

        // The studio's custom RTMP server, with user name and password.
        const QJsonObject rtmp = customSettings();
        const QString other = QStringLiteral("rtmp://other.example.net/app");
        // Without a key in the request the stored one stays, so equal fields on the same server
        // amount to no change and no operation starts.
        row("the same server without a key", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmp://live.example.net/app"), auth), ok);
        row("the same server with a new key", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmp://live.example.net/app"),
                   withAuth({{"key", QStringLiteral("k-new")}})),
            save, QStringLiteral("rtmp://live.example.net/app"));
        // Scheme, host and port are unchanged, so the destination is the same and the stored key
        // and password may be kept. The path is a real change, though, hence a save and not "ok".
        row("another path on the same host keeps the key", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmp://live.example.net/other"), auth), save,
            QStringLiteral("rtmp://live.example.net/other"));
        row("another query on the same host", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmp://live.example.net/app?mode=low"), auth), save,
            QStringLiteral("rtmp://live.example.net/app?mode=low"));
        // The upper-case host and the written-out default RTMP port mean the same destination, so
        // no key is asked for. The text of the address differs, which still makes it a save. No
        // saved server is given, so the row ends once the operation runs.
        row("the usual port written out", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmp://LIVE.example.net:1935/app"), auth), save);
        row("another host without a key", "rtmp_custom", rtmp, fields(custom, other, auth), paste);
        row("another host with a blank key", "rtmp_custom", rtmp,
            fields(custom, other, withAuth({{"key", QStringLiteral("  ")}})), paste);
        // The key was supplied but the password was not. Each secret is judged by itself: the
        // stored password must not go to the new host, so the login is asked for. An empty
        // password in the next row counts as none.
        row("another host with a key but no password", "rtmp_custom", rtmp,
            fields(custom, other, withAuth({{"key", QStringLiteral("k-new")}})), login);
        row("another host with a key and an empty password", "rtmp_custom", rtmp,
            fields(custom, other,
                   withAuth({{"key", QStringLiteral("k-new")}, {"password", QString()}})),
            login);
        row("another host with a key and a password", "rtmp_custom", rtmp,
            fields(custom, other,
                   withAuth({{"key", QStringLiteral("k-new")}, {"password", QStringLiteral("p")}})),
            save, other);
        // With authentication off no password is sent to the new host, so the key alone is enough.
        row("another host with a key, without authentication", "rtmp_custom", rtmp,
            fields(custom, other, {{"key", QStringLiteral("k-new")}, {"useAuth", false}}), save,
            other);
        // Host and path are the same, but the scheme is part of the destination. The row after it
        // does the same for the port.
        row("another scheme without a key", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmps://live.example.net/app"), auth), paste);
        row("another port without a key", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmp://live.example.net:1936/app"), auth), paste);
        // The encoded character is a dot, so the host is a longer name that merely begins with the
        // stored one. It has to be compared in decoded form and found to be another host.
        row("a percent-encoded host that is another", "rtmp_custom", rtmp,
            fields(custom, QStringLiteral("rtmp://live.example.net%2Eevil.example/app"), auth),
            paste);

        // An SRT server whose address carries the stream id and passphrase.
        const QJsonObject srt{
            {"server", QStringLiteral("srt://srt.example.net:9000?streamid=live/cam&passphrase=")
                           .append(QStringLiteral("srt-pass-9911"))},
            {"key", customKey},
            {"use_auth", false}};
        // What a details request shows for this address: the names of the query fields stay, their
        // values become eight asterisks. A tablet that edits other fields sends this form back.
        const QString masked =
            QStringLiteral("srt://srt.example.net:9000?streamid=********&passphrase=********");
        // The asterisks are replaced by the stored values before the comparison, so the address
        // equals the stored one and nothing is saved. Taken literally, it would overwrite the
        // stream id and passphrase with asterisks.
        row("the masked SRT address sent back", "rtmp_custom", srt,
            fields(custom, masked, {{"useAuth", false}}), ok);
        row("the masked SRT address with a new key", "rtmp_custom", srt,
            fields(custom, masked, {{"useAuth", false}, {"key", QStringLiteral("k")}}), save,
            srt.value("server").toString());
        // A client may percent-encode the asterisks. They must be recognised as the mask after
        // decoding, and the saved server must be the stored address with its original spelling.
        row("the masked SRT address, percent-encoded", "rtmp_custom", srt,
            fields(custom,
                   QStringLiteral("srt://srt.example.net:9000?streamid=%2A%2A%2A%2A%2A%2A%2A%2A"
                                  "&passphrase=********"),
                   {{"useAuth", false}, {"key", QStringLiteral("k")}}),
            save, srt.value("server").toString());
        // Each query value is completed on its own: the masked stream id comes from the stored
        // address, and the new passphrase is taken as sent.
        row("a new passphrase, the stream id kept", "rtmp_custom", srt,
            fields(custom,
                   QStringLiteral("srt://srt.example.net:9000?streamid=********&passphrase=new-1"),
                   {{"useAuth", false}, {"key", QStringLiteral("k")}}),
            save, QStringLiteral("srt://srt.example.net:9000?streamid=live/cam&passphrase=new-1"));
        // The mask can be filled in only from an address on the same destination. Here the stored
        // stream id belongs to another host, so the address is refused as invalid even though a
        // key was supplied.
        row("the masked SRT address with another host", "rtmp_custom", srt,
            fields(custom,
                   QStringLiteral("srt://elsewhere.example:9000?streamid=********&passphrase=x"),
                   {{"useAuth", false}, {"key", QStringLiteral("k")}}),
            invalid);
        // The same host with port 9001 in place of 9000 is another destination, so the masked
        // passphrase cannot be completed.
        row("the masked SRT address with another port", "rtmp_custom", srt,
            fields(custom,
                   QStringLiteral("srt://srt.example.net:9001?streamid=live&passphrase=********"),
                   {{"useAuth", false}, {"key", QStringLiteral("k")}}),
            invalid);

        // WHIP with a bearer token; OBS builds without WHIP skip these.
        const QJsonObject whip{{"server", QStringLiteral("https://whip.example.net/live?token=t1")},
                               {"bearer_token", QStringLiteral("whip-token-1")}};
        const QString whipId = QStringLiteral("WHIP");
        // WHIP has a bearer token in place of a key. Requests still call it "key", while the
        // stored setting is "bearer_token", which is why the body chooses the name to compare by
        // service type.
        row("WHIP: the masked address sent back", "whip_custom", whip,
            fields(whipId, QStringLiteral("https://whip.example.net/live?token=********")), ok);
        row("WHIP: another path keeps the token", "whip_custom", whip,
            fields(whipId, QStringLiteral("https://whip.example.net/other")), save);
        row("WHIP: another host without a token", "whip_custom", whip,
            fields(whipId, QStringLiteral("https://other.example.net/live")), paste);
        row("WHIP: another host with a token", "whip_custom", whip,
            fields(whipId, QStringLiteral("https://other.example.net/live"),
                   {{"key", QStringLiteral("whip-token-2")}}),
            save);

        // A listed provider's servers all lead to the same service.
        row("a listed provider's other server keeps the key", "rtmp_common", youTubeSettings(),
            fields(youTube, QStringLiteral("rtmps://b.rtmps.youtube.com:443/live2?backup=1")), save,
            QStringLiteral("rtmps://b.rtmps.youtube.com:443/live2?backup=1"));
    }
    void aStoredSecretStaysWithItsDestination()
    {
        QFETCH(QString, type);
        QFETCH(QJsonObject, stored);
        QFETCH(QJsonObject, fields);
        QFETCH(QString, outcome);
        QFETCH(QString, saved);
        if (type == QLatin1String("whip_custom") &&
            !std::unique_ptr<obs_properties_t, void (*)(obs_properties_t *)>(
                obs_get_service_properties("whip_custom"), obs_properties_destroy))
            QSKIP("This OBS has no WHIP.");
        SetupStudio studio;
        // Replaces the live service before the save asks for the revision, so the revision belongs
        // to the row's stored settings. The current profile remains Studio.
        fake_frontend::setStreamingService(makeService(type.toUtf8().constData(), stored));
        const char *keyName = type == QLatin1String("whip_custom") ? "bearer_token" : "key";
        const QString storedKey = text(stored, keyName);
        const QJsonObject before = studio.streaming().operationRecord();

        const QJsonObject reply = studio.saveService(fields);
        if (outcome != QLatin1String("save")) {
            if (outcome == QLatin1String("ok"))
                QCOMPARE(reply, (QJsonObject{{"ok", true}}));
            else
                QCOMPARE(text(reply, "error"), outcome);
            QCOMPARE(studio.streaming().operationRecord(), before);
            // A refused or empty save must leave the live service untouched, so both values are
            // read back from OBS and not taken from the reply.
            QCOMPARE(serviceSetting("server"), text(stored, "server"));
            QCOMPARE(serviceSetting(keyName), storedKey);
            return;
        }
        QCOMPARE(text(reply.value(QStringLiteral("operation")).toObject(), "status"),
                 QStringLiteral("running"));
        // Rows without an expected server are done once the operation has started. Those with one
        // wait for OBS's fake settings window to apply the fields.
        if (saved.isEmpty())
            return;
        QCOMPARE(text(studio.finished(), "status"), QStringLiteral("complete"));
        QCOMPARE(serviceSetting("server"), saved);
        // The literal name "key" is enough here, because the WHIP rows give no saved server and
        // never get this far.
        QCOMPARE(serviceSetting("key"),
                 fields.contains(QStringLiteral("key")) ? text(fields, "key") : storedKey);
        // Authentication on and no password in the request means the stored one had to survive the
        // trip through OBS's settings window.
        if (fields.value(QStringLiteral("useAuth")).toBool() &&
            !fields.contains(QStringLiteral("password")))
            QCOMPARE(serviceSetting("password"), customPassword);
        if (studio.window->settingsWindow())
            delete studio.window->settingsWindow();
    }

    void saveServiceThroughOBSsSettingsWindow_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("situation"); // what OBS does, or what happens meanwhile
        QTest::addColumn<QString>("error");     // empty: the save completes
        QTest::addColumn<QString>("profile");   // the profile OBS ends in
        QTest::addColumn<QString>("server");    // the stored server afterwards

        const QString studio = QStringLiteral("Studio");
        const QString customServer = QStringLiteral("rtmp://live.example.net/app");
        const QString otherServer = QStringLiteral("rtmps://other.example.net/app");
        // Must be one of the servers OBS lists for this provider, since the operation looks for it
        // there. The row with an unlisted server shows what happens otherwise.
        const QString youTubeServer = QStringLiteral("rtmps://a.rtmps.youtube.com:443/live2");
        // "Tavlo · YouTube - RTMPS" exists already.
        const QString newYouTubeProfile = youTubeProfile + QStringLiteral(" 2");
        const QJsonObject custom{{"provider", QStringLiteral("Custom")},
                                 {"server", otherServer},
                                 {"key", QStringLiteral("custom-new-key-1")},
                                 {"useAuth", false}};
        const QJsonObject toYouTube{{"provider", youTube},
                                    {"server", youTubeServer},
                                    {"key", QStringLiteral("yt-new-key-2")}};
        const QString controls = QStringLiteral(
            "This OBS version changed its streaming controls. Update Tavlo, or use OBS to finish "
            "setup.");
        const auto row = [](const char *name, const QJsonObject &fields, const QString &situation,
                            const QString &error, const QString &profile, const QString &server) {
            QTest::newRow(name) << fields << situation << error << profile << server;
        };

        row("a new custom server and key", custom, "", "", studio, otherServer);
        row("OBS runs its window modally", custom, "modal", "", studio, otherServer);
        // The request brings no key and stays on the stored server, so the old key has to be kept.
        // The body checks for the stored key whenever a row has none of its own.
        row("authentication switched on",
            QJsonObject{{"provider", QStringLiteral("Custom")},
                        {"server", customServer},
                        {"useAuth", true},
                        {"username", QStringLiteral("crew")},
                        {"password", QStringLiteral("pw-new-3")}},
            "", "", studio, customServer);
        row("a new provider gets its own profile", toYouTube, "", "", newYouTubeProfile,
            youTubeServer);
        // This provider appears in OBS's short list only after the full list is requested, so the
        // save has to do that first. No profile of its name exists, hence no number at the end.
        row("a provider OBS lists only when asked to show all",
            QJsonObject{{"provider", QStringLiteral("Loola.tv")},
                        {"server", QStringLiteral("rtmp://rtmp-eu.loola.tv/push")},
                        {"key", QStringLiteral("loola-key-4")}},
            "", "", QStringLiteral("Tavlo · Loola.tv"), "rtmp://rtmp-eu.loola.tv/push");
        row("a message box over the window after Apply", custom, "warns", "", studio, otherServer);
        // The form of the request is fine, so it starts an operation and fails there. The profile
        // is still Studio and no copy is counted, which shows that the server is looked up before
        // a profile is made.
        row("a server the provider does not list",
            QJsonObject{{"provider", youTube},
                        {"server", QStringLiteral("rtmp://elsewhere.example/live")},
                        {"key", QStringLiteral("yt-new-key-5")}},
            "", QStringLiteral("Choose a server from the provider's available OBS servers."),
            studio, customServer);
        row("OBS refuses the profile copy", toYouTube, "refuses copy",
            QStringLiteral(
                "OBS could not create a separate provider profile. Your previous setup was kept."),
            studio, customServer);
        // The request is accepted and the open box is found by the operation, in contrast to a
        // profile switch, where an open dialog is refused in the reply.
        row("a message box already open", custom, "message box",
            QStringLiteral("Finish the open OBS dialog before changing providers."), studio,
            customServer);
        row("OBS has no settings slot", custom, "no slot",
            QStringLiteral("OBS changed its settings handler. Update Tavlo."), studio,
            customServer);
        // The window opens late and the stored key has changed by then. Filling in the page would
        // overwrite that edit, so the save must stop; the server in the live service is still the
        // original one.
        row("the setup changes before the window opens", custom, "setup changes",
            QStringLiteral("The OBS profile changed during setup. No stream settings were "
                           "applied."),
            studio, customServer);
        row("the profile is linked to an account", custom, "account",
            QStringLiteral("This OBS profile uses a connected account. Keep its account-managed "
                           "key, or use another OBS profile."),
            studio, customServer);
        row("Apply stays disabled", custom, "no apply",
            QStringLiteral("OBS did not accept the stream settings. Check its dialog."), studio,
            customServer);
        row("no provider selector", custom, "missing service", controls, studio, customServer);
        row("no custom server field", custom, "missing customServer", controls, studio,
            customServer);
        // The three rows with missing controls cover the provider list, a field of the stream page
        // and the buttons. The word after "missing " is the object name the fake window leaves
        // out.
        row("no button box", custom, "missing buttonBox", controls, studio, customServer);
    }
    void saveServiceThroughOBSsSettingsWindow()
    {
        QFETCH(QJsonObject, fields);
        QFETCH(QString, situation);
        QFETCH(QString, error);
        QFETCH(QString, profile);
        QFETCH(QString, server);
        SetupStudio studio(situation == QLatin1String("no slot") ? SetupStudio::Window::Bare
                                                                 : SetupStudio::Window::Plain);
        test::FakeSettingsBehaviour spare; // without OBS's slot nothing opens a window
        // With the bare window there is no fake main window to take settings from, so the flags
        // are set on a spare object that nothing reads. This keeps the assignments below free of
        // special cases.
        test::FakeSettingsBehaviour &obs = studio.window ? studio.window->settings : spare;
        obs.modal = situation == QLatin1String("modal");
        obs.warnsOnApply = situation == QLatin1String("warns");
        obs.accountConnected = situation == QLatin1String("account");
        obs.acceptsChanges = situation != QLatin1String("no apply");
        obs.appliesService = situation != QLatin1String("ignores");
        obs.opens = situation != QLatin1String("setup changes");
        // Cuts off "missing " with its space, eight characters, so "missing buttonBox" leaves
        // "buttonBox".
        if (situation.startsWith(QLatin1String("missing ")))
            obs.missingControl = situation.mid(8);
        fake_frontend::refuseProfileSwitches(situation == QLatin1String("refuses copy"));
        QMessageBox box(QMessageBox::Warning, QStringLiteral("OBS"), QStringLiteral("Really?"));
        if (situation == QLatin1String("message box"))
            box.show();
        // The start of the service or of the test may have saved already, so the success check
        // compares with this count and not with zero.
        const int savesBefore = fake_frontend::streamingServiceSaves();

        const QJsonObject started = studio.saveService(fields);
        QCOMPARE(text(started.value(QStringLiteral("operation")).toObject(), "status"),
                 QStringLiteral("running"));
        QCOMPARE(studio.section().value(QStringLiteral("busy")), QJsonValue(true));
        if (situation == QLatin1String("setup changes")) {
            // The key is changed on the computer while OBS is slow to show its window.
            settle();
            QJsonObject settings = customSettings();
            settings.insert(QStringLiteral("key"), QStringLiteral("typed-in-obs"));
            fake_frontend::setStreamingService(makeService("rtmp_custom", settings));
            obs.opens = true;
            studio.window->on_action_Settings_triggered();
        }

        const QJsonObject record = studio.finished();
        QCOMPARE(text(record, "status"),
                 error.isEmpty() ? QStringLiteral("complete") : QStringLiteral("failed"));
        QCOMPARE(text(record, "error"), error);
        QCOMPARE(text(studio.section(), "profile"), profile);
        QCOMPARE(studio.section().value(QStringLiteral("busy")), QJsonValue(false));
        // The expected profile alone tells whether a copy was due: Studio stays current when the
        // provider is the same or when the save failed before copying.
        const bool copied = profile != QLatin1String("Studio");
        QCOMPARE(fake_frontend::profileDuplicates(), copied ? 1 : 0);
        // The former profile's name is reported so that the user can find the old setup again.
        // Without a copy the field is absent, which reads as an empty string.
        QCOMPARE(text(record, "previousProfile"), copied ? QStringLiteral("Studio") : QString());
        if (!server.isEmpty())
            QCOMPARE(serviceSetting("server"), server);

        if (error.isEmpty()) {
            const QString provider = text(fields, "provider");
            QCOMPARE(text(studio.section(), "provider"), provider);
            QCOMPARE(serviceSetting("key"),
                     fields.contains(QStringLiteral("key")) ? text(fields, "key") : customKey);
            if (provider == QLatin1String("Custom")) {
                QCOMPARE(obs_data_get_bool(OBSDataAutoRelease(obs_service_get_settings(
                                               obs_frontend_get_streaming_service())),
                                           "use_auth"),
                         fields.value(QStringLiteral("useAuth")).toBool());
                // Rows without authentication send no user name, and the stored one must then be
                // gone from the live service too, since both sides of the comparison are empty.
                QCOMPARE(serviceSetting("username"), text(fields, "username"));
            }
            // Saved into the profile, where OBS keeps it.
            QVERIFY(fake_frontend::streamingServiceSaves() > savesBefore);
            // OBS's window is closed unless a message box of OBS's is showing over it.
            QTRY_COMPARE(studio.window->settingsWindow() != nullptr,
                         situation == QLatin1String("warns"));
        } else if (situation == QLatin1String("account") ||
                   situation == QLatin1String("no apply") ||
                   situation.startsWith(QLatin1String("missing"))) {
            // Left open with what was filled in, for the user to finish or cancel.
            QVERIFY(studio.window->settingsWindow());
            QVERIFY(studio.window->settingsWindow()->isVisible());
            // Zero applies proves that nothing was stored although fields may have been filled in.
            // The user decides what happens to them.
            QCOMPARE(studio.window->settingsWindow()->applies, 0);
        }
        // Looks at the file on disk and not at the live service, which now belongs to the new
        // profile. The old key in it shows that OBS did not write the new provider into Studio.
        if (copied) {
            // The old setup stays as it was in its own profile.
            QFile old(QDir(studio.profiles).filePath(QStringLiteral("Studio/service.json")));
            QVERIFY(old.open(QIODevice::ReadOnly));
            QVERIFY(old.readAll().contains(customKey.toUtf8()));
        }
        // The window is deleted before the fixture goes, in the rows that leave it open. When it
        // has closed, the pointer is null and there is nothing to do.
        if (studio.window && studio.window->settingsWindow())
            delete studio.window->settingsWindow();
    }

    // A save for a new provider that fails once its profile was made goes back: OBS's window is
    // closed unsaved, the old profile is current again and the new one is gone, so that neither
    // an OK of the user's nor a retry stores the new provider with the old key. A message box
    // of OBS's over its window is left to the user, and so is the profile.
    void aFailedSaveLeavesOBSAsItWas_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("rolledBack");
        // Added to the message only when the copy was taken back. Where a message box prevents
        // that, the text sends the user to the settings window instead, because the new profile is
        // still current.
        const QString kept = QStringLiteral(" Your previous setup was kept.");
        QTest::newRow("OBS does not take the provider")
            << "ignores" << QStringLiteral("OBS did not apply this provider.") + kept << true;
        QTest::newRow("Apply stays disabled")
            << "no apply" << QStringLiteral("OBS did not accept the stream settings.") + kept
            << true;
        QTest::newRow("Apply stays disabled in a modal window")
            << "modal no apply" << QStringLiteral("OBS did not accept the stream settings.") + kept
            << true;
        QTest::newRow("the window lacks the key field")
            << "missing key"
            << QStringLiteral("This OBS version changed its streaming controls. Update Tavlo, or "
                              "use OBS to finish setup.") +
                   kept
            << true;
        QTest::newRow("OBS never shows its window")
            << "never opens" << QStringLiteral("OBS could not open its stream settings.") + kept
            << true;
        // Two things happen together: OBS shows a message and does not store the provider. Closing
        // its window under the message is not possible for the plug-in to do on the user's behalf,
        // so this is the one row without a way back.
        QTest::newRow("a message box over the window")
            << "warns ignores"
            << QStringLiteral("OBS did not apply this provider. Check its settings window.")
            << false;
    }
    void aFailedSaveLeavesOBSAsItWas()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        QFETCH(bool, rolledBack);
        SetupStudio studio;
        test::FakeSettingsBehaviour &obs = studio.window->settings;
        // The situation text is searched for parts, so "modal no apply" sets both the modal window
        // and the disabled Apply button. A new row must avoid these words unless it wants their
        // effect.
        obs.modal = situation.contains(QLatin1String("modal"));
        obs.acceptsChanges = !situation.contains(QLatin1String("no apply"));
        obs.appliesService = !situation.contains(QLatin1String("ignores"));
        obs.warnsOnApply = situation.contains(QLatin1String("warns"));
        obs.opens = situation != QLatin1String("never opens");
        if (situation.startsWith(QLatin1String("missing ")))
            obs.missingControl = situation.mid(8);
        // Taken before the first attempt and compared after each one: names, order, providers and
        // the current mark must all be the same again.
        const QJsonArray profilesBefore =
            studio.run(setupRequest("catalog")).value(QStringLiteral("profiles")).toArray();
        const QString made = youTubeProfile + QStringLiteral(" 2");
        const QJsonObject fields{
            {"provider", youTube},
            {"server", QStringLiteral("rtmps://a.rtmps.youtube.com:443/live2")},
            {"key", QStringLiteral("yt-new-key-8")}};

        // A second, equal attempt must fail in the same way. It shows that the first left nothing
        // behind that would block or change a retry. The row without rollback runs once, as its
        // new profile and window remain.
        for (int attempt = 1; attempt <= (rolledBack ? 2 : 1); ++attempt) {
            studio.saveService(fields);
            // In the row where the window never opens, the failure comes only after the full
            // waiting time, so the limit is that time plus two seconds of margin.
            const QJsonObject record = studio.finished(Streaming::settingsWindowLimitMs + 2000);
            QCOMPARE(text(record, "status"), QStringLiteral("failed"));
            QCOMPARE(text(record, "error"), error);
            // One copy per attempt was really made. Without this check, a save that failed before
            // copying would look like a perfect rollback. The count of deletions below has to keep
            // pace with it.
            QCOMPARE(fake_frontend::profileDuplicates(), attempt);
            if (!rolledBack) {
                QCOMPARE(text(record, "previousProfile"), QStringLiteral("Studio"));
                QCOMPARE(text(studio.section(), "profile"), made);
                QVERIFY(studio.window->settingsWindow());
                QVERIFY(studio.window->settingsWindow()->isVisible());
                QCOMPARE(fake_frontend::profileDeletions(), 0);
                break;
            }
            QVERIFY(!record.contains(QStringLiteral("previousProfile")));
            // Back on the old profile with its own service; the copy is gone, folder and all.
            QCOMPARE(text(studio.section(), "profile"), QStringLiteral("Studio"));
            QCOMPARE(text(studio.section(), "provider"), QStringLiteral("Custom"));
            QCOMPARE(serviceSetting("server"), QStringLiteral("rtmp://live.example.net/app"));
            QCOMPARE(serviceSetting("key"), customKey);
            QCOMPARE(fake_frontend::profileDeletions(), attempt);
            QCOMPARE(studio.run(setupRequest("catalog")).value(QStringLiteral("profiles")),
                     QJsonValue(profilesBefore));
            // The folder name OBS would give the copy: blanks, the middle dot and the hyphen each
            // become an underscore. " · " and " - " thus give three each, and the blank before the
            // 2 gives one.
            QVERIFY(!QDir(studio.profiles).exists(QStringLiteral("Tavlo___YouTube___RTMPS_2")));
            // OBS's window was closed without its fields being applied.
            QTRY_VERIFY(!studio.window->settingsWindow());
        }
        if (studio.window->settingsWindow())
            delete studio.window->settingsWindow();
    }

    // OBS is slow or never shows its settings window: the save gives up after its deadline, and
    // until then a second tablet's change is refused and the running record kept.
    void aSaveWaitsForOBSsWindowThenGivesUp()
    {
        SetupStudio studio;
        studio.window->settings.opens = false;
        const QJsonObject fields{{"provider", QStringLiteral("Custom")},
                                 {"server", QStringLiteral("rtmp://other.example.net/app")},
                                 {"key", QStringLiteral("k-6")},
                                 {"useAuth", false}};
        const QJsonObject running = studio.saveService(fields).value("operation").toObject();
        settle();
        // The window was requested once in this time. The operation waits for it and does not keep
        // asking OBS to open another.
        QCOMPARE(studio.window->settingsRequests, 1);
        QCOMPARE(studio.operationRecordNow(), running);
        // The second save carries a current revision and valid fields, so the running operation is
        // the only reason left to refuse it. The same goes for the profile change below.
        QCOMPARE(studio.saveService(fields).value("error").toString(), alreadyRunning);
        QCOMPARE(studio.useProfile(QStringLiteral("Whip")).value("error").toString(),
                 alreadyRunning);
        QCOMPARE(studio.operationRecordNow(), running);

        const QJsonObject record = studio.finished(Streaming::settingsWindowLimitMs + 2000);
        // No sentence about the kept setup here: the provider stayed the same, no profile was
        // copied, and so there was nothing to take back.
        QCOMPARE(text(record, "error"), QStringLiteral("OBS could not open its stream settings."));
        QCOMPARE(serviceSetting("key"), customKey);
        // The timer died with its attempt.
        QCOMPARE(
            studio.streaming().findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly).size(),
            0);
    }

    // A key given to "saveService" goes only into OBS's key field: it is in no reply, state
    // document, event or log line, whether the save completes or fails.
    void aSavedKeyNeverLeavesOBS()
    {
        test::ObsTestEnvironment::clearLog();
        const QString newKey = QStringLiteral("sk_live_55aa-new-secret-key");
        const QString newPassword = QStringLiteral("pw-new-77bb-secret");
        SetupStudio studio;
        // The client joins the event stream and waits for the first state event before any secret
        // is sent, so everything published from then on is in its received bytes.
        test::TestClient events(4456);
        QVERIFY(events.waitConnected());
        events.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(events.waitForBytes("event: state\n"));

        studio.saveService({{"provider", QStringLiteral("Custom")},
                            {"server", QStringLiteral("rtmp://other.example.net/app")},
                            {"key", newKey},
                            {"useAuth", true},
                            {"username", QStringLiteral("ops")},
                            {"password", newPassword}});
        QCOMPARE(text(studio.finished(), "status"), QStringLiteral("complete"));
        QCOMPARE(serviceSetting("key"), newKey);
        // A provider change that fails in OBS's window, carrying the key.
        studio.saveService(
            {{"provider", youTube}, {"server", QStringLiteral("rtmp://nope/")}, {"key", newKey}});
        QCOMPARE(text(studio.finished(), "status"), QStringLiteral("failed"));
        // A window may be left from the failed save. When there is none the pointer is null, and
        // deleting null does nothing.
        delete studio.window->settingsWindow();
        // Reads back everything a tablet can ask for after the save: catalog, status and details.
        // run() keeps each reply for the search, and the wait that follows brings at least one
        // polled state into the event stream.
        studio.run(setupRequest("catalog"));
        studio.run(setupRequest("status"));
        studio.run(setupRequest("details", {{"provider", QStringLiteral("Custom")}}));
        test::spin(Streaming::pollIntervalMs + 100);

        const QByteArray said =
            whereSecretWasSaid(studio, events, QStringList{newKey, newPassword});
        QVERIFY2(said.isEmpty(), said.constData());
    }

    // A passphrase, stream id or login inside a custom address is saved into OBS but shown to
    // no one: details show the address masked, and no reply, state, event or log line holds it.
    void anAddressSecretNeverLeavesOBS()
    {
        test::ObsTestEnvironment::clearLog();
        const QString passphrase = QStringLiteral("srt-secret-4411-passphrase");
        const QString streamId = QStringLiteral("publish-cam-77");
        // Stream id and passphrase are both in the query, so the two are searched for separately.
        // A mask that covered the passphrase alone would still fail the test.
        const QString address = QStringLiteral("srt://srt.example.net:9000?streamid=") + streamId +
                                QStringLiteral("&passphrase=") + passphrase;
        SetupStudio studio;
        test::TestClient events(4456);
        QVERIFY(events.waitConnected());
        events.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(events.waitForBytes("event: state\n"));

        studio.saveService({{"provider", QStringLiteral("Custom")},
                            {"server", address},
                            {"key", QStringLiteral("srt-key")},
                            {"useAuth", false}});
        QCOMPARE(text(studio.finished(), "status"), QStringLiteral("complete"));
        // OBS must have the full address, since it could not connect with a masked one. Masking
        // belongs to what is shown and must not reach what is stored.
        QCOMPARE(serviceSetting("server"), address);
        const QJsonObject details =
            studio.run(setupRequest("details", {{"provider", QStringLiteral("Custom")}}));
        QCOMPARE(
            text(details, "server"),
            QStringLiteral("srt://srt.example.net:9000?streamid=********&passphrase=********"));
        // The masked address sent back changes nothing.
        QCOMPARE(studio.saveService({{"provider", QStringLiteral("Custom")},
                                     {"server", text(details, "server")},
                                     {"useAuth", false}}),
                 (QJsonObject{{"ok", true}}));
        studio.run(setupRequest("catalog"));
        studio.run(setupRequest("status"));
        test::spin(Streaming::pollIntervalMs + 100);

        const QByteArray said =
            whereSecretWasSaid(studio, events, QStringList{passphrase, streamId});
        QVERIFY2(said.isEmpty(), said.constData());
        if (studio.window->settingsWindow())
            delete studio.window->settingsWindow();
    }

    // A tablet's stream start is watched until OBS streams and, where OBS manages a YouTube
    // broadcast, until the broadcast is live: OBS's broadcast button is pressed for the tablet
    // when it reports "ready", and only then.
    void streamStartIsConfirmed_data()
    {
        QTest::addColumn<bool>("managed");
        // The first word is the button's state, and an optional second word adds a condition:
        // "ready disabled" is a ready broadcast whose button cannot be pressed. An empty text goes
        // with the rows that have no button.
        QTest::addColumn<QString>("broadcast"); // the button's state once OBS streams
        QTest::addColumn<int>("presses");
        QTest::addColumn<bool>("stillStarting");
        QTest::newRow("no broadcast management") << false << "" << 0 << false;
        QTest::newRow("a ready broadcast is started") << true << "ready" << 1 << false;
        QTest::newRow("a broadcast that went live by itself") << true << "active" << 0 << false;
        // Not ready and not live yet, so the start is neither confirmed nor given up: no press,
        // and "starting" stays true while the plug-in keeps watching.
        QTest::newRow("a broadcast still getting ready") << true << "testing" << 0 << true;
        QTest::newRow("a ready broadcast whose button is disabled")
            << true << "ready disabled" << 0 << true;
        QTest::newRow("a ready broadcast under a message box")
            << true << "ready message" << 0 << true;
    }
    void streamStartIsConfirmed()
    {
        QFETCH(bool, managed);
        QFETCH(QString, broadcast);
        QFETCH(int, presses);
        QFETCH(bool, stillStarting);
        SetupStudio studio(managed ? SetupStudio::Window::Broadcast : SetupStudio::Window::Plain);
        int pressed = 0;
        QPushButton *button = managed ? addBroadcastButton(studio, &pressed) : nullptr;

        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", true}}),
                 QString());
        QVERIFY(studio.service->obs().streaming());
        // OBS takes its time to report the stream.
        test::spin(Streaming::pollIntervalMs + 100);
        // The start request went out, but the frontend does not report an active stream yet. These
        // are two separate fakes, which lets the test hold the setup in this stage.
        QCOMPARE(studio.section().value(QStringLiteral("starting")), QJsonValue(true));
        QCOMPARE(studio.section().value(QStringLiteral("canChangeDestination")), QJsonValue(false));

        QMessageBox box(QMessageBox::Warning, QStringLiteral("OBS"), QStringLiteral("Note"));
        if (button) {
            // Takes the part before the first blank, so "ready message" sets the state "ready". It
            // is set before the stream becomes active, so the next poll sees both together.
            button->setProperty("broadcastState", broadcast.section(QLatin1Char(' '), 0, 0));
            button->setEnabled(!broadcast.endsWith(QLatin1String("disabled")));
            if (broadcast.endsWith(QLatin1String("message")))
                box.show();
        }
        fake_frontend::setOutputActive(fake_frontend::Output::Stream, true);
        test::spin(Streaming::pollIntervalMs + 100);
        // The press count is exact, so a button pressed again by a later poll would fail just like
        // one that was never pressed.
        QCOMPARE(pressed, presses);
        QCOMPARE(studio.section().value(QStringLiteral("starting")), QJsonValue(stillStarting));
        QCOMPARE(text(studio.section(), "error"), QString());
        fake_frontend::setOutputActive(fake_frontend::Output::Stream, false);
    }

    void streamStartRefusals_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        const QString finish = QStringLiteral("Finish streaming setup before starting.");
        QTest::newRow("no broadcast prepared")
            << "not prepared"
            << QStringLiteral("Prepare a YouTube broadcast first. Hold the Streaming panel to "
                              "open setup.");
        QTest::newRow("OBS's settings window open") << "settings" << finish;
        QTest::newRow("the broadcast dialog open") << "broadcast dialog" << finish;
    }
    // These refusals come before OBS is asked for anything: no StartStream request goes out and no
    // start is being watched afterwards.
    void streamStartRefusals()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        SetupStudio studio(SetupStudio::Window::Broadcast);
        int pressed = 0;
        QPushButton *button = addBroadcastButton(studio, &pressed);
        std::unique_ptr<QDialog> dialog;
        // The button is still shown and the provider is still YouTube, so broadcasts are managed;
        // only the mark of a prepared broadcast is gone.
        if (situation == QLatin1String("not prepared"))
            button->setProperty("class", QStringLiteral("state-idle"));
        else if (situation == QLatin1String("settings"))
            dialog = std::make_unique<OBSBasicSettings>(studio.window.get());
        else
            dialog = std::make_unique<OBSYoutubeActions>(studio.window.get());
        if (dialog)
            dialog->show();

        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", true}}), error);
        QCOMPARE(studio.service->obs().requestCount(QStringLiteral("StartStream")), 0);
        QCOMPARE(studio.section().value(QStringLiteral("starting")), QJsonValue(false));
    }

    // A start that cannot be confirmed is reported, not undone; a stop request clears the report.
    // A second start while one is watched is refused.
    void aStartOverTakenByAProfileChangeIsReported()
    {
        SetupStudio studio;
        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", true}}),
                 QString());
        QString second;
        // Calls the check made before a stream start directly, because its refusal is an
        // exception. If nothing is thrown, the text stays empty and the comparison after it fails.
        try {
            studio.streaming().beforeStreamStart();
        } catch (const std::exception &error) {
            second = failureMessage(error);
        }
        QCOMPARE(second,
                 QStringLiteral("OBS is already starting this stream. Wait for it to finish."));

        // The profile changes at the computer while the start is being watched, so the stream can
        // no longer be confirmed for the setup it was started with. The report must then end the
        // "starting" state.
        fake_frontend::setProfile(QStringLiteral("Whip"));
        QTRY_COMPARE(text(studio.section(), "error"),
                     QStringLiteral("Streaming did not finish starting. Check OBS, then try "
                                    "again."));
        QCOMPARE(studio.section().value(QStringLiteral("starting")), QJsonValue(false));
        QVERIFY(studio.service->obs().streaming()); // never stopped by the plug-in

        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", false}}),
                 QString());
        // The stop clears the message, so the next look at the section shows no error from a start
        // that is over. It is retried because the published section can follow a little later.
        QTRY_COMPARE(text(studio.section(), "error"), QString());
    }

    // The press is made on a later turn; a stop in between makes it harmless.
    void aStopCancelsAPostedPress()
    {
        SetupStudio studio(SetupStudio::Window::Broadcast);
        int pressed = 0;
        QPushButton *button = addBroadcastButton(studio, &pressed);
        QCOMPARE(studio.failure({{"action", QStringLiteral("stream")}, {"enabled", true}}),
                 QString());
        button->setProperty("broadcastState", QStringLiteral("ready"));
        fake_frontend::setOutputActive(fake_frontend::Output::Stream, true);
        // refresh() looks at OBS right away and only queues the click. The stop is reported before
        // the event loop runs again, so the queued click is still waiting when it is cancelled.
        studio.streaming().refresh(); // posts the press
        studio.streaming().afterStreamStop();
        settle();
        // The event loop has run by now, so a count of zero means the queued click decided against
        // pressing and was not simply late.
        QCOMPARE(pressed, 0);
        fake_frontend::setOutputActive(fake_frontend::Output::Stream, false);
    }

    // Keys and passwords stay inside OBS: not in any reply, state document, event or log line,
    // whatever the tablet asks.
    void secretsNeverLeaveOBS()
    {
        test::ObsTestEnvironment::clearLog();
        SetupStudio studio;
        test::TestClient events(4456);
        QVERIFY(events.waitConnected());
        events.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(events.waitForBytes("event: state\n"));

        const QJsonObject catalog = studio.run(setupRequest("catalog"));
        // Goes through the providers from the catalog itself, so a provider that a newer OBS adds
        // is covered without a change here.
        for (const QJsonValue &provider : catalog.value(QStringLiteral("providers")).toArray()) {
            const QString id = text(provider.toObject(), "id");
            if (id != QLatin1String("Twitch")) // its server list is fetched from the network
                studio.run(setupRequest("details", {{"provider", id}}));
        }
        studio.run(setupRequest("status"));
        // Saving with the stored secrets (nothing changes) and with refused ones.
        const QJsonObject save{{"revision", studio.revision()},
                               {"provider", QStringLiteral("Custom")},
                               {"server", QStringLiteral("rtmp://live.example.net/app")},
                               {"useAuth", true},
                               {"username", QStringLiteral("ops")}};
        // With the stored key and password spelled out, the request still equals the stored setup.
        // The answer must be a plain "ok" that does not repeat what was sent.
        QJsonObject same = save;
        same.insert(QStringLiteral("key"), customKey);
        same.insert(QStringLiteral("password"), customPassword);
        QCOMPARE(studio.run(setupRequest("saveService", same)), (QJsonObject{{"ok", true}}));
        QJsonObject refused = same;
        // A secret in the wrong field: the refused value must not be quoted in the error message.
        // The requests below do the same with a password inside the address, an over-long key and
        // a key sent as the provider's name.
        refused.insert(QStringLiteral("server"), customKey);
        studio.run(setupRequest("saveService", refused));
        refused.insert(QStringLiteral("server"), QStringLiteral("rtmp://x/") + customPassword);
        refused.insert(QStringLiteral("key"), customKey + QString(8192, 'k'));
        studio.run(setupRequest("saveService", refused));
        studio.run(setupRequest("saveService", {{"provider", customKey}}));
        // Makes the profile with the YouTube key current, so the third secret is in the live
        // service as well when details, state and events are produced.
        studio.useProfile(youTubeProfile);
        settle();
        studio.run(setupRequest("details", {{"provider", youTube}}));
        studio.useProfile(QStringLiteral("Nope"));
        test::spin(Streaming::pollIntervalMs + 100);

        // Guards the search itself. If the catalog came back empty, the loop would send nothing
        // and the test would pass without having looked at much.
        QVERIFY(studio.replies.size() > 20);
        const QByteArray said = whereSecretWasSaid(studio, events, secrets);
        QVERIFY2(said.isEmpty(), said.constData());
    }
};

TAVLO_TEST_MAIN(StreamingSetupTest)
#include "test_streaming_setup.moc"
