// T-bar sessions as sequences of what tablets send and what happens at the computer, each with
// the reply it must get and the T-bar calls OBS must see (positions set, releases).
//
// A script line is "<step> [=> <reply>] [| <T-bar calls>]":
//   A begin {...}        tablet A (owner "tablet-A") sends phase "begin" with these extra fields;
//                        phases other than "begin" carry "session": "$S" unless they say otherwise
//   computer tbar 700    the operator drags OBS's T-bar; also "computer profile|collection|
//                        transition NAME" and "computer studio off|on"
//   dialog open|close    a modal OBS dialog
//   program 0.5          OBS's program transition stands at that time
//   wait 10000 / poll    the clock moves on (milliseconds) and the 100 ms poll runs
//   stop / start         the service stops or starts transitions
//   check tbar N | session live|none | completed N | cancelled N
// A reply is "!message" for a failure, or the JSON reply with "position" in T-bar units (0..1023).
// "$NEW" is a fresh session id (from then on "$S"), "$OLD" the one before it, "$100" an owner of
// 100 characters. Without "|" the step must make no T-bar call.
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/transition_studio.h"

#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>
#include <memory>

using namespace tavlo;

namespace {

// Anchored at both ends and limited to lower-case hex digits, so an id in braces or with capital
// letters does not count as a session id.
const QRegularExpression
    uuidPattern(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

// Runs the lines of one script against one studio, so each line starts from what the lines before
// it left behind. A line goes through step, which cuts it up, then perform, which picks the
// action; tablet steps go on to request and checks to check. Each of these hands back an empty
// string on success, and step adds the comparison of the T-bar calls.
class ScriptRunner {
public:
    // Runs one line; an empty string when it went as scripted, otherwise what differed.
    QString step(const QString &line)
    {
        // The line is cut from its end: first the T-bar calls, then the reply, and what remains is
        // the action. For "A end {"position":0.9} => {...} | set 921, release" the calls become
        // "set 921" and "release".
        QString rest = line;
        QStringList calls;
        const int bar = rest.indexOf(QStringLiteral(" | "));
        if (bar >= 0) {
            calls = rest.mid(bar + 3).split(QStringLiteral(", "));
            rest = rest.left(bar);
        }
        QString expected;
        const int arrow = rest.indexOf(QStringLiteral(" => "));
        if (arrow >= 0) {
            expected = rest.mid(arrow + 4);
            rest = rest.left(arrow);
        }

        // Cleared just before the action, so that calls made by earlier lines or while the studio
        // was set up are not counted against this one.
        fake_frontend::clearTBarCalls();
        // A wrong reply is reported before the calls are looked at, so a step that gets both wrong
        // shows the reply's problem.
        const QString problem = perform(rest.trimmed(), expected);
        if (!problem.isEmpty())
            return problem;
        // Order and number both count: "set 0, release" does not match "release, set 0". Without "
        // | " the expected list is empty, so one unexpected call fails the step.
        if (fake_frontend::tbarCalls() != calls)
            return QStringLiteral("T-bar calls [%1], expected [%2]")
                .arg(fake_frontend::tbarCalls().join(QStringLiteral(", ")),
                     calls.join(QStringLiteral(", ")));
        return {};
    }

private:
    QString substitute(QString text) const
    {
        // "$NEW" is not handled here, because its value is known only once the reply has arrived;
        // request fills it in before it calls this.
        text.replace(QStringLiteral("$100"), QString(100, QLatin1Char('x')));
        text.replace(QStringLiteral("$101"), QString(101, QLatin1Char('x')));
        // Needs two ids issued so far; with fewer, a text that matches no real session stands in.
        text.replace(QStringLiteral("$OLD"), sessions.size() > 1 ? sessions.at(sessions.size() - 2)
                                                                 : QStringLiteral("no-old"));
        text.replace(QStringLiteral("$S"),
                     sessions.isEmpty() ? QStringLiteral("no-session") : sessions.last());
        return text;
    }

    // The expected reply matters to tablet steps alone; the other verbs are judged by their T-bar
    // calls and by later check lines.
    QString perform(const QString &action, const QString &expected)
    {
        // A missing word reads as an empty string, so "poll" or "stop" needs no argument.
        // Everything from the third word on is joined again with spaces, which keeps JSON such as
        // {"owner":"tablet-A "} intact after the split.
        const QStringList words = action.split(QLatin1Char(' '));
        const QString verb = words.value(0);
        const QString argument = words.value(1);
        const QString value = words.mid(2).join(QLatin1Char(' '));
        if (verb == QLatin1String("A") || verb == QLatin1String("B") || verb == QLatin1String("C"))
            return request(verb, argument, words.mid(2).join(QLatin1Char(' ')), expected);

        // These steps change the widget or the frontend directly, without telling the transition
        // control. It has to find out by itself, on the next request or the next poll.
        if (verb == QLatin1String("computer")) {
            if (argument == QLatin1String("tbar"))
                studio.tbar->setValue(value.toInt());
            else if (argument == QLatin1String("profile"))
                fake_frontend::setProfile(value);
            else if (argument == QLatin1String("collection"))
                fake_frontend::setSceneCollection(value);
            else if (argument == QLatin1String("transition"))
                obs_frontend_set_current_transition(value == QLatin1String("Cut") ? studio.cut
                                                                                  : studio.swipe);
            else if (argument == QLatin1String("studio")) {
                // OBS builds a new T-bar, at 0, whenever Studio Mode comes on.
                fake_frontend::setStudioMode(value == QLatin1String("on"));
                // The fixture keeps the same T-bar widget throughout, so it is set back to 0 by
                // hand, when Studio Mode goes off as well as when it comes on.
                studio.tbar->setValue(0);
            } else
                return QStringLiteral("unknown change at the computer: ") + action;
        } else if (verb == QLatin1String("dialog")) {
            if (argument == QLatin1String("open")) {
                // The modal flag has to be set before the dialog is shown to take effect. The
                // check after it stops the script if Qt reports no modal widget, since the
                // refusals expected later would then be tested without their cause.
                dialog = std::make_unique<QDialog>(&studio.window);
                dialog->setModal(true);
                dialog->show();
                if (!QApplication::activeModalWidget())
                    return QStringLiteral("the dialog did not become modal");
            } else {
                // Destroying the dialog also ends its modality, so the next begin is no longer
                // blocked.
                dialog.reset();
            }
        } else if (verb == QLatin1String("program")) {
            // Made at the first "program" step and then kept, so that "program 1" finishes the
            // same transition that "program 0.5" left half-way.
            if (!program)
                program = std::make_unique<test::ProgramTransition>(studio.fade);
            program->standAt(argument.toFloat());
        } else if (verb == QLatin1String("wait")) {
            studio.wait(argument.toLongLong());
        } else if (verb == QLatin1String("poll")) {
            // No time is added, so what this poll finds is a change at the computer and not a
            // session that ran out.
            studio.wait(0);
        } else if (verb == QLatin1String("stop")) {
            studio.control.stop();
        } else if (verb == QLatin1String("start")) {
            studio.control.start();
        } else if (verb == QLatin1String("check")) {
            return check(argument, value);
        } else {
            return QStringLiteral("unknown step: ") + action;
        }
        return {};
    }

    // Looks at the widget, the fake's counters and the control without sending a request, so a
    // check does not prolong the session. It still passes through step, and therefore must cause
    // no T-bar call either.
    QString check(const QString &what, const QString &value)
    {
        int actual = 0;
        if (what == QLatin1String("tbar"))
            actual = studio.tbar->value();
        else if (what == QLatin1String("completed"))
            actual = fake_frontend::completedManualTransitions();
        else if (what == QLatin1String("cancelled"))
            actual = fake_frontend::cancelledManualTransitions();
        else if (what == QLatin1String("session"))
            return studio.control.hasSession() == (value == QLatin1String("live"))
                       ? QString()
                       : QStringLiteral("the session is not ") + value;
        else
            return QStringLiteral("unknown check: ") + what;
        return actual == value.toInt()
                   ? QString()
                   : QStringLiteral("%1 is %2, expected %3").arg(what).arg(actual).arg(value);
    }

    // Builds the request with its default fields, lets the script's extra fields replace them,
    // sends it and compares the reply. A failure is compared by its message, a success as a whole
    // JSON object.
    QString request(const QString &tablet, const QString &phase, const QString &extra,
                    const QString &expected)
    {
        QJsonObject body{{QStringLiteral("phase"), phase},
                         {QStringLiteral("owner"), QStringLiteral("tablet-") + tablet}};
        // A plain begin names no session and so asks for a new one. The other phases name the
        // latest id, or an empty one if none has been issued.
        if (phase != QLatin1String("begin"))
            body.insert(QStringLiteral("session"),
                        sessions.isEmpty() ? QString() : sessions.last());
        if (!extra.isEmpty()) {
            // The placeholders are filled in before parsing. Text that is not valid JSON gives an
            // empty object, so a typing error in a script fails here instead of sending the
            // request without its extra fields.
            const QJsonObject fields = QJsonDocument::fromJson(substitute(extra).toUtf8()).object();
            if (fields.isEmpty())
                return QStringLiteral("bad extra fields: ") + extra;
            for (auto field = fields.begin(); field != fields.end(); ++field)
                body.insert(field.key(), field.value());
        }

        QJsonObject reply = studio.run(body);
        // Just the message is compared. A successful reply has no "error" and reads as an empty
        // message, so it cannot pass for the expected failure.
        if (expected.startsWith(QLatin1Char('!'))) {
            const QString message = reply.value(QStringLiteral("error")).toString();
            return message == expected.mid(1)
                       ? QString()
                       : QStringLiteral("reply %1, expected the failure \"%2\"")
                             .arg(QString::fromUtf8(
                                      QJsonDocument(reply).toJson(QJsonDocument::Compact)),
                                  expected.mid(1));
        }

        // Positions are compared in T-bar units, and must be exactly units ÷ 1023.
        if (reply.contains(QStringLiteral("position"))) {
            // A reply of 512/1023 becomes 512 and passes. A plain 0.5 would give 511.5, round to
            // 512 and then differ from 512/1023 by about 0.0005, far more than the 1e-12 allowed
            // for floating-point error.
            const double position = reply.value(QStringLiteral("position")).toDouble();
            const int units = int(std::lround(position * TransitionControl::tbarMaximum));
            if (std::abs(position - units / double(TransitionControl::tbarMaximum)) > 1e-12)
                return QStringLiteral("position %1 is not a T-bar step").arg(position);
            reply.insert(QStringLiteral("position"), units);
        }
        QString want = expected;
        // The id must look like a UUID and must not have been issued before in this script. It is
        // stored before the expected reply is built, so from here on "$S" means the new session.
        if (want.contains(QStringLiteral("$NEW"))) {
            const QString id = reply.value(QStringLiteral("session")).toString();
            if (!uuidPattern.match(id).hasMatch() || sessions.contains(id))
                return QStringLiteral("\"%1\" is not a fresh session id").arg(id);
            sessions.append(id);
            want.replace(QStringLiteral("$NEW"), id);
        }
        // Whole objects are compared, so a key too many fails as surely as one missing. That is
        // how the scripts prove that the reply to cancel has no "session".
        const QJsonObject wanted = QJsonDocument::fromJson(substitute(want).toUtf8()).object();
        if (reply == wanted)
            return {};
        return QStringLiteral("reply %1, expected %2")
            .arg(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)),
                 QString::fromUtf8(QJsonDocument(wanted).toJson(QJsonDocument::Compact)));
    }

    // Must stay ahead of the dialog and the program transition: members are destroyed in reverse
    // order. If the studio went first, its window would delete the dialog as its child, and the
    // unique_ptr would then delete it a second time.
    test::TransitionFixture studio;
    // Every id issued in this script, oldest first; the last is "$S" and the one before it "$OLD".
    QStringList sessions;
    std::unique_ptr<QDialog> dialog;
    std::unique_ptr<test::ProgramTransition> program;
};

// The leading "!" belongs to the script's notation for a failure, so these texts can be appended
// directly after "=> ".
const char *const ended = "!This manual transition ended or changed. Move the T-bar again.";
const char *const changedAtComputer = "!OBS’s transition was changed on the computer.";

} // namespace

// Each data row is one script, and rows share nothing: every row gets its own runner and with it a
// new studio.
class TBarSessionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scripts_data()
    {
        QTest::addColumn<QStringList>("script");
        // Has no " | " part, so it also states that beginning a session does not touch OBS's
        // T-bar.
        const QString begun = QStringLiteral("A begin => {\"session\":\"$NEW\",\"position\":0}");
        // A move that sets the T-bar without releasing it. The position stays text so that it
        // reaches the JSON exactly as written, and the units fill both the reply and the expected
        // call: "0.4" with 409 expects "position":409 and "set 409".
        const auto held = [](const char *position, int units) {
            return QStringLiteral("A move {\"position\":%1} => {\"session\":\"$S\",\"outcome\":"
                                  "\"held\",\"position\":%2} | set %2")
                .arg(QString::fromLatin1(position))
                .arg(units);
        };
        const auto row = [](const char *name, const QStringList &script) {
            QTest::newRow(name) << script;
        };

        row("drive, then complete at the far end",
            {begun, held("0.5", 512), "check tbar 512", held("0.25", 256),
             R"(A end {"position":1.0} => {"session":"","outcome":"complete","position":0} | set 1023, release)",
             "check completed 1", "check session none", "check tbar 0",
             QStringLiteral("A keepAlive => ") + ended});
        // 0.9 × 1023 is 920.7, which rounds to 921, the lowest unit shown here to complete; the
        // row for 920 below shows the other side of that limit.
        row("end at 0.9 is 921: complete",
            {begun, held("0.5", 512),
             R"(A end {"position":0.9} => {"session":"","outcome":"complete","position":0} | set 921, release)",
             "check completed 1", "check cancelled 0"});
        // 0.1 × 1023 is 102.3 and rounds to 102, which still cancels, while 103 in the next row is
        // held.
        row("end at 0.1 is 102: cancel",
            {begun, held("0.5", 512),
             R"(A end {"position":0.1} => {"session":"","outcome":"cancel","position":0} | set 102, release)",
             "check cancelled 1", "check completed 0", "check session none"});
        // 0.1006 × 1023 is about 102.9 and rounds to 103. The T-bar is released but the session
        // lives on, so the silence limit still applies and rolls it back later.
        row("end at 0.1006 is 103: held, released, still the tablet's",
            {begun, held("0.5", 512),
             R"(A end {"position":0.1006} => {"session":"$S","outcome":"held","position":103} | set 103, release)",
             "check tbar 103", "check session live",
             R"(A keepAlive => {"session":"$S","position":103})", "wait 10001 | set 0, release",
             "check tbar 0", "check session none"});
        row("end at 0.8993 is 920: held",
            {begun, held("0.5", 512),
             R"(A end {"position":0.8993} => {"session":"$S","outcome":"held","position":920} | set 920, release)",
             "check completed 0", "check tbar 920", "check session live"});
        // The T-bar was never set, so there is nothing to release and OBS counts no cancelled
        // transition, although the reply says "cancel".
        row("end at 0 before any move",
            {begun, R"(A end {"position":0} => {"session":"","outcome":"cancel","position":0})",
             "check session none", "check cancelled 0"});
        // The T-bar already stands at 0, so no call is needed. A begin that names the tablet's own
        // live session resumes it under the same id instead of issuing a new one.
        row("a first move to 0 leaves OBS alone",
            {begun, R"(A move {"position":0} => {"session":"$S","outcome":"held","position":0})",
             R"(A begin {"session":"$S"} => {"session":"$S","position":0})",
             R"(A cancel => {"outcome":"cancel","position":0})", "check session none"});
        // Unlike the two rows above, OBS has been driven here, so ending at 0 must still set and
        // release the T-bar even though it already stands there.
        row("moves to both ends and back to 0",
            {begun, held("1", 1023), held("0", 0),
             R"(A end {"position":0} => {"session":"","outcome":"cancel","position":0} | set 0, release)",
             "check cancelled 1"});
        // The limit includes 100. The keepAlive has to repeat the long owner, because the default
        // "tablet-A" is not the owner of this session.
        row("owner of 100 characters, not 101",
            {R"(A begin {"owner":"$101"} => !Reconnect the tablet before using the T-bar.)",
             R"(A begin {"owner":""} => !Reconnect the tablet before using the T-bar.)",
             R"(A begin {"owner":7} => !Reconnect the tablet before using the T-bar.)",
             R"(A begin {"owner":"$100"} => {"session":"$NEW","position":0})",
             R"(A keepAlive {"owner":"$100"} => {"session":"$S","position":0})"});
        // A stranger's begin is told about the other device, while a stranger's move is told that
        // the session ended. Neither disturbs the owner's position. Owners are compared exactly,
        // so "tablet-A " with a trailing space is a stranger too.
        row("two tablets, and an outdated session id",
            {begun, held("0.4", 409), "B begin => !Another device is controlling this transition.",
             R"(B begin {"session":"$S"} => !Another device is controlling this transition.)",
             QStringLiteral("B move {\"position\":0.9} => ") + ended,
             R"(A keepAlive => {"session":"$S","position":409})",
             R"(A begin {"session":"$S"} => {"session":"$S","position":409})",
             // A lost its id and starts over: its old session goes back first.
             "A begin => {\"session\":\"$NEW\",\"position\":0} | set 0, release", "check tbar 0",
             R"(A begin {"session":"$OLD"} => !Another device is controlling this transition.)",
             QStringLiteral(R"(A move {"session":"$OLD","position":0.5} => )") + ended,
             R"(A begin {"session":"$S","owner":"tablet-B"} => !Another device is controlling this transition.)",
             R"(A keepAlive {"owner":"tablet-A "} => !This manual transition ended or changed. Move the T-bar again.)",
             R"(A keepAlive => {"session":"$S","position":0})"});
        // The limit is passed only after more than 10000 ms: at exactly 10000 the session lives,
        // one millisecond later it is rolled back.
        row("ten seconds of silence roll the T-bar back",
            {begun, held("0.5", 512), "wait 10000", "check session live", "wait 1 | set 0, release",
             "check tbar 0", "check session none", "check cancelled 1",
             QStringLiteral(R"(A move {"position":0.6} => )") + ended});
        row("silence before any move ends without touching OBS",
            {begun, "wait 10001", "check session none"});
        // Each gap is 9000 ms, below the limit, though together they come to 45000. The last
        // request is the refused end, so 9000 + 1001 = 10001 ms of silence finally ends the
        // session.
        row("every accepted request keeps the session alive, refused ones too",
            {begun, held("0.3", 307), "wait 9000",
             R"(A keepAlive => {"session":"$S","position":307})", "wait 9000",
             "A jump => !Choose a valid T-bar action.", "wait 9000",
             R"(A move {"position":"0.5"} => !Choose a T-bar position.)", "wait 9000",
             R"(A end {"position":1.2} => !Choose a T-bar position between its two ends.)",
             "wait 9000", "check session live", "wait 1001 | set 0, release"});
        // The operator wins: the session ends without a set or a release, and the T-bar stays at
        // 700. The first request learns the reason; the next finds no session, and the long wait
        // shows that no late rollback follows.
        row("the T-bar moved at the computer, a request notices first",
            {begun, held("0.5", 512), "computer tbar 700",
             QStringLiteral(R"(A move {"position":0.6} => )") + changedAtComputer,
             "check session none", "check tbar 700",
             QStringLiteral(R"(A move {"position":0.6} => )") + ended, "wait 20000",
             "check tbar 700"});
        // The poll has already dropped the session, so the begin is judged afresh and refused
        // because the T-bar stands at 700.
        row("the T-bar moved at the computer, the poll notices first",
            {begun, held("0.5", 512), "computer tbar 700", "poll", "check session none",
             "check tbar 700", "A begin => !Wait for the current OBS transition to finish."});
        // Starting over normally rolls the tablet's old session back first. Here the position is
        // the operator's, so it must be left at 650.
        row("starting over after the computer moved the T-bar",
            {begun, held("0.5", 512), "computer tbar 650",
             "A begin => !Wait for the current OBS transition to finish.", "check tbar 650",
             "check session none"});
        // The T-bar stays at 512 with no call made: a session that lost its profile may not roll
        // anything back.
        row("another profile under the session",
            {begun, held("0.5", 512), "computer profile Rehearsal",
             QStringLiteral("A keepAlive => ") + changedAtComputer, "check tbar 512",
             "check session none"});
        row("another scene collection, the poll notices",
            {begun, held("0.5", 512), "computer collection Other", "poll", "check session none",
             "check tbar 512"});
        // The end is refused before its position is used, so the T-bar does not jump to 1023 on a
        // transition the tablet did not start with.
        row("another transition under the session",
            {begun, held("0.5", 512), "computer transition Cut",
             QStringLiteral(R"(A end {"position":1.0} => )") + changedAtComputer,
             "check tbar 512"});
        // With Studio Mode off, its own message takes precedence over the one for an ended
        // session. The T-bar is at 0 once the mode is back, so a new session can begin.
        row("Studio Mode turned off under the session",
            {begun, held("0.5", 512), "computer studio off", "poll", "check session none",
             R"(A move {"position":0.5} => !Enable Studio Mode and update the Tavlo plugin to use the T-bar.)",
             "computer studio on", "A begin => {\"session\":\"$NEW\",\"position\":0}"});
        // The begin with "$S" resumes a live session and passes in spite of the dialog. B asks for
        // a new session and has to wait until the dialog is closed.
        row("a modal dialog blocks only begin",
            {begun, held("0.5", 512), "dialog open", held("0.6", 614),
             R"(A begin {"session":"$S"} => {"session":"$S","position":614})",
             R"(A end {"position":1.0} => {"session":"","outcome":"complete","position":0} | set 1023, release)",
             "B begin => !Finish the open OBS dialog before using the T-bar.", "dialog close",
             "B begin => {\"session\":\"$NEW\",\"position\":0}"});
        row("begin while the T-bar is off zero",
            {"computer tbar 5", "A begin => !Wait for the current OBS transition to finish.",
             "computer tbar 0", begun});
        // At time 1 the program transition counts as finished, so the same begin is then accepted.
        row("begin while OBS's program transition runs",
            {"program 0.5", "A begin => !Wait for the current OBS transition to finish.",
             "program 1", begun});
        row("cancel rolls back and has no session key",
            {begun, held("0.7", 716),
             "A cancel => {\"outcome\":\"cancel\",\"position\":0} | set 0, release",
             "check cancelled 1", "check tbar 0", "check session none"});
        // The refused requests leave the session alive. Just above 0, 0.0005 × 1023 is about 0.51
        // and rounds to 1, while 0.0004 gives about 0.41 and rounds to 0.
        row("positions a tablet may send",
            {begun, "A move => !Choose a T-bar position.",
             R"(A move {"position":"0.5"} => !Choose a T-bar position.)",
             R"(A move {"position":null} => !Choose a T-bar position.)",
             R"(A move {"position":true} => !Choose a T-bar position.)",
             R"(A move {"position":1.2} => !Choose a T-bar position between its two ends.)",
             R"(A move {"position":-0.001} => !Choose a T-bar position between its two ends.)",
             R"(A end {"position":1.0001} => !Choose a T-bar position between its two ends.)",
             "check session live", held("0.0005", 1), held("0.0004", 0)});
        row("stopping rolls the session back",
            {begun, held("0.3", 307), "stop | set 0, release", "check session none",
             "A keepAlive => !OBS is not ready for transitions.", "start", begun});
        // The release did not end the session, so the poll still compares the T-bar with 512,
        // finds 600 and gives the session up without touching it.
        row("a released T-bar left half-way, then taken at the computer",
            {begun, held("0.5", 512),
             R"(A end {"position":0.5} => {"session":"$S","outcome":"held","position":512} | set 512, release)",
             "computer tbar 600", "poll", "check session none", "check tbar 600"});
        // The session is checked before the phase: "nothing" is told that the session ended,
        // whereas "jump" in an earlier row, with a live session, is told to choose a valid action.
        // A null session in a begin counts as none given.
        row("requests without a session",
            {QStringLiteral("A keepAlive => ") + ended,
             QStringLiteral(R"(A move {"position":0.5} => )") + ended,
             QStringLiteral("A cancel => ") + ended, QStringLiteral("A nothing => ") + ended,
             R"(A begin {"session":null} => {"session":"$NEW","position":0})"});
    }
    void scripts()
    {
        QFETCH(QStringList, script);
        ScriptRunner runner;
        // Stops at the first line that differs, because the lines after it rely on the state it
        // should have left.
        for (const QString &line : std::as_const(script)) {
            const QString problem = runner.step(line);
            if (!problem.isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(line, problem)));
        }
    }
};

TAVLO_TEST_MAIN(TBarSessionsTest)
#include "test_tbar_sessions.moc"
