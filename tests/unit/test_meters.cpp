// Volume meters with real libobs audio: test inputs push a sine of known level (or silence) and
// the levels reach a tablet's event stream ten times a second, with the program mix.
#include "core/bridge.h"
#include "core/meter.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_client.h"
#include "tests/support/tone_source.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <obs.h>

#include <cmath>
#include <memory>

using namespace tavlo;

namespace {

// Sources held by a test go out of scope before cleanup() runs, so the bridge still exists when
// its metered sources are removed.
struct SourceRelease {
    void operator()(obs_source_t *source) const
    {
        // Removal marks the source as removed and signals that to other holders; it has to precede
        // the release, after which this pointer may be dead.
        obs_source_remove(source);
        obs_source_release(source);
    }
};
using Source = std::unique_ptr<obs_source_t, SourceRelease>;

// Builds the input list in the shape syncMeters() takes. Volume and mute are the same for every
// entry, so the tests differ by name alone.
QJsonArray audioInputs(const QStringList &names)
{
    QJsonArray inputs;
    for (const QString &name : names)
        inputs.append(QJsonObject{{QStringLiteral("name"), name},
                                  {QStringLiteral("volumeDb"), 0},
                                  {QStringLiteral("muted"), false}});
    return inputs;
}

// The "meters" events received so far on an event stream.
QList<QJsonArray> meterEvents(const QByteArray &stream)
{
    QList<QJsonArray> events;
    // The marker spans the event line and the start of its data line, so the data of another event
    // type, such as state, is not taken for meters.
    const QByteArray marker = "event: meters\ndata: ";
    int at = 0;
    while ((at = stream.indexOf(marker, at)) >= 0) {
        at += marker.size();
        // Without a newline the last event has only partly arrived and is left out. No position is
        // kept between calls, so a later call parses the stream from its start and finds that
        // event whole.
        const int end = stream.indexOf('\n', at);
        if (end < 0)
            break;
        events.append(QJsonDocument::fromJson(stream.mid(at, end - at))
                          .object()
                          .value(QStringLiteral("inputs"))
                          .toArray());
        // The search goes on from the newline behind the payload, so the payload itself is not
        // scanned for markers.
        at = end;
    }
    return events;
}

// Returns an empty object for an absent name. Its "inputLevelsMul" is then undefined, which
// differs from the empty array of an input that is present without channels.
QJsonObject element(const QJsonArray &inputs, const QString &name)
{
    for (const QJsonValue &input : inputs) {
        if (input.toObject().value(QStringLiteral("inputName")).toString() == name)
            return input.toObject();
    }
    return {};
}

} // namespace

class MetersTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<test::TestClient> stream;

    // Counts the complete events first and waits for one more, so the result normally arrived
    // after the call. On a timeout it falls back to the last older event, or to an empty array if
    // there was none.
    QJsonArray latestMeters(int timeoutMs = 2000)
    {
        const int before = int(meterEvents(stream->received()).size());
        stream->waitFor([&] { return meterEvents(stream->received()).size() > before; }, timeoutMs);
        const QList<QJsonArray> events = meterEvents(stream->received());
        return events.isEmpty() ? QJsonArray() : events.last();
    }

private Q_SLOTS:
    void initTestCase() { test::registerToneSource(); }

    void init()
    {
        bridge = std::make_unique<Bridge>(nullptr);
        bridge->start();
        stream = std::make_unique<test::TestClient>(4456);
        QVERIFY(stream->waitConnected());
        stream->send("GET /events HTTP/1.1\r\n\r\n");
        // The first state event shows that the subscription is in place, so a test body starts
        // with a stream that already receives events.
        QVERIFY(stream->waitForBytes("event: state\n"));
    }
    void cleanup()
    {
        // The client goes first, so it disconnects while the service is still there.
        stream.reset();
        bridge.reset();
    }

    // A level is 10^(dB/20): -6 gives 0.501187 and -20 gives 0.1. Minus infinity and NaN must both
    // come out as 0.
    void levelsFromPeaks_data()
    {
        QTest::addColumn<float>("peak");
        QTest::addColumn<double>("level");
        QTest::newRow("full scale") << 0.0f << 1.0;
        QTest::newRow("-6 dBFS") << -6.0f << 0.501187;
        QTest::newRow("-20 dBFS") << -20.0f << 0.1;
        QTest::newRow("silence") << -INFINITY << 0.0;
        QTest::newRow("not a number") << NAN << 0.0;
    }
    void levelsFromPeaks()
    {
        QFETCH(float, peak);
        QFETCH(double, level);
        // Only the left peak varies. The right stays at 0 dB, so its three values must be 1 in
        // every row, whatever the left one is.
        const QJsonArray levels = Meter::levelsFromPeaks(peak, 0.0f);
        QCOMPARE(levels.size(), 2);
        const QJsonArray left = levels.at(0).toArray();
        QCOMPARE(left.size(), 3);
        for (const QJsonValue &value : left)
            QVERIFY2(std::fabs(value.toDouble() - level) < 1e-4,
                     qPrintable(QString::number(value.toDouble())));
        QCOMPARE(levels.at(1).toArray(), (QJsonArray{1.0, 1.0, 1.0}));
    }

    void knownLevelsReachTheTablet()
    {
        // An amplitude of 0.501187 is the -6 dBFS of the table above, here sent through real
        // audio.
        Source tone(test::createToneSource(QStringLiteral("Tone"), 0.501187));
        Source silence(test::createToneSource(QStringLiteral("Silence"), 0.0));
        // With false as the last argument the source exists but pushes no audio, so it gets a
        // meter that is not called.
        Source quiet(test::createToneSource(QStringLiteral("Quiet"), 0.5, false));
        Source leftOnly(test::createStereoToneSource(QStringLiteral("Left"), 0.501187, 0.0));
        bridge->syncMeters(audioInputs({"Tone", "Silence", "Quiet", "Left"}));
        // The names come back sorted, not in the order Tone, Silence, Quiet, Left in which they
        // were handed in.
        QCOMPARE(bridge->meteredInputs(), (QStringList{"Left", "Quiet", "Silence", "Tone"}));

        test::spin(400); // let the tone sources push a few blocks
        const QJsonArray inputs = latestMeters();
        QStringList names;
        for (const QJsonValue &input : inputs)
            names.append(input.toObject().value(QStringLiteral("inputName")).toString());
        // The event has one entry more than meteredInputs() lists: the program mix, under its
        // reserved name.
        QCOMPARE(names, (QStringList{"Left", "Quiet", "Silence", "Tone", "__tavlo_program"}));

        // Each channel is its own: a tone on the left only reads silence on the right.
        const QJsonArray leftLevels = element(inputs, "Left").value("inputLevelsMul").toArray();
        QCOMPARE(leftLevels.size(), 2);
        const double leftLevel = leftLevels.at(0).toArray().at(0).toDouble();
        // The measured level may be off by up to 0.01, so about 0.491 to 0.511 passes. The silent
        // channel below is compared exactly.
        QVERIFY2(std::fabs(leftLevel - 0.501) < 0.01, qPrintable(QString::number(leftLevel)));
        QCOMPARE(leftLevels.at(1), QJsonValue(QJsonArray{0, 0, 0}));

        const QJsonArray toneLevels = element(inputs, "Tone").value("inputLevelsMul").toArray();
        QCOMPARE(toneLevels.size(), 2);
        for (const QJsonValue &channel : toneLevels) {
            QCOMPARE(channel.toArray().size(), 3);
            const double level = channel.toArray().at(0).toDouble();
            QVERIFY2(std::fabs(level - 0.501) < 0.01, qPrintable(QString::number(level)));
        }
        // Silence that was measured gives two channels of zeros, unlike the empty array of an
        // input without audio.
        QCOMPARE(element(inputs, "Silence").value("inputLevelsMul"),
                 QJsonValue(QJsonArray{QJsonArray{0, 0, 0}, QJsonArray{0, 0, 0}}));
        // A meter that has not been called yet reports no channels at all.
        QCOMPARE(element(inputs, "Quiet").value("inputLevelsMul"), QJsonValue(QJsonArray()));
    }

    void tenEventsASecond()
    {
        const int before = int(meterEvents(stream->received()).size());
        test::spin(2000);
        const int count = int(meterEvents(stream->received()).size()) - before;
        // Ten a second for two seconds makes 20; 17 to 22 leaves room for timer jitter. The lower
        // bound also guarantees that the list is not empty when its last event is read below.
        QVERIFY2(count >= 17 && count <= 22, qPrintable(QString::number(count)));
        // No audio inputs: the program mix alone.
        const QJsonArray inputs = meterEvents(stream->received()).last();
        QCOMPARE(inputs.size(), 1);
        QCOMPARE(inputs.at(0).toObject().value("inputName").toString(),
                 QStringLiteral("__tavlo_program"));
        QCOMPARE(inputs.at(0).toObject().value("inputLevelsMul").toArray().size(), 2);
    }

    // The first code units are 0x4D, 0x67, 0xC4 and 0xD83C. An alphabetical order that ignores
    // case would instead put "Ähnlich" first and "game" before "Mic".
    void namesAreOrderedByUtf16CodeUnits()
    {
        Source game(test::createToneSource(QStringLiteral("game"), 0.1));
        Source mic(test::createToneSource(QStringLiteral("Mic"), 0.1));
        Source umlaut(test::createToneSource(QStringLiteral("Ähnlich"), 0.1));
        Source emoji(test::createToneSource(QStringLiteral("🎤 Vocal"), 0.1));
        bridge->syncMeters(audioInputs({"game", "🎤 Vocal", "Mic", "Ähnlich"}));
        // 'M' < 'g' < 'Ä' (U+00C4) < the surrogate pair of U+1F3A4.
        QCOMPARE(bridge->meteredInputs(),
                 (QStringList{"Mic", "game", "Ähnlich", QStringLiteral("🎤 Vocal")}));
    }

    void metersFollowTheInputList()
    {
        Source first(test::createToneSource(QStringLiteral("First"), 0.2));
        bridge->syncMeters(audioInputs({"First", "Later"}));
        QCOMPARE(bridge->meteredInputs(), QStringList{"First"}); // no source "Later" yet

        Source later(test::createToneSource(QStringLiteral("Later"), 0.2));
        // The same list as before now yields a second meter, because each sync looks again for
        // sources that were absent earlier.
        bridge->syncMeters(audioInputs({"First", "Later"}));
        QCOMPARE(bridge->meteredInputs(), (QStringList{"First", "Later"}));

        // The source "First" still exists in libobs; leaving the list is enough to lose its meter.
        bridge->syncMeters(audioInputs({"Later"}));
        QCOMPARE(bridge->meteredInputs(), QStringList{"Later"});
        // Lets events sent before the sync pass, so that the one examined next was made from the
        // new list.
        test::spin(300);
        QVERIFY(element(latestMeters(), "First").isEmpty());

        // A scene-collection switch drops every meter at once.
        bridge->handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        QCOMPARE(bridge->meteredInputs(), QStringList());
    }

    // The one-sided rows would expose swapped or blended channels, which equal levels on both
    // sides cannot.
    void programMixIsMeasured_data()
    {
        QTest::addColumn<double>("left");
        QTest::addColumn<double>("right");
        QTest::newRow("both channels") << 0.25 << 0.25;
        QTest::newRow("left only") << 0.25 << 0.0;
        QTest::newRow("right only") << 0.0 << 0.25;
    }
    void programMixIsMeasured()
    {
        QFETCH(double, left);
        QFETCH(double, right);
        QVERIFY(test::ObsTestEnvironment::startVideo());
        Source tone(test::createStereoToneSource(QStringLiteral("On Air"), left, right));
        // Output channel 0 carries the program, so the tone becomes part of the mix. It is not
        // passed to syncMeters() and has no input meter of its own.
        obs_set_output_source(0, tone.get());
        // Each channel within a little of its own tone (the mix adds nothing to a silent one).
        const auto near = [](const QJsonArray &channel, double expected) {
            // The window is wider below than above: 0.25 accepts 0.20 to 0.26, while an expected 0
            // accepts at most 0.01.
            const double level = channel.at(0).toDouble();
            return level >= expected - 0.05 && level <= expected + 0.01;
        };
        QJsonArray program;
        const bool heard = stream->waitFor(
            [&] {
                const QList<QJsonArray> events = meterEvents(stream->received());
                if (events.isEmpty())
                    return false;
                // Kept outside the lambda so that, after a timeout, the failure message shows the
                // last levels seen.
                program =
                    element(events.last(), "__tavlo_program").value("inputLevelsMul").toArray();
                return program.size() == 2 && near(program.at(0).toArray(), left) &&
                       near(program.at(1).toArray(), right);
            },
            3000);
        // Cleared before the check, since a failing QVERIFY2 returns at once and would leave the
        // tone on the program output for the next test.
        obs_set_output_source(0, nullptr);
        QVERIFY2(heard, QJsonDocument(program).toJson(QJsonDocument::Compact).constData());
    }

    void stoppingDetachesEveryMeter()
    {
        Source tone(test::createToneSource(QStringLiteral("Busy"), 0.5));
        bridge->syncMeters(audioInputs({"Busy"}));
        test::spin(200);
        bridge->stop(); // the tone keeps pushing audio while its meter goes
        QCOMPARE(bridge->meteredInputs(), QStringList());
        // The tone is still alive and pushing here, which gives a callback left attached time to
        // show itself before the same bridge is started again.
        test::spin(100);
        bridge->start();
        QVERIFY(bridge->isRunning());
    }
};

TAVLO_TEST_MAIN(MetersTest)
#include "test_meters.moc"
