#pragma once

namespace tavlo {

// OBS 29 runs its whole close inside its SIGINT handler (a terminal's Ctrl+C, a service manager's
// stop), on top of whatever the UI thread was doing at that moment: inside malloc or an X request
// that close then deadlocks. While the module is loaded, SIGINT only wakes the UI thread's event
// loop, which then calls OBS's own handler in ordinary context. Does nothing when SIGINT has no
// plain handler of OBS's (and then says false). Call on the UI thread.
bool deferInterruptToEventLoop();

// Puts OBS's handler back (the module's code is about to go) unless someone replaced ours since.
void restoreInterruptHandler();

} // namespace tavlo
