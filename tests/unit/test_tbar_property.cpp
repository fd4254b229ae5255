// Random T-bar traffic from two or three tablets, with silences and changes at the computer, on
// a simulated clock: every reply is one the tablets can expect, at most one tablet drives the
// T-bar at a time, and once the last session has ended or timed out, a T-bar that only tablets
// touched stands at 0 (rolled back, cancelled, or the transition completed). A T-bar the operator
// touched at the computer is theirs: sessions let go of it without moving it again.
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/transition_studio.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <memory>
#include <random>

using namespace tavlo;

namespace {

// Seeds run from 1 to this number, and one seed makes one sequence of 80 steps, so a full run
// plays 32,000 steps.
constexpr int sequences = 400;
constexpr int stepsPerSequence = 80;

const QRegularExpression
    uuidPattern(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

// Replies are compared with these texts exactly, curly apostrophe included, so rewording a message
// in the plugin makes this test report an unexpected failure until the entry here is changed too.
// A listed text is accepted whatever request led to it.
const QSet<QString> allowedFailures = {
    QStringLiteral("Enable Studio Mode and update the Tavlo plugin to use the T-bar."),
    QStringLiteral("Another device is controlling this transition."),
    QStringLiteral("Wait for the current OBS transition to finish."),
    QStringLiteral("Finish the open OBS dialog before using the T-bar."),
    QStringLiteral("Reconnect the tablet before using the T-bar."),
    QStringLiteral("This manual transition ended or changed. Move the T-bar again."),
    QStringLiteral("OBS’s transition was changed on the computer."),
    QStringLiteral("Choose a valid T-bar action."),
    QStringLiteral("Choose a T-bar position."),
    QStringLiteral("Choose a T-bar position between its two ends."),
};

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// True for a number from 0 to 1 that is a whole number of 1023rds, give or take floating-point
// error. 102/1023 passes; 0.1 does not, since 0.1 * 1023 is 102.3 and the nearest step, 102/1023,
// is about 0.0003 away.
bool isTBarStep(const QJsonValue &position)
{
    if (!position.isDouble())
        return false;
    const double value = position.toDouble();
    const double units = std::round(value * 1023);
    return value >= 0 && value <= 1 && std::abs(value - units / 1023) < 1e-12;
}

// What is wrong with a successful reply to `phase`; empty when it has the specified shape.
QString shapeProblem(const QString &phase, const QJsonObject &reply)
{
    // QJsonObject returns its keys sorted, so the lists compared below must stay in alphabetical
    // order. A missing session or outcome reads as an empty string.
    const QStringList keys = reply.keys();
    const QString session = reply.value(QStringLiteral("session")).toString();
    const QString outcome = reply.value(QStringLiteral("outcome")).toString();
    const bool uuid = uuidPattern.match(session).hasMatch();
    // The whole object is compared, so an extra key, even an empty session, fails here.
    if (phase == QLatin1String("cancel"))
        return reply == QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancel")},
                                    {QStringLiteral("position"), 0}}
                   ? QString()
                   : QStringLiteral("not the cancel reply");
    if (!isTBarStep(reply.value(QStringLiteral("position"))))
        return QStringLiteral("position is not a T-bar step");
    if (phase == QLatin1String("begin") || phase == QLatin1String("keepAlive"))
        return keys == QStringList{"position", "session"} && uuid
                   ? QString()
                   : QStringLiteral("not a session reply");
    if (keys != QStringList{"outcome", "position", "session"})
        return QStringLiteral("not a move or end reply");
    if (phase == QLatin1String("move"))
        return outcome == QLatin1String("held") && uuid
                   ? QString()
                   : QStringLiteral("a move that did not hold");
    if (outcome == QLatin1String("held"))
        return uuid ? QString() : QStringLiteral("held without its session");
    // The key check above has already required a session key, so an ended transition must send it
    // with an empty value rather than leave it out.
    if (outcome == QLatin1String("complete") || outcome == QLatin1String("cancel"))
        return session.isEmpty() ? QString() : QStringLiteral("ended but still has a session");
    return QStringLiteral("unknown outcome");
}

// One seeded sequence, played against its own fixture. It keeps a small model of who holds the
// live session and checks successful replies against that model as they come; where the T-bar
// rests is checked once, at the end of run().
class Traffic {
public:
    // The tablet count, 2 or 3, is the first draw from the generator that also makes the later
    // choices, so adding, removing or reordering a draw changes what an existing seed plays.
    explicit Traffic(unsigned seed) : random(seed)
    {
        const int tablets = 2 + int(random() % 2);
        for (int i = 0; i < tablets; ++i) {
            owners.append(QStringLiteral("tablet-%1").arg(i));
            believed.append(QString());
        }
    }

    // Runs the sequence; the first broken promise, or an empty string.
    QString run()
    {
        for (int step = 0; step < stepsPerSequence; ++step) {
            const QString problem = randomStep();
            if (!problem.isEmpty())
                return QStringLiteral("step %1: %2").arg(step).arg(problem);
        }
        // Everyone falls silent.
        dialog.reset();
        // With the dialog closed, two waits, each a millisecond past the limit, leave the tablets
        // silent for more than twice the limit before the final checks.
        studio.wait(TransitionControl::silenceLimitMs + 1);
        studio.wait(TransitionControl::silenceLimitMs + 1);
        // Must come before the checks: a roll-back during the waits clears computerTouched, and
        // the T-bar then has to stand at 0 even if the operator had moved it earlier.
        noteTBarCalls();
        if (studio.control.hasSession())
            return QStringLiteral("a session outlived twenty silent seconds");
        if (!computerTouched && studio.tbar->value() != 0)
            return QStringLiteral("the T-bar was left at %1").arg(studio.tbar->value());
        return {};
    }

private:
    // A number from 0 to count - 1. The count must be above zero, because it is the divisor.
    int pick(int count) { return int(random() % unsigned(count)); }

    QString randomStep()
    {
        // Out of 100: 70 tablet requests, 15 silences, 10 changes at the computer and 5 waits of
        // zero length. Only a request can report a problem here; the effects of the others show up
        // in later requests or in the final checks.
        const int kind = pick(100);
        if (kind < 70)
            return tabletRequest();
        // One silence in ten lasts 10,001 to 13,000 ms; the others last 0 to 3,999 ms.
        if (kind < 85) {
            // Mostly short pauses, now and then a tablet that went away.
            studio.wait(pick(10) == 0 ? 10001 + pick(3000) : pick(4000));
        } else if (kind < 95) {
            changeAtComputer();
        } else {
            studio.wait(0);
        }
        noteTBarCalls();
        return {};
    }

    void noteTBarCalls()
    {
        // Once a tablet (or a roll-back) sets the T-bar, where it stands is the tablets' again.
        for (const QString &call : fake_frontend::tbarCalls()) {
            if (call.startsWith(QLatin1String("set ")))
                computerTouched = false;
        }
        // Emptied so that a call counts once. A "set" left over from before the operator's touch
        // would otherwise clear computerTouched after it.
        fake_frontend::clearTBarCalls();
        if (!studio.control.hasSession())
            liveSession.clear();
    }

    void changeAtComputer()
    {
        // Cases 0 to 4 count as the operator's touch even when the pick equals the current value,
        // which only relaxes the final check for 0. Opening or closing the dialog is not a touch.
        switch (pick(6)) {
        case 0:
            studio.tbar->setValue(pick(1024));
            computerTouched = true;
            break;
        case 1:
            fake_frontend::setProfile(pick(2) ? QStringLiteral("Studio")
                                              : QStringLiteral("Rehearsal"));
            computerTouched = true;
            break;
        case 2:
            fake_frontend::setSceneCollection(pick(2) ? QStringLiteral("Show")
                                                      : QStringLiteral("Other"));
            computerTouched = true;
            break;
        case 3: {
            obs_source_t *choices[] = {studio.fade, studio.swipe, studio.cut};
            obs_frontend_set_current_transition(choices[pick(3)]);
            computerTouched = true;
            break;
        }
        case 4:
            // OBS destroys its T-bar when Studio Mode goes off and builds a new one, at 0.
            fake_frontend::setStudioMode(!obs_frontend_preview_program_mode_active());
            studio.tbar->setValue(0);
            computerTouched = true;
            break;
        default:
            if (dialog) {
                dialog.reset();
            } else {
                dialog = std::make_unique<QDialog>(&studio.window);
                dialog->setModal(true);
                // show() returns at once, so the dialog stays open over the following steps until
                // this case comes up again or the sequence ends.
                dialog->show();
            }
            break;
        }
    }

    QJsonValue randomPosition()
    {
        // Both ends, the middle, and values close around 0.1 and 0.9, where neighbours may fall on
        // different steps: 0.0998 * 1023 is nearest to 102, 0.1006 * 1023 to 103. The last four
        // are not valid positions: a string, one above 1, one below 0 and a null.
        static const QJsonValue positions[] = {0.0,
                                               0.05,
                                               0.0998,
                                               0.1,
                                               0.1006,
                                               0.25,
                                               0.5,
                                               0.75,
                                               0.9,
                                               0.9002,
                                               0.95,
                                               1.0,
                                               QStringLiteral("0.5"),
                                               1.5,
                                               -0.2,
                                               QJsonValue()};
        // A quarter of the draws are spread evenly from 0 to 1, both included, in steps of
        // 0.00001; a draw of 12345 gives 0.12345.
        if (pick(4) == 0)
            return double(pick(100001)) / 100000.0;
        return positions[pick(int(std::size(positions)))];
    }

    // Sends one request from a random tablet, checks the reply against the model, then updates the
    // model. Returns the first mismatch together with the request and reply, or an empty string.
    QString tabletRequest()
    {
        // Repeated entries are weights: a move is three times as likely as a cancel.
        static const QString phases[] = {QStringLiteral("begin"),     QStringLiteral("begin"),
                                         QStringLiteral("keepAlive"), QStringLiteral("move"),
                                         QStringLiteral("move"),      QStringLiteral("move"),
                                         QStringLiteral("end"),       QStringLiteral("end"),
                                         QStringLiteral("cancel"),    QStringLiteral("jump")};
        const int tablet = pick(int(owners.size()));
        const QString phase = phases[pick(int(std::size(phases)))];
        QJsonObject request{{QStringLiteral("phase"), phase},
                            {QStringLiteral("owner"), owners.at(tablet)}};
        // Usually the session the tablet believes it has; sometimes none, or someone else's.
        const int sessionChoice = pick(10);
        // Seven in ten use the tablet's own id. Without one, a begin leaves the key out, while the
        // other phases send an empty string. Two in ten take any id issued so far, live or long
        // ended; the rest, or those drawn before any id exists, send no session key.
        if (sessionChoice < 7) {
            if (phase != QLatin1String("begin") || !believed.at(tablet).isEmpty())
                request.insert(QStringLiteral("session"), believed.at(tablet));
        } else if (sessionChoice < 9 && !issued.isEmpty()) {
            request.insert(QStringLiteral("session"), issued.at(pick(int(issued.size()))));
        }
        if (phase == QLatin1String("move") || phase == QLatin1String("end"))
            request.insert(QStringLiteral("position"), randomPosition());

        const QJsonObject reply = studio.run(request);
        const QString what = compact(request) + QStringLiteral(" -> ") + compact(reply);
        if (reply.contains(QStringLiteral("error"))) {
            // A refused request still goes through the T-bar log and session check, but the tablet
            // keeps its believed id, so later requests can carry one that has ended.
            noteTBarCalls();
            return allowedFailures.contains(reply.value(QStringLiteral("error")).toString())
                       ? QString()
                       : QStringLiteral("unexpected failure: ") + what;
        }
        const QString shape = shapeProblem(phase, reply);
        if (!shape.isEmpty())
            return shape + QStringLiteral(": ") + what;

        const QString session = reply.value(QStringLiteral("session")).toString();
        if (phase == QLatin1String("begin")) {
            // A new id becomes the live session. A known id is a resume, allowed only if it is
            // still live and belongs to this tablet.
            if (!issued.contains(session)) {
                issued.append(session);
            } else if (session != liveSession || owners.at(tablet) != liveOwner) {
                return QStringLiteral("a session that was not live was resumed: ") + what;
            }
            liveSession = session;
            liveOwner = owners.at(tablet);
            believed[tablet] = session;
        } else {
            // Only the live session's own tablet gets anything done.
            if (request.value(QStringLiteral("session")).toString() != liveSession ||
                owners.at(tablet) != liveOwner || liveSession.isEmpty())
                return QStringLiteral("a request outside the live session succeeded: ") + what;
            // A cancel reply has no session key and a finished end has an empty one, so both make
            // the tablet forget its id; a held reply keeps it.
            if (session.isEmpty())
                believed[tablet].clear();
        }
        if (phase == QLatin1String("move")) {
            // Rounded, not truncated, since a step divided and multiplied by 1023 can land just
            // below its whole number.
            const int units =
                int(std::lround(reply.value(QStringLiteral("position")).toDouble() * 1023));
            if (units != studio.tbar->value())
                return QStringLiteral("the reply's position is not where the T-bar is: ") + what;
        }
        // Must follow the session check above: an end or cancel that succeeded has closed the
        // session, and this call then clears liveSession.
        noteTBarCalls();
        return {};
    }

    std::mt19937 random;
    test::TransitionFixture studio;
    // Shares its index with believed: entry i of both belongs to the same tablet.
    QStringList owners;
    QStringList believed; // the session id each tablet holds on to
    QStringList issued;   // every session id handed out
    // Empty when no session is live; liveOwner means something only while this is set.
    QString liveSession;
    QString liveOwner;
    // While true, the final check lets the T-bar stand anywhere.
    bool computerTouched = false;
    // Declared after studio so that it is destroyed first. The dialog is a child of studio.window,
    // which would otherwise delete it and leave this pointer to delete it again.
    std::unique_ptr<QDialog> dialog;
};

} // namespace

class TBarPropertyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Stops at the first failing seed, since QFAIL returns from the function. Constructing Traffic
    // with the printed seed replays the same choices.
    void randomTrafficNeverLeavesTheTBarStuck()
    {
        for (unsigned seed = 1; seed <= sequences; ++seed) {
            Traffic traffic(seed);
            const QString problem = traffic.run();
            if (!problem.isEmpty())
                QFAIL(qPrintable(QStringLiteral("seed %1, %2").arg(seed).arg(problem)));
        }
    }
};

TAVLO_TEST_MAIN(TBarPropertyTest)
#include "test_tbar_property.moc"
