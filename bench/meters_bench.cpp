// What the volume meters cost: 16 audio inputs metered and their levels sent to 20 event-stream
// clients ten times a second, as a share of one core from the process's own accounting.
// The clients run in a child process so their reading is not counted. Run through scripts/bench
// (a private network namespace).
#include "core/bridge.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_client.h"
#include "tests/support/tone_source.h"

#include <QJsonArray>

#include <obs.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int inputCount = 16;
constexpr int clientCount = 20;
constexpr int measureMs = 10000;
constexpr quint16 port = 4456;

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Load {
    double process = 0;  // percent of one core, every thread of the process
    double uiThread = 0; // percent of one core, the thread that runs the service
};

// The load while the event loop runs for a while (this is the UI thread).
Load measure(int milliseconds)
{
    const double process = cpuSeconds(RUSAGE_SELF);
    const double thread = cpuSeconds(RUSAGE_THREAD);
    tavlo::test::spin(milliseconds);
    const double seconds = milliseconds / 1000.0;
    return {100.0 * (cpuSeconds(RUSAGE_SELF) - process) / seconds,
            100.0 * (cpuSeconds(RUSAGE_THREAD) - thread) / seconds};
}

// A child process, forked before anything else starts, holding `count` event streams open and
// reading everything; each reader keeps trying until the service listens. Each tablet has an
// address of its own (127.0.0.10 and up), as the transport keeps only a few streams per address.
pid_t startClients(int count)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    std::vector<std::thread> readers;
    for (int i = 0; i < count; ++i) {
        readers.emplace_back([i] {
            int fd = -1;
            for (;;) {
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in source{};
                source.sin_family = AF_INET;
                source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + uint32_t(i));
                (void)!::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof(source));
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
                    break;
                ::close(fd);
                usleep(200000);
            }
            const char request[] = "GET /events HTTP/1.1\r\n\r\n";
            (void)!::write(fd, request, sizeof(request) - 1);
            char buffer[65536];
            while (::read(fd, buffer, sizeof(buffer)) > 0) {
            }
            ::close(fd);
        });
    }
    for (std::thread &reader : readers)
        reader.join();
    _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    const pid_t clients = startClients(clientCount);
    tavlo::test::ObsTestEnvironment environment(argc, argv);
    tavlo::test::registerToneSource();

    std::vector<obs_source_t *> sources;
    QJsonArray audioInputs;
    for (int i = 0; i < inputCount; ++i) {
        const QString name = QStringLiteral("Input %1").arg(i, 2, 10, QLatin1Char('0'));
        sources.push_back(tavlo::test::createToneSource(name, 0.05 * (i + 1)));
        audioInputs.append(QJsonObject{{QStringLiteral("name"), name}});
    }
    tavlo::test::spin(500);
    const Load baseline = measure(measureMs);

    auto bridge = std::make_unique<tavlo::Bridge>(nullptr);
    bridge->start();
    bridge->syncMeters(audioInputs);
    for (int waited = 0; waited < 50 && bridge->tabletTransport().eventClientCount() < clientCount;
         ++waited)
        tavlo::test::spin(100);
    const int connected = bridge->tabletTransport().eventClientCount();
    tavlo::test::spin(500);
    const Load withMeters = measure(measureMs);

    bridge.reset();
    kill(clients, SIGTERM);
    waitpid(clients, nullptr, 0);
    for (obs_source_t *source : sources) {
        obs_source_remove(source);
        obs_source_release(source);
    }

    std::printf("Volume meters: %d audio inputs, %d event-stream clients (in another process), "
                "%d s per phase\n",
                inputCount, connected, measureMs / 1000);
    std::printf("  percent of one core                        whole process   UI thread\n");
    std::printf("  inputs producing audio, service stopped     %8.2f     %8.2f\n", baseline.process,
                baseline.uiThread);
    std::printf("  meters published to the clients             %8.2f     %8.2f\n",
                withMeters.process, withMeters.uiThread);
    std::printf("  cost of the meters                          %8.2f     %8.2f\n",
                withMeters.process - baseline.process, withMeters.uiThread - baseline.uiThread);
    return environment.finish(0);
}
