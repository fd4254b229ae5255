// What following OBS's changes costs: 100 inputs and 50 scenes in real libobs, followed as every
// rebuild does (every 3 s; a scene's items change nothing here: three signals per scene). Prints
// the cost of one follow with nothing changed (the whole cost at rest, since no signal fires then)
// as a share of one core, and the cost of one change notification on the thread that makes the
// change and on the UI thread.
#include "core/change_signals.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_client.h"
#include "tests/support/tone_source.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <obs.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int inputCount = 100;
constexpr int sceneCount = 50;
constexpr int follows = 2000;
constexpr int changes = 20000;
constexpr double rebuildIntervalMs = 3000.0;

double microseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

} // namespace

int main(int argc, char **argv)
{
    tavlo::test::ObsTestEnvironment environment(argc, argv);
    tavlo::test::registerToneSource();
    {
        std::vector<OBSSourceAutoRelease> inputs;
        std::vector<OBSSceneAutoRelease> scenes;
        QStringList inputNames;
        QStringList sceneNames;
        for (int i = 0; i < inputCount; ++i) {
            const QString name = QStringLiteral("Input %1").arg(i, 3, 10, QLatin1Char('0'));
            inputs.emplace_back(tavlo::test::createToneSource(name, 0.1, false));
            inputNames.append(name);
        }
        for (int s = 0; s < sceneCount; ++s) {
            const QString name = QStringLiteral("Scene %1").arg(s, 2, 10, QLatin1Char('0'));
            scenes.emplace_back(obs_scene_create(name.toUtf8().constData()));
            sceneNames.append(name);
        }

        int notified = 0;
        tavlo::ChangeSignals signals(QCoreApplication::instance(), [&notified] { ++notified; });
        signals.watchSourceList();
        auto start = std::chrono::steady_clock::now();
        signals.follow(inputNames, sceneNames);
        const double firstFollow = microseconds(std::chrono::steady_clock::now() - start);

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < follows; ++i)
            signals.follow(inputNames, sceneNames);
        const double perFollow = microseconds(std::chrono::steady_clock::now() - start) / follows;

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < changes; ++i)
            obs_source_set_muted(inputs[size_t(i % inputCount)], i % 2 == 0);
        const double perSignal = microseconds(std::chrono::steady_clock::now() - start) / changes;
        start = std::chrono::steady_clock::now();
        QCoreApplication::processEvents();
        const double perDelivery = microseconds(std::chrono::steady_clock::now() - start) / changes;

        std::printf("Change notifications: %d inputs, %d scenes, %d connections\n", inputCount,
                    sceneCount, signals.connectionCount());
        std::printf("  first follow (connects everything)         %10.1f us\n", firstFollow);
        std::printf("  follow with nothing changed (each rebuild) %10.1f us\n", perFollow);
        std::printf("  at rest, one follow every 3 s              %10.4f %% of one core\n",
                    100.0 * perFollow / (rebuildIntervalMs * 1000.0));
        std::printf(
            "  one change: signal on OBS's thread         %10.2f us (with OBS's own work)\n",
            perSignal);
        std::printf("  one change: delivered on the UI thread     %10.2f us (%d delivered)\n",
                    perDelivery, notified);
        signals.stop();
        for (auto &input : inputs)
            obs_source_remove(input);
        for (auto &scene : scenes)
            obs_source_remove(obs_scene_get_source(scene));
        scenes.clear();
        obs_wait_for_destroy_queue();
    }
    return environment.finish(0);
}
