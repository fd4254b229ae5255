#pragma once

#include <QString>

struct obs_source;
typedef struct obs_source obs_source_t;

namespace tavlo::test {

// An audio input for tests: a libobs source of its own kind that pushes a stereo sine of a set
// peak amplitude per channel (0 for digital silence) every 10 ms from its own thread, like a
// capture device. With `emitting` false it never produces audio. Registered once per process.
void registerToneSource();
// A new public source of that kind; release it with obs_source_release.
obs_source_t *createToneSource(const QString &name, double amplitude, bool emitting = true);
// The same with a peak amplitude per channel (0 for a silent channel).
obs_source_t *createStereoToneSource(const QString &name, double left, double right);

} // namespace tavlo::test
