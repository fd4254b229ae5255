#pragma once

namespace tavlo::test {

// OBS's outputs module and its stream services module with the providers file OBS ships, opened
// in this process once, as OBS opens them; later calls report how the first went.
bool openStreamServiceModules();

} // namespace tavlo::test
