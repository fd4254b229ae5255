// What the NDI scan costs OBS's UI thread every 2 s: one scan step of the service (a discovery
// snapshot compared with the last list) with a runtime that sees 50 senders, and without any
// runtime, where every scan repeats the whole search of the candidate places. The runtime is the
// tests' stand-in, which hands out its list as the real one does (no waiting).
#include "core/bridge.h"
#include "ndi/ndi_runtime.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_ndi_library.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int senderCount = 50;

double threadMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

struct Figures {
    double medianWallUs;
    double p99WallUs;
    double cpuUsPerScan;
};

Figures measure(tavlo::Bridge &bridge, int scans)
{
    std::vector<double> wall;
    wall.reserve(size_t(scans));
    QElapsedTimer timer;
    const double cpuStart = threadMicroseconds();
    for (int i = 0; i < scans; ++i) {
        timer.start();
        bridge.scanNdiSources();
        wall.push_back(double(timer.nsecsElapsed()) / 1e3);
    }
    const double cpu = (threadMicroseconds() - cpuStart) / scans;
    std::sort(wall.begin(), wall.end());
    return {wall[wall.size() / 2], wall[wall.size() * 99 / 100], cpu};
}

void print(const char *what, const Figures &figures, double goalMs)
{
    std::printf("  %-34s median %8.1f us  p99 %8.1f us  cpu %8.1f us/scan  (goal < %.1f ms)\n",
                what, figures.medianWallUs, figures.p99WallUs, figures.cpuUsPerScan, goalMs);
}

} // namespace

int main(int argc, char **argv)
{
    tavlo::test::ObsTestEnvironment environment(argc, argv);
    std::printf("NDI scan step on the UI thread (every 2000 ms)\n");
    {
        tavlo::test::ScopedEnvironment v6("NDI_RUNTIME_DIR_V6", QByteArray());
        tavlo::test::ScopedEnvironment v5("NDI_RUNTIME_DIR_V5", QByteArray());
        tavlo::Bridge bridge(nullptr);
        const int candidates = int(tavlo::NdiRuntime::candidatePaths().size());
        bridge.scanNdiSources();
        const Figures figures = measure(bridge, 2000);
        char label[64];
        std::snprintf(label, sizeof label, "no runtime (%d candidates)", candidates);
        print(label, figures, 2.0);
    }
    {
        // Both environment directories set (to folders without a runtime): the longest search.
        tavlo::test::RuntimeDirectory v6Directory;
        tavlo::test::RuntimeDirectory v5Directory;
        tavlo::test::ScopedEnvironment v6("NDI_RUNTIME_DIR_V6", v6Directory.path().toUtf8());
        tavlo::test::ScopedEnvironment v5("NDI_RUNTIME_DIR_V5", v5Directory.path().toUtf8());
        tavlo::Bridge bridge(nullptr);
        const int candidates = int(tavlo::NdiRuntime::candidatePaths().size());
        bridge.scanNdiSources();
        const Figures figures = measure(bridge, 2000);
        char label[64];
        std::snprintf(label, sizeof label, "no runtime (%d candidates)", candidates);
        print(label, figures, 2.0);
    }
    {
        tavlo::test::RuntimeDirectory directory;
        if (!directory.install()) {
            std::fprintf(stderr, "cannot copy the stand-in NDI runtime\n");
            return environment.finish(1);
        }
        tavlo::test::TestNdiLibrary library(directory.libraryPath());
        std::vector<tavlo::test::TestNdiLibrary::Sender> senders;
        for (int i = 0; i < senderCount; ++i)
            senders.push_back({QStringLiteral("CAMERA-HOST-%1 (Camera %1)").arg(i),
                               QStringLiteral("192.168.10.%1:5961").arg(i + 10)});
        library.setSenders(senders);
        tavlo::test::ScopedEnvironment v6("NDI_RUNTIME_DIR_V6", directory.path().toUtf8());
        tavlo::Bridge bridge(nullptr);
        bridge.scanNdiSources(); // loads the runtime and takes the first list
        if (bridge.discoveredNdiSources().size() != senderCount) {
            std::fprintf(stderr, "the stand-in runtime did not report its senders\n");
            return environment.finish(1);
        }
        print("runtime loaded, 50 senders", measure(bridge, 20000), 0.2);
    }
    return environment.finish(0);
}
