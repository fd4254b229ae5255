#include "tests/support/virtual_display.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavlo::test {

namespace {

// Starts Xvfb on display `number` and returns its process once it accepts clients, or -1 when it
// ended first (another Xvfb holds the number's lock file in /tmp).
pid_t startXvfb(int number)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        qFatal("pipe failed");
    const pid_t server = fork();
    if (server == 0) {
        close(pipeFds[0]);
        const std::string display = ":" + std::to_string(number);
        const std::string fd = std::to_string(pipeFds[1]);
        // Ends with the test process even when that crashes, and holds none of its output open
        // (a test runner reading that output would wait for Xvfb otherwise).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
               "1280x720x24", "-nolisten", "tcp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    // Xvfb writes its display number once it accepts clients; an Xvfb that ends writes nothing.
    char text[16] = {};
    ssize_t length = 0;
    while (length < ssize_t(sizeof(text) - 1)) {
        const ssize_t n = read(pipeFds[0], text + length, sizeof(text) - 1 - size_t(length));
        if (n <= 0)
            break;
        length += n;
        if (text[length - 1] == '\n')
            break;
    }
    close(pipeFds[0]);
    if (length > 0 && std::atoi(text) == number)
        return server;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return -1;
}

} // namespace

// A display number of the test's own, chosen at random as the end-to-end harness does: left to
// choose (-displayfd alone), Xvfbs started side by side in fresh network namespaces all try :0,
// and all but one fail on its lock file.
VirtualDisplay::VirtualDisplay()
{
    if (qEnvironmentVariableIsSet("DISPLAY"))
        return;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> numbers(100, 999);
    for (int attempt = 0; attempt < 20 && server <= 0; ++attempt) {
        const int number = numbers(random);
        server = startXvfb(number);
        if (server > 0)
            qputenv("DISPLAY", QByteArray(":") + QByteArray::number(number));
    }
    if (server <= 0)
        qFatal("Xvfb did not start (is the xvfb package installed?)");
}

VirtualDisplay::~VirtualDisplay()
{
    if (server <= 0)
        return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    qunsetenv("DISPLAY");
}

} // namespace tavlo::test
