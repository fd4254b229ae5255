#pragma once

#include <QString>

#include <obs.hpp>

namespace tavlo::test {

// Transition kinds for tests under OBS's own ids, since OBS's transitions module needs video:
// "cut_transition" (fixed, like OBS's Cut), "fade_transition" and "swipe_transition". They draw
// nothing. Registered once per process.
void registerTestTransitions();
// A new transition of that kind, private like OBS's own; the caller owns the reference.
obs_source_t *createTransition(const char *kind, const QString &name);

// A transition on OBS's program output (channel 0), between two private scenes, for as long as
// this object lives. A transition's time moves with video frames only: the first one starts
// libobs video (a small canvas through libobs-opengl on the test's display) for the rest of the
// process.
class ProgramTransition {
public:
    explicit ProgramTransition(obs_source_t *transition);
    ~ProgramTransition();
    ProgramTransition(const ProgramTransition &) = delete;
    ProgramTransition &operator=(const ProgramTransition &) = delete;

    // Makes the transition stand still at `time` (0 at its start, 1 when done), as a manual
    // transition held by the T-bar does, and waits until it stands there.
    void standAt(float time);

private:
    OBSSourceAutoRelease transition;
    OBSSceneAutoRelease from;
    OBSSceneAutoRelease to;
    bool running = false;
};

} // namespace tavlo::test
