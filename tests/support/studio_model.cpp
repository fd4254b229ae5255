/*
 * Sets up a known studio in the fake obs-websocket and runs a real Bridge against it. A
 * ServiceFixture writes the settings file, fills the fake, then starts the service; a test sends
 * commands through run() or failure() and checks the outcome in the replies, the state or the file
 * on disk. The fake outlives each fixture, so it is reset both before the studio is built and
 * after the service is gone.
 */
#include "tests/support/studio_model.h"

#include "core/obs_websocket.h"
#include "ndi/off_air_monitor.h"
#include "tests/support/obs_test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <exception>

namespace tavlo::test {

namespace {

// Both the constructor's write and settingsOnDisk() go through this path, so a test reads back the
// very file the fixture seeded. It lies in the environment's temporary directory, which exists
// only once ObsTestEnvironment has been constructed.
QString settingsFilePath()
{
    return QDir(ObsTestEnvironment::moduleConfigDirectory())
        .filePath(QStringLiteral("settings.json"));
}

} // namespace

void buildStudio(fake_obs::FakeObsWebSocket &obs)
{
    using fake_obs::Input;
    // Tests find these entries by name, and the scene items below repeat the names, so a rename
    // has to be made in both places. Mic and Desktop are placed in no scene at all.
    obs.addInput({QStringLiteral("Cam A"), QStringLiteral("v4l2_input"), {}, false, 0, false, {}});
    obs.addInput({QStringLiteral("Cam B"), QStringLiteral("v4l2_input"), {}, false, 0, false, {}});
    obs.addInput({QStringLiteral("Slides"),
                  QStringLiteral("image_source"),
                  {{QStringLiteral("file"), QStringLiteral("/slides/1.png")}},
                  false,
                  0,
                  false,
                  {}});
    obs.addInput({QStringLiteral("Music"),
                  QStringLiteral("ffmpeg_source"),
                  {{QStringLiteral("local_file"), QStringLiteral("/music.wav")}},
                  true,
                  -6.0,
                  false,
                  {}});
    obs.addInput(
        {QStringLiteral("Mic"), QStringLiteral("pulse_input_capture"), {}, true, 0.0, true, {}});
    obs.addInput({QStringLiteral("Desktop"),
                  QStringLiteral("wasapi_output_capture"),
                  {},
                  true,
                  -3.5,
                  false,
                  {}});
    obs.addInput({QStringLiteral("NDI Cam"),
                  QStringLiteral("ndi_source"),
                  {{QStringLiteral("ndi_source_name"), QStringLiteral("STUDIO (Cam 1)")}},
                  false,
                  0,
                  false,
                  {}});
    obs.addInput(
        {QStringLiteral("Hidden"), QStringLiteral("color_source_v3"), {}, false, 0, false, {}});

    // All scenes are added before the first item, because some hold each other: Main holds Inset,
    // and the two loop scenes hold one another.
    for (const char *scene :
         {"Main", "Cam A Only", "Slides Wide", "Slides Tight", "Inset", "Loop A", "Loop B"})
        obs.addScene(QString::fromUtf8(scene));
    obs.addGroup(QStringLiteral("Talent"));
    obs.addSceneItem(QStringLiteral("Talent"), QStringLiteral("Cam B"));
    obs.addSceneItem(QStringLiteral("Talent"), QStringLiteral("Hidden"), false);

    // Main reaches some inputs only through another container: Cam B through the group Talent, and
    // NDI Cam through the scene Inset. Code that looks only at Main's direct items finds neither.
    obs.addSceneItem(QStringLiteral("Main"), QStringLiteral("Cam A"));
    obs.addSceneItem(QStringLiteral("Main"), QStringLiteral("Slides"));
    obs.addSceneItem(QStringLiteral("Main"), QStringLiteral("Music"));
    obs.addSceneItem(QStringLiteral("Main"), QStringLiteral("Talent"));
    obs.addSceneItem(QStringLiteral("Main"), QStringLiteral("Inset"));
    obs.addSceneItem(QStringLiteral("Cam A Only"), QStringLiteral("Cam A"));
    // Slides is the only item in both of these scenes, so the input alone does not tell which of
    // them is meant.
    obs.addSceneItem(QStringLiteral("Slides Wide"), QStringLiteral("Slides"));
    obs.addSceneItem(QStringLiteral("Slides Tight"), QStringLiteral("Slides"));
    obs.addSceneItem(QStringLiteral("Inset"), QStringLiteral("NDI Cam"));
    obs.addSceneItem(QStringLiteral("Inset"), QStringLiteral("Hidden"), false);
    // A deliberate cycle: Loop A holds Loop B, which holds Loop A again. A walk from either one
    // ends only if it remembers the scenes it has visited; a complete walk from Loop A finds Cam A
    // and Slides.
    obs.addSceneItem(QStringLiteral("Loop A"), QStringLiteral("Cam A"));
    obs.addSceneItem(QStringLiteral("Loop A"), QStringLiteral("Loop B"));
    obs.addSceneItem(QStringLiteral("Loop B"), QStringLiteral("Slides"));
    obs.addSceneItem(QStringLiteral("Loop B"), QStringLiteral("Loop A"));

    obs.setTransitions({{QStringLiteral("Fade"), QStringLiteral("fade_transition")},
                        {QStringLiteral("Cut"), QStringLiteral("cut_transition")},
                        {QStringLiteral("Swipe"), QStringLiteral("swipe_transition")}},
                       QStringLiteral("Fade"));
    obs.setProgramScene(QStringLiteral("Main"));
    obs.setStudioMode(false);
}

ServiceFixture::ServiceFixture(const QJsonObject &settings)
{
    const QString settingsPath = settingsFilePath();
    // QFile creates the file but not its parent directories, so the directory is made first.
    QDir().mkpath(QFileInfo(settingsPath).absolutePath());
    QFile file(settingsPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(settings).toJson());
    file.close();

    // The order matters: the fake is installed and emptied before buildStudio adds to it, and the
    // studio is complete before the service starts. Clearing the requests last leaves a test with
    // those made after start-up.
    fake_obs::FakeObsWebSocket &fake = obs();
    fake.install();
    fake.reset();
    forgetObsWebSocketHandler();
    buildStudio(fake);
    service = std::make_unique<Bridge>(nullptr);
    service->start();
    fake.clearRequests();
}

ServiceFixture::~ServiceFixture()
{
    // Destroyed here by hand: as a member it would otherwise go after this body, when the fake has
    // already been reset.
    service.reset();
    // As the module's unload does: the renderer direct routing switched on goes with the service.
    disableOffAirMonitor();
    obs().reset();
}

QJsonObject ServiceFixture::run(const QJsonObject &command)
{
    // A thrown std::exception becomes a reply, so a test can examine failures as data. For
    // example, an exception whose what() is "no scene" gives {"error": "no scene"}, and failure()
    // then returns "no scene".
    try {
        return service->command(command);
    } catch (const std::exception &error) {
        return {{QStringLiteral("error"), QString::fromUtf8(error.what())}};
    }
}

QString ServiceFixture::failure(const QJsonObject &command)
{
    // Success gives a null string. An "error" field that the service itself put in its reply
    // counts as a failure just like a thrown one.
    const QJsonObject reply = run(command);
    return reply.contains(QStringLiteral("error")) ? reply.value(QStringLiteral("error")).toString()
                                                   : QString();
}

QJsonObject ServiceFixture::settingsOnDisk() const
{
    // Read afresh on every call, so it shows what has been saved by now. A missing file, invalid
    // JSON and a saved {} all give the same empty object.
    QFile file(settingsFilePath());
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

QJsonObject ServiceFixture::source(const QString &name) const
{
    // Names are compared exactly, case included, and the first match wins. An empty object means
    // that the state lists no such source.
    for (const QJsonValue &entry : state().value(QStringLiteral("sources")).toArray()) {
        if (entry.toObject().value(QStringLiteral("name")).toString() == name)
            return entry.toObject();
    }
    return {};
}

} // namespace tavlo::test
