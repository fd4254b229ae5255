/*
 * Assembles a simulated OBS with a window, transitions and frontend state, and optionally a
 * TransitionControl working on it. The fixture replaces the control's clock and counts its change
 * callbacks, so a test moves time by hand and turns exceptions from commands into error replies.
 */
#include "tests/support/transition_studio.h"

#include "tests/support/fake_frontend.h"

#include <exception>

namespace tavlo::test {

TransitionStudio::TransitionStudio(FakeMainWindow::Marker marker)
{
    // The kinds have to exist before createTransition() asks libobs for them.
    registerTestTransitions();
    window.addFaders(4);
    if (marker != FakeMainWindow::Marker::None)
        tbar = window.addTBar(marker);
    window.addFaders(4);
    fade = createTransition("fade_transition", QStringLiteral("Fade"));
    cut = createTransition("cut_transition", QStringLiteral("Cut"));
    swipe = createTransition("swipe_transition", QStringLiteral("Swipe"));
    fake_frontend::setTransitions({fade, cut, swipe}, fade);
    fake_frontend::setStudioMode(true);
    fake_frontend::setProfile(QStringLiteral("Studio"));
    fake_frontend::setSceneCollection(QStringLiteral("Show"));
}

TransitionStudio::~TransitionStudio()
{
    // Runs before the members are destroyed, so the frontend lets go of the window and transitions
    // while they still exist.
    fake_frontend::reset();
}

TransitionFixture::TransitionFixture(FakeMainWindow::Marker marker)
    : TransitionStudio(marker), control(nullptr)
{
    control.setClock([this] { return clockMs; });
    control.onChanged = [this] { ++changes; };
    // Comes last so that the control starts with the simulated clock and the counter in place.
    control.start();
}

QJsonObject TransitionFixture::run(const QJsonObject &request)
{
    try {
        return control.command(request);
    } catch (const std::exception &error) {
        return {{QStringLiteral("error"), QString::fromUtf8(error.what())}};
    }
}

void TransitionFixture::wait(qint64 milliseconds)
{
    // The clock moves before the poll, so the control sees the whole step at once.
    clockMs += milliseconds;
    control.poll();
}

} // namespace tavlo::test
