// What watching OBS's transitions costs: the 100 ms status poll on OBS's UI thread (its CPU
// time), with 20
// transitions in OBS's list and a main window about as large as OBS's (docks of buttons and
// labels, 16 mixer faders, the T-bar), at rest and while a tablet holds a T-bar session (the
// session watchdog runs too). Real libobs transitions; the frontend and main window are the
// tests' stand-ins.
#include "tests/support/fake_frontend.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_transitions.h"
#include "transitions/transition_control.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <obs.hpp>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int transitionCount = 20;
constexpr int faderCount = 16;
constexpr int dockCount = 12;
constexpr int widgetsPerDock = 25;
constexpr int polls = 20000;
constexpr double pollIntervalUs = 100000.0;

// The UI thread's own CPU time: what a poll takes from OBS, whatever else the machine runs.
double threadMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

double microsecondsPerPoll(tavlo::TransitionControl &control)
{
    const double start = threadMicroseconds();
    for (int i = 0; i < polls; ++i)
        control.poll();
    return (threadMicroseconds() - start) / polls;
}

} // namespace

int main(int argc, char **argv)
{
    tavlo::test::ObsTestEnvironment environment(argc, argv);
    tavlo::test::registerTestTransitions();
    {
        tavlo::test::FakeMainWindow window;
        for (int dock = 0; dock < dockCount; ++dock) {
            auto *panel = new QWidget(&window);
            window.layout()->addWidget(panel);
            for (int i = 0; i < widgetsPerDock; ++i) {
                auto *row = new QWidget(panel);
                new QPushButton(QStringLiteral("Button"), row);
                new QLabel(QStringLiteral("Label"), row);
            }
        }
        window.addFaders(faderCount);
        window.addTBar();
        const int widgets = int(window.findChildren<QWidget *>().size());

        const char *kinds[] = {"fade_transition", "cut_transition", "swipe_transition"};
        std::vector<OBSSourceAutoRelease> transitions;
        QList<obs_source_t *> list;
        for (int i = 0; i < transitionCount; ++i) {
            transitions.emplace_back(tavlo::test::createTransition(
                kinds[i % 3], QStringLiteral("Transition %1").arg(i + 1, 2, 10, QLatin1Char('0'))));
            list.append(transitions.back());
        }
        fake_frontend::setTransitions(list, list.first());
        fake_frontend::setStudioMode(true);

        tavlo::TransitionControl control(nullptr);
        int published = 0;
        control.onChanged = [&published] { ++published; };
        control.start();
        const double atRest = microsecondsPerPoll(control);
        const int publishedAtRest = published;

        const QJsonObject begun =
            control.command({{QStringLiteral("phase"), QStringLiteral("begin")},
                             {QStringLiteral("owner"), QStringLiteral("bench")}});
        control.command({{QStringLiteral("phase"), QStringLiteral("move")},
                         {QStringLiteral("owner"), QStringLiteral("bench")},
                         {QStringLiteral("session"), begun.value(QStringLiteral("session"))},
                         {QStringLiteral("position"), 0.5}});
        control.poll(); // publishes the session once
        const int publishedBefore = published;
        const double inSession = microsecondsPerPoll(control);
        const int publishedInSession = published - publishedBefore;
        control.stop();

        std::printf("Transition status poll: %d transitions, %d widgets in the main window\n",
                    transitionCount, widgets);
        std::printf("  one poll, nothing changed                 %10.1f us (goal: under 50 us)\n",
                    atRest);
        std::printf("  one poll during a T-bar session           %10.1f us\n", inSession);
        std::printf("  at rest, one poll every 100 ms            %10.3f %% of one core\n",
                    100.0 * atRest / pollIntervalUs);
        std::printf("  statuses sent to tablets by those polls   %10d (nothing changed)\n",
                    publishedAtRest + publishedInSession);
        fake_frontend::reset();
    }
    return environment.finish(0);
}
