// What compressed monitoring costs: the process's CPU (percent of one core, every thread) while
// the multiview (four colour tiles and a program scene, 1280 x 540, real libobs video and OBS's
// x264) encodes for one tablet, and the extra cost of each further tablet on the same picture.
// The tablets are fake sessions that keep what they are sent, so the figures are the render,
// the encode and the fan-out without the WebRTC send. Run through scripts/bench.
#include "plugin/module_lifecycle.h"
#include "tests/support/fake_webrtc_session.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_client.h"
#include "video/multiview_impl.h"

#include <QJsonArray>

#include <obs.h>

#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

// With four sessions the measuring takes about 58 s: 10 s without a tablet, then 12 s for each
// one. The heading printed in main() states the 10 s as plain text and must change with this
// value.
constexpr int measureMs = 10000;
constexpr int maxSessions = 4;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time used divided by the requested duration: 2.5 s of CPU over 10 s gives 25 %. Threads
// running in parallel can push it above 100.
double measure(int milliseconds)
{
    const double start = cpuSeconds();
    tavlo::test::spin(milliseconds);
    return 100.0 * (cpuSeconds() - start) / (milliseconds / 1000.0);
}

// The module is initialised only if it opened, as && stops at the first failure.
bool openModule(const char *path)
{
    obs_module_t *module = nullptr;
    return obs_open_module(&module, path, nullptr) == MODULE_SUCCESS && obs_init_module(module);
}

// The settings are released once the source exists, since it holds its own reference. The caller
// owns the returned source and must release it.
obs_source_t *colourSource(const char *name, uint32_t abgr, int width, int height)
{
    obs_data_t *settings = obs_data_create();
    obs_data_set_int(settings, "color", abgr);
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    obs_source_t *source = obs_source_create("color_source_v3", name, settings, nullptr);
    obs_data_release(settings);
    return source;
}

} // namespace

int main(int argc, char **argv)
{
    tavlo::test::ObsTestEnvironment environment(argc, argv);
    if (!tavlo::test::ObsTestEnvironment::startVideo() || !openModule(TAVLO_OBS_X264_MODULE) ||
        !openModule(TAVLO_IMAGE_SOURCE_MODULE)) {
        fprintf(stderr, "libobs video, x264 or the colour sources are not available\n");
        return 1;
    }
    tavlo::loadModule();

    // The bytes run alpha, blue, green, red, so these are opaque red, green, blue and yellow.
    const uint32_t colours[] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu};
    std::vector<obs_source_t *> sources;
    QJsonArray tiles;
    for (uint32_t colour : colours) {
        // The size is read before the push, so the names run from Tile 0 to Tile 3.
        sources.push_back(
            colourSource(QStringLiteral("Tile %1").arg(sources.size()).toUtf8(), colour, 160, 90));
        tiles.append(QJsonObject{{QStringLiteral("id"), obs_source_get_name(sources.back())}});
    }
    obs_source_t *programContent = colourSource("Program", 0xFFFF00FFu, 1920, 1080);
    obs_scene_t *program = obs_scene_create("Program scene");
    obs_scene_add(program, programContent);
    // Channel 0 takes its own reference to the scene, which is why it is cleared before the
    // teardown below.
    obs_set_output_source(0, obs_scene_get_source(program));

    printf("Compressed monitoring, multiview 1280 x 540 at OBS's frame rate, x264 (10 s each)\n");
    int result = 0;
    {
        // Declared before the multiview, so the sessions outlive it; both are gone when this block
        // ends, before the sources are released.
        tavlo::test::FakeSessions sessions;
        tavlo::Multiview multiview(nullptr);
        multiview.mainInstance().sessionFactory = sessions.factory();
        multiview.update(true, tiles, false);
        double previous = measure(measureMs);
        printf("  no tablet:  %5.1f %% of one core\n", previous);
        // Earlier sessions stay open, so each round adds one tablet to the load.
        for (int count = 1; count <= maxSessions; ++count) {
            try {
                multiview.command({{QStringLiteral("action"), QStringLiteral("videoOpen")}});
            } catch (const std::exception &error) {
                fprintf(stderr, "videoOpen failed: %s\n", error.what());
                // Leaves the loop but still runs the teardown, and the failure reaches the exit
                // code through finish().
                result = 1;
                break;
            }
            // Keeps the start of the new session out of the CPU window. Its frames still count,
            // hence the 12 s in the printed line.
            tavlo::test::spin(2000);
            const double load = measure(measureMs);
            const auto last = sessions.last();
            const double frames = double(last->sentCount());
            // The difference is taken from the round before: loads of 5, 30 and 31 % would print
            // +25 for the first tablet, which also carries the start of encoding, and +1 for the
            // second.
            printf("  %d %-8s %5.1f %% of one core (%+5.1f for this tablet; it received %.0f "
                   "frames in %.0f s)\n",
                   count, count == 1 ? "tablet:" : "tablets:", load, load - previous, frames,
                   (measureMs + 2000) / 1000.0);
            previous = load;
        }
    }

    obs_set_output_source(0, nullptr);
    // Removing marks a source as gone for other holders; releasing then gives up this function's
    // own reference.
    obs_source_remove(obs_scene_get_source(program));
    obs_scene_release(program);
    obs_source_remove(programContent);
    obs_source_release(programContent);
    for (obs_source_t *source : sources) {
        obs_source_remove(source);
        obs_source_release(source);
    }
    return environment.finish(result);
}
