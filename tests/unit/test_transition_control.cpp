// The transition list, the status tablets see, finding OBS's T-bar, the busy test and selection,
// against real libobs transitions and a stand-in for OBS's main window and frontend.
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_client.h"
#include "tests/support/transition_studio.h"

#include <QElapsedTimer>
#include <QJsonArray>

using namespace tavlo;
using test::FakeMainWindow;
using test::TransitionFixture;

namespace {

// Builds one expected entry of the status field "items". QJsonObject compares by key and value, so
// the order in which the three fields are written here does not matter.
QJsonObject item(const char *name, const char *kind, bool fixed)
{
    return {{QStringLiteral("name"), QString::fromUtf8(name)},
            {QStringLiteral("kind"), QString::fromUtf8(kind)},
            {QStringLiteral("fixed"), fixed}};
}

// Takes a QJsonValue instead of a string so that a row can also send a name of the wrong JSON
// type, such as the number 5 in selection_data().
QJsonObject selectRequest(const QJsonValue &name)
{
    return {{QStringLiteral("phase"), QStringLiteral("select")}, {QStringLiteral("name"), name}};
}

// Every begin request in these tests is expected to be refused, so none of them leaves a T-bar
// move in progress.
QJsonObject begin(const char *owner = "tablet-A")
{
    return {{QStringLiteral("phase"), QStringLiteral("begin")},
            {QStringLiteral("owner"), QString::fromUtf8(owner)}};
}

// A reply without an "error" field gives an empty string, so comparing the result with QString()
// checks that the request succeeded.
QString errorOf(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("error")).toString();
}

// The same text is expected in three situations: Studio Mode is off, no slider qualifies as the
// T-bar, or there is no main window at all.
const QString noTBar =
    QStringLiteral("Enable Studio Mode and update the Tavlo plugin to use the T-bar.");

} // namespace

// Each test builds its own studio and reads the controller through status(), busy(), poll() and
// requests. A refused command() throws, which the tests calling it directly catch; the fixture's
// run() hands the refusal back as an object that errorOf() can read. The fixture's "changes"
// counts the reported changes.
class TransitionControlTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void statusDescribesOBS()
    {
        TransitionFixture studio;
        fake_frontend::setTransitionDuration(750);
        // Half-way along the range 0..1023. Any value above 0 is enough for both manualActive and
        // busy, which are checked below.
        studio.tbar->setValue(512);
        const QJsonObject status = studio.control.status();
        // keys() returns the names in sorted order, so the expected list is alphabetical.
        // Comparing the whole list also catches a field that was added or dropped.
        QCOMPARE(status.keys(), (QStringList{"available", "busy", "duration", "items",
                                             "manualActive", "name", "position"}));
        // JSON arrays compare element by element, so this checks the order of the list as well as
        // its contents. Only the cut is marked as fixed.
        QCOMPARE(
            status.value(QStringLiteral("items")).toArray(),
            (QJsonArray{item("Fade", "fade_transition", false), item("Cut", "cut_transition", true),
                        item("Swipe", "swipe_transition", false)}));
        QCOMPARE(status.value(QStringLiteral("name")), QJsonValue(QStringLiteral("Fade")));
        QCOMPARE(status.value(QStringLiteral("duration")), QJsonValue(750));
        // The slider value is divided by the maximum 1023, not by 1024: 512 gives about 0.5005.
        // Comparing doubles lets QCOMPARE allow for rounding, which a comparison of QJsonValues
        // would not.
        QCOMPARE(status.value(QStringLiteral("position")).toDouble(), 512 / 1023.0);
        QCOMPARE(status.value(QStringLiteral("manualActive")), QJsonValue(true));
        QCOMPARE(status.value(QStringLiteral("busy")), QJsonValue(true));
        QCOMPARE(status.value(QStringLiteral("available")), QJsonValue(true));

        // Renamed or reordered at the computer: the list reads as OBS has it now.
        obs_source_set_name(studio.swipe, "Wipe");
        // The swipe now has a new name but must keep its kind, "swipe_transition", because the
        // kind does not depend on what the user calls the source.
        fake_frontend::setTransitions({studio.cut, studio.fade, studio.swipe}, studio.fade);
        QCOMPARE(
            studio.control.status().value(QStringLiteral("items")).toArray(),
            (QJsonArray{item("Cut", "cut_transition", true), item("Fade", "fade_transition", false),
                        item("Wipe", "swipe_transition", false)}));

        // The ends of the range must come out as exactly 1.0 and 0.0. Back at 0, with nothing on
        // the program output, both manualActive and busy must clear.
        studio.tbar->setValue(1023);
        QCOMPARE(studio.control.status().value(QStringLiteral("position")), QJsonValue(1.0));
        studio.tbar->setValue(0);
        const QJsonObject idle = studio.control.status();
        QCOMPARE(idle.value(QStringLiteral("position")), QJsonValue(0.0));
        QCOMPARE(idle.value(QStringLiteral("manualActive")), QJsonValue(false));
        QCOMPARE(idle.value(QStringLiteral("busy")), QJsonValue(false));
    }

    // Which sliders of OBS's main window count as its T-bar. Each entry is one slider:
    // "property=value" (a "class" or "themeID"), optionally followed by ";minimum;maximum".
    void findsTheTBar_data()
    {
        QTest::addColumn<QStringList>("sliders");
        QTest::addColumn<bool>("found");
        const auto row = [](const char *name, const QStringList &sliders, bool found) {
            QTest::newRow(name) << sliders << found;
        };
        row("OBS 29 and 30: theme id", {"themeID=tBarSlider"}, true);
        row("newer OBS: the class token", {"class=slider-tbar"}, true);
        row("class token among others", {"class=slider slider-tbar wide"}, true);
        // Splitting "wide  slider-tbar" at each space gives "wide", an empty piece and
        // "slider-tbar". The empty piece must neither match nor end the search.
        row("double space keeps an empty piece", {"class=wide  slider-tbar"}, true);
        row("class token in another case", {"class=Slider-TBar"}, false);
        row("class token as part of a piece", {"class=slider-tbar-wide"}, false);
        row("pieces split only at spaces", {"class=wide\tslider-tbar"}, false);
        row("theme id in another case", {"themeID=tbarslider"}, false);
        row("theme id with more in it", {"themeID=tBarSlider big"}, false);
        row("no marker", {"class=slider-volume"}, false);
        // The right mark is not enough: the range must be exactly 0..1023. This row and the next
        // two are wrong at the maximum, at the minimum, and at the maximum by only one.
        row("range 0..100", {"class=slider-tbar;0;100"}, false);
        row("range 1..1023", {"themeID=tBarSlider;1;1023"}, false);
        row("range 0..1024", {"themeID=tBarSlider;0;1024"}, false);
        // With two candidates there is no telling which one is the T-bar, so neither is used.
        row("two sliders with the token", {"class=slider-tbar", "class=slider-tbar"}, false);
        // Both kinds of mark are counted together. One slider of each kind therefore makes two
        // candidates, not one match by class that wins over the theme id.
        row("token and theme id on two sliders", {"class=slider-tbar", "themeID=tBarSlider"},
            false);
        // A marked slider with a wrong range still counts as a candidate. Filtering by range
        // before counting would leave one slider here and wrongly find a T-bar.
        row("second carrier has a bad range", {"class=slider-tbar", "class=slider-tbar;0;100"},
            false);
        // The plain "slider" class is no mark, so only the second slider is a candidate and the
        // result is unambiguous.
        row("a marked slider beside a plain one", {"class=slider", "themeID=tBarSlider"}, true);
    }
    void findsTheTBar()
    {
        QFETCH(QStringList, sliders);
        QFETCH(bool, found);
        // Starts without a marked slider, so that only the sliders described by the row can be
        // taken for the T-bar.
        TransitionFixture studio(FakeMainWindow::Marker::None);
        for (const QString &spec : sliders) {
            // "class=slider-tbar;0;100" gives three parts: the property, 0 and 100. A row must
            // state both numbers or neither, because at(2) is read as soon as there is more than
            // one part.
            const QStringList parts = spec.split(QLatin1Char(';'));
            const int equals = parts.first().indexOf(QLatin1Char('='));
            QSlider *slider = studio.window.addSlider(
                FakeMainWindow::Marker::None, parts.size() > 1 ? parts.at(1).toInt() : 0,
                parts.size() > 1 ? parts.at(2).toInt() : 1023);
            // The text before the first "=" is the property name and the rest its value. The
            // temporary byte array behind constData() lives until the end of the statement, long
            // enough for the call.
            slider->setProperty(parts.first().left(equals).toUtf8().constData(),
                                parts.first().mid(equals + 1));
            // 51 lies inside every range used by the rows, so it is not clamped. Being above 0, it
            // gives a found T-bar a position that differs from the 0.0 of a missing one.
            slider->setValue(51);
        }
        const QJsonObject status = studio.control.status();
        QCOMPARE(status.value(QStringLiteral("available")), QJsonValue(found));
        QCOMPARE(status.value(QStringLiteral("position")).toDouble(), found ? 51 / 1023.0 : 0.0);
        // A found T-bar stands at 51 and thus counts as a transition under way, so begin is
        // refused either way. The two messages tell whether the slider was found, without starting
        // a move.
        QCOMPARE(errorOf(studio.run(begin())), found ? QStringLiteral("Wait for the current OBS "
                                                                      "transition to finish.")
                                                     : noTBar);
    }

    void studioModeOffHidesTheTBar()
    {
        TransitionFixture studio;
        studio.tbar->setValue(300); // left over: OBS would have destroyed it
        // The slider stays in the window at 300, so the results below can only come from checking
        // the mode: a leftover slider must not make the status look busy.
        fake_frontend::setStudioMode(false);
        const QJsonObject status = studio.control.status();
        QCOMPARE(status.value(QStringLiteral("available")), QJsonValue(false));
        QCOMPARE(status.value(QStringLiteral("position")), QJsonValue(0.0));
        QCOMPARE(status.value(QStringLiteral("manualActive")), QJsonValue(false));
        QCOMPARE(status.value(QStringLiteral("busy")), QJsonValue(false));
        QCOMPARE(errorOf(studio.run(begin())), noTBar);

        // Choosing the transition does not need Studio Mode.
        const QJsonObject reply = studio.run(selectRequest(QStringLiteral("Swipe")));
        QCOMPARE(reply.value(QStringLiteral("name")), QJsonValue(QStringLiteral("Swipe")));
        QCOMPARE(fake_frontend::currentTransitionName(), QStringLiteral("Swipe"));
    }

    void withoutACurrentTransition()
    {
        TransitionFixture studio;
        // The list has two entries but none is current. The T-bar then counts as unavailable even
        // though the slider is there, while the items are still listed.
        fake_frontend::setTransitions({studio.fade, studio.cut}, nullptr);
        const QJsonObject status = studio.control.status();
        // The name must be present as an empty string. A missing field would read as undefined,
        // which does not equal an empty string value.
        QCOMPARE(status.value(QStringLiteral("name")), QJsonValue(QString()));
        QCOMPARE(status.value(QStringLiteral("available")), QJsonValue(false));
        QCOMPARE(status.value(QStringLiteral("items")).toArray().size(), 2);
    }

    void withoutAMainWindow()
    {
        test::TransitionStudio studio;
        fake_frontend::setMainWindow(nullptr);
        // The controller is created and started only after the main window is gone, so start()
        // itself has to cope with a null window too.
        TransitionControl control(nullptr);
        control.start();
        QCOMPARE(control.status().value(QStringLiteral("available")), QJsonValue(false));
        try {
            control.command(begin());
            QFAIL("began without a main window");
        } catch (const std::exception &error) {
            QCOMPARE(QString::fromUtf8(error.what()), noTBar);
        }
    }

    void busyTest_data()
    {
        QTest::addColumn<int>("tbarValue");
        QTest::addColumn<double>("programTime"); // below 0: nothing on the program output
        QTest::addColumn<bool>("busy");
        QTest::newRow("idle, program transition done") << 0 << 1.0 << false;
        QTest::newRow("nothing on the program output") << 0 << -1.0 << false;
        // Together with the next two rows and the first one this fixes the limits: a program
        // transition is busy strictly between 0 and 1. At 0.0 and 1.0 it is idle, at 0.5 and 0.999
        // busy.
        QTest::newRow("program transition not yet moving") << 0 << 0.0 << false;
        QTest::newRow("program transition half-way") << 0 << 0.5 << true;
        QTest::newRow("program transition nearly done") << 0 << 0.999 << true;
        // The T-bar alone makes the controller busy, already at the smallest step, even though the
        // program transition is done.
        QTest::newRow("T-bar at 1") << 1 << 1.0 << true;
        QTest::newRow("T-bar at 5, nothing on the program output") << 5 << -1.0 << true;
    }
    void busyTest()
    {
        QFETCH(int, tbarValue);
        QFETCH(double, programTime);
        QFETCH(bool, busy);
        TransitionFixture studio;
        // Declared after the studio, so it is destroyed first, while the fade it was built on
        // still exists. It stays null when the row wants an empty program output.
        std::unique_ptr<test::ProgramTransition> program;
        if (programTime >= 0) {
            program = std::make_unique<test::ProgramTransition>(studio.fade);
            program->standAt(float(programTime));
        }
        studio.tbar->setValue(tbarValue);
        // The direct test and the field sent to tablets must agree for every row.
        QCOMPARE(studio.control.busy(), busy);
        QCOMPARE(studio.control.status().value(QStringLiteral("busy")), QJsonValue(busy));

        // A busy transition keeps its type.
        const QJsonObject reply = studio.run(selectRequest(QStringLiteral("Cut")));
        QCOMPARE(errorOf(reply),
                 busy ? QStringLiteral("Finish the current transition before changing its type.")
                      : QString());
        // A refusal must also leave OBS untouched: the current transition is still the Fade the
        // fixture began with.
        QCOMPARE(fake_frontend::currentTransitionName(),
                 busy ? QStringLiteral("Fade") : QStringLiteral("Cut"));
    }

    void selection_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("current"); // afterwards
        QTest::addColumn<QString>("error");
        const QString gone = QStringLiteral("That transition is no longer available in OBS.");
        QTest::newRow("exact name")
            << selectRequest(QStringLiteral("Swipe")) << QStringLiteral("Swipe") << QString();
        QTest::newRow("fixed transition")
            << selectRequest(QStringLiteral("Cut")) << QStringLiteral("Cut") << QString();
        // Names are compared exactly, with no folding of case and no trimming. In this and the
        // following rows the Fade must stay current.
        QTest::newRow("another letter case")
            << selectRequest(QStringLiteral("swipe")) << QStringLiteral("Fade") << gone;
        QTest::newRow("all capitals")
            << selectRequest(QStringLiteral("CUT")) << QStringLiteral("Fade") << gone;
        QTest::newRow("trailing space")
            << selectRequest(QStringLiteral("Cut ")) << QStringLiteral("Fade") << gone;
        // A name of the wrong type, or none at all, is answered like an unknown name and not with
        // an error of its own.
        QTest::newRow("name as a number") << selectRequest(5) << QStringLiteral("Fade") << gone;
        QTest::newRow("no name") << QJsonObject{{QStringLiteral("phase"), QStringLiteral("select")}}
                                 << QStringLiteral("Fade") << gone;
    }
    void selection()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, current);
        QFETCH(QString, error);
        TransitionFixture studio;
        const QJsonObject reply = studio.run(request);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(fake_frontend::currentTransitionName(), current);
        if (error.isEmpty()) {
            // A successful select answers with the full status as it is after the change, so the
            // tablet needs no second request to see the result.
            QCOMPARE(reply, studio.control.status());
            QCOMPARE(reply.value(QStringLiteral("name")), QJsonValue(current));
            // One select is reported exactly once, although both the command and the frontend
            // could notice it; a refused one is not reported at all.
            QCOMPARE(studio.changes, 1);
        } else {
            QCOMPARE(studio.changes, 0);
        }
    }

    void nothingWorksUntilStarted()
    {
        test::TransitionStudio studio;
        TransitionControl control(nullptr);
        for (const QJsonObject &request : {selectRequest(QStringLiteral("Cut")), begin()}) {
            try {
                control.command(request);
                QFAIL("a request was served before the start");
            } catch (const std::exception &error) {
                QCOMPARE(QString::fromUtf8(error.what()),
                         QStringLiteral("OBS is not ready for transitions."));
            }
        }
        // The refused select must not have reached the frontend.
        QCOMPARE(fake_frontend::currentTransitionName(), QStringLiteral("Fade"));
        control.start();
        control.stop();
        QVERIFY(!control.isStarted());
    }

    void pollPublishesOnlyChanges()
    {
        TransitionFixture studio;
        // What the start saw went out with the service's first state document.
        studio.control.poll();
        // The first poll compares with what start() recorded, so an unchanged studio reports
        // nothing.
        QCOMPARE(studio.changes, 0);

        fake_frontend::setTransitionDuration(1200);
        studio.control.poll();
        QCOMPARE(studio.changes, 1);
        studio.control.poll();
        QCOMPARE(studio.changes, 1);
        studio.tbar->setValue(40); // moved at the computer
        studio.control.poll();
        // The second poll sees the same slider value as the first, so the move to 40 adds one
        // report and not two.
        studio.control.poll();
        QCOMPARE(studio.changes, 2);
        // With the T-bar at 40 this changes available, position, manualActive and busy at once,
        // yet it counts as a single report.
        fake_frontend::setStudioMode(false);
        studio.control.poll();
        QCOMPARE(studio.changes, 3);

        // Across a stop and start, a change made meanwhile is still reported.
        studio.control.stop();
        // Done while the controller is stopped. If start() simply took the present state as
        // already reported, the next poll would find no difference and the tablets would keep
        // showing Fade.
        obs_frontend_set_current_transition(studio.cut);
        studio.control.start();
        studio.control.poll();
        QCOMPARE(studio.changes, 4);
    }

    void timerPollsWhileStarted()
    {
        TransitionFixture studio;
        test::spin(250);
        const int seen = studio.changes;
        QCOMPARE(seen, 0); // nothing changed since the start
        studio.tbar->setValue(77);
        QElapsedTimer elapsed;
        elapsed.start();
        // Waits for the controller's own timer, since no test code calls poll() here. The loop
        // ends at the first report, and the two seconds only limit how long a failure takes.
        while (studio.changes == seen && elapsed.elapsed() < 2000)
            test::spin(10);
        QCOMPARE(studio.changes, seen + 1);

        studio.control.stop();
        // 78 differs from the reported 77, so a timer still running after stop() would show up as
        // one more change.
        studio.tbar->setValue(78);
        test::spin(300);
        QCOMPARE(studio.changes, seen + 1);
    }
};

TAVLO_TEST_MAIN(TransitionControlTest)
#include "test_transition_control.moc"
