#pragma once

#include "tests/support/fake_main_window.h"
#include "tests/support/test_transitions.h"
#include "transitions/transition_control.h"

#include <QJsonObject>
#include <QString>

#include <obs.hpp>

#include <memory>

namespace tavlo::test {

// OBS's side of transitions for tests: a main window with mixer faders and a T-bar marked as
// `marker` says (none for Marker::None), OBS's transitions Fade (current), Cut and Swipe,
// Studio Mode on, profile "Studio" and collection "Show". The frontend forgets all of it when
// this goes.
class TransitionStudio {
public:
    explicit TransitionStudio(FakeMainWindow::Marker marker = FakeMainWindow::Marker::ThemeId);
    ~TransitionStudio();
    TransitionStudio(const TransitionStudio &) = delete;
    TransitionStudio &operator=(const TransitionStudio &) = delete;

    FakeMainWindow window;
    QSlider *tbar = nullptr; // null without a T-bar
    OBSSourceAutoRelease fade;
    OBSSourceAutoRelease cut;
    OBSSourceAutoRelease swipe;
};

// A TransitionControl in such a studio, started, on a simulated clock the test moves.
class TransitionFixture : public TransitionStudio {
public:
    explicit TransitionFixture(FakeMainWindow::Marker marker = FakeMainWindow::Marker::ThemeId);

    // Runs a request: the reply, or {"error": message}.
    QJsonObject run(const QJsonObject &request);
    // Moves the clock on and polls once, as the timer would.
    void wait(qint64 milliseconds);

    qint64 clockMs = 1700000000000; // some wall-clock time
    int changes = 0;                // onChanged calls
    TransitionControl control;
};

} // namespace tavlo::test
