#pragma once

#include <sys/types.h>

namespace tavlo::test {

// libobs on Linux needs an X display even without video. When none is set, the tests start their
// own Xvfb (inside the test's network namespace) and stop it at the end.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

private:
    pid_t server = -1;
};

} // namespace tavlo::test
