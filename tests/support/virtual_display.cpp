#include "tests/support/virtual_display.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavlo::test {

VirtualDisplay::VirtualDisplay()
{
    if (qEnvironmentVariableIsSet("DISPLAY"))
        return;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        qFatal("pipe failed");
    server = fork();
    if (server == 0) {
        close(pipeFds[0]);
        const std::string fd = std::to_string(pipeFds[1]);
        // Ends with the test process even when that crashes, and holds none of its output open
        // (a test runner reading that output would wait for Xvfb otherwise).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten",
               "tcp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    // Xvfb writes the display number it chose once it accepts clients.
    char number[16] = {};
    ssize_t length = 0;
    while (length < ssize_t(sizeof(number) - 1)) {
        const ssize_t n = read(pipeFds[0], number + length, sizeof(number) - 1 - size_t(length));
        if (n <= 0 || number[length + n - 1] == '\n') {
            length += n > 0 ? n : 0;
            break;
        }
        length += n;
    }
    close(pipeFds[0]);
    const int display = std::atoi(number);
    if (length <= 0)
        qFatal("Xvfb did not start (is the xvfb package installed?)");
    qputenv("DISPLAY", QByteArray(":") + QByteArray::number(display));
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
