// The HTTP server over real sockets (inside the test's private network namespace): routes,
// guards, limits and restarts as a tablet sees them.
#include "common/failure.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_client.h"
#include "transport/http_response.h"
#include "transport/transport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSysInfo>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tavlo;
using test::exchange;
using test::parseReply;
using test::TestClient;

namespace {

constexpr quint16 port = 4456;
// Its first eight characters come back in the .local name that the Host rows of routes_data()
// expect to be accepted, so the two have to be changed together.
const QString helper = QStringLiteral("5b1c7a52-2f0e-4c55-9a55-0d3c2c1f0a11");

// A body that is not a JSON object gives an empty object, so the comparison in the test fails
// instead of the parsing.
QJsonObject bodyObject(const test::HttpReply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

// Headers are pasted in as they are, so each must end with its own line break; an empty string is
// fine. The length is counted in bytes from the body, 2 for "{}", so a request with a false length
// has to be written out by hand.
QByteArray post(const QByteArray &path, const QByteArray &headers, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Lets the event loop run until the condition holds; false after three seconds.
bool eventually(const std::function<bool()> &condition)
{
    QElapsedTimer waited;
    waited.start();
    // The condition is tried before the first wait, so one that already holds costs no time, and
    // it is tried again after every wait.
    while (!condition()) {
        if (waited.elapsed() > 3000)
            return false;
        // The transport runs on this thread's event loop. Sleeping without running it would keep
        // the awaited change from ever happening.
        test::spin(5);
    }
    return true;
}

// Reads what has arrived; true once the connection has ended (closed or reset).
bool ended(test::RawConnection &connection)
{
    bool open = true;
    // What drain() returns is thrown away here. Do not use this on a connection whose answer is
    // still to be compared; SlowFetch therefore collects its bytes itself.
    connection.drain(open);
    return !open;
}

// A tablet fetching a large state document over a slow link: its request is complete and its
// answer is still being sent, which keeps the connection open. It reads nothing until told to.
struct SlowFetch {
    test::RawConnection connection;
    QByteArray received;
    // Cleared by drain() once the server has closed, which is what ends readToTheEnd().
    bool open = true;

    explicit SlowFetch(const char *source) : connection(port, 4096, source)
    {
        connection.send("GET /state HTTP/1.1\r\n\r\n");
    }
    // The answer has begun to arrive and the connection is still open.
    bool isBeingAnswered()
    {
        bool stillOpen = true;
        // Looks without taking anything. Reading would make room for more of the answer and could
        // let it finish, while the tests need it to stay under way.
        const bool arrived = connection.hasUnread(stillOpen);
        return arrived && stillOpen;
    }
    // Takes the whole answer as fast as it comes; true once the server closed after it.
    bool readToTheEnd()
    {
        QElapsedTimer waited;
        waited.start();
        while (open && waited.elapsed() < 5000) {
            received += connection.drain(open);
            // The server can write the next part only when the event loop runs, so each read is
            // followed by a turn of the loop, without any sleep.
            QCoreApplication::processEvents();
        }
        return !open;
    }
};

using Connections = std::vector<std::unique_ptr<test::RawConnection>>;

// Connections from `source` that send nothing; each is counted by the transport before the next
// opens, so they are accepted in this order.
bool openIdle(Connections &into, const Transport &transport, const char *source, int count)
{
    for (int i = 0; i < count; ++i) {
        const int before = transport.connectionCount();
        into.push_back(std::make_unique<test::RawConnection>(port, 0, source));
        // Expects exactly one connection more, so nothing else may come or go meanwhile. Once
        // every slot is taken the count cannot rise and this fails after the three seconds of
        // eventually(). Connections opened before a failure stay in the list.
        if (!into.back()->isConnected() ||
            !eventually([&] { return transport.connectionCount() == before + 1; }))
            return false;
    }
    return true;
}

// Waits for the count of event clients, which rises only when the request has been handled and not
// already on acceptance. A connection that failed to open needs no check of its own: it shows as a
// count that does not rise.
bool openStreams(Connections &into, const Transport &transport, const char *source, int count)
{
    for (int i = 0; i < count; ++i) {
        const int before = transport.eventClientCount();
        into.push_back(std::make_unique<test::RawConnection>(port, 0, source));
        into.back()->send("GET /events HTTP/1.1\r\n\r\n");
        if (!eventually([&] { return transport.eventClientCount() == before + 1; }))
            return false;
    }
    return true;
}

bool noneEnded(const Connections &connections)
{
    // Asking takes the waiting bytes off each connection, which does no harm to event streams
    // whose frames nobody compares. An empty list gives true.
    for (const auto &connection : connections)
        if (ended(*connection))
            return false;
    return true;
}

// Runs the event loop until the connection has ended; the milliseconds it took, -1 past `limitMs`.
qint64 msUntilEnded(test::RawConnection &connection, const QElapsedTimer &since, qint64 limitMs)
{
    // The clock belongs to the caller, who starts it before connecting, so the result includes the
    // time to connect and is never shorter than the server's own wait. The -1 lies below every
    // lower bound, so a connection that stays open fails the same check as one closed too early.
    while (!ended(connection)) {
        if (since.elapsed() > limitMs)
            return -1;
        test::spin(5);
    }
    return since.elapsed();
}

// What a tablet sees of /health when it connects from `source`.
int healthStatusFrom(const QHostAddress &source)
{
    TestClient client(port, QHostAddress::LocalHost, source);
    if (!client.waitConnected())
        return 0;
    client.send("GET /health HTTP/1.1\r\n\r\n");
    // The server closes after each plain reply, so the end of the connection marks the end of the
    // answer. A result of 0 means that no connection came about.
    client.waitClosed();
    return parseReply(client.received()).status;
}

} // namespace

// Every test, and every row of a data table, gets a new Transport on the same port: init() builds
// it and cleanup() destroys it. The callbacks capture this object and use the members below, so a
// test sees the commands that arrived and can change the served document at any moment.
class TransportTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Transport> transport;
    QList<QJsonObject> commands;
    // Read by the provider at each call, so assigning a new value is enough to change the next
    // answer.
    QJsonObject state;

    // The plain request's time limit shortened, so the rule shows without waiting ten seconds.
    static constexpr int shortRequestTimeoutMs = 1000;
    // Replaces the transport made by init() and must run before any connection is opened. Only the
    // state provider is set, so this transport is meant for tests that complete no command. A
    // failed check in here leaves just this helper, while the test itself is still marked as
    // failed.
    void restartWithShortRequestTimeout()
    {
        transport.reset();
        TransportTiming timing;
        timing.requestTimeoutMs = shortRequestTimeoutMs;
        transport = std::make_unique<Transport>(nullptr, timing);
        transport->stateProvider = [this] { return state; };
        QVERIFY(transport->start(port, helper));
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test uses one object for all tests, so commands of the preceding test or row would
        // otherwise still be listed.
        commands.clear();
        state = {
            {QStringLiteral("scenes"), QJsonArray{QStringLiteral("Main")}},
            {QStringLiteral("ndiSources"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("PC (OBS Program)")},
                                    {QStringLiteral("url"), QStringLiteral("127.0.0.1:5961")}}}}};
        transport = std::make_unique<Transport>(nullptr);
        transport->stateProvider = [this] { return state; };
        // The action picks the outcome: "fail" raises the service's own kind of failure,
        // "bad_alloc" a library exception, and everything else succeeds. The non-ASCII scene name
        // shows that an error text arrives as UTF-8, and the loopback address in the success reply
        // must come back unchanged.
        transport->commandHandler = [this](const QJsonObject &command) {
            commands.append(command);
            const QString action = command.value(QStringLiteral("action")).toString();
            if (action == QLatin1String("fail"))
                fail(QStringLiteral("Scene “Ünknown” does not exist"));
            if (action == QLatin1String("bad_alloc"))
                throw std::bad_alloc();
            return QJsonObject{{QStringLiteral("ok"), true},
                               {QStringLiteral("url"), QStringLiteral("127.0.0.1:1")}};
        };
        QVERIFY(transport->start(port, helper));
        QVERIFY(transport->statusText().isEmpty());
    }
    // Gives the port back before the next init() listens on it.
    void cleanup() { transport.reset(); }

    void healthWithoutHeaders()
    {
        const QByteArray reply = exchange(port, {"GET /health HTTP/1.1\r\n\r\n"});
        const QByteArray body =
            "{\"helperID\":\"" + helper.toUtf8() + "\",\"service\":\"Tavlo\",\"version\":2}";
        // The reply is compared byte for byte, so the order of the headers counts too. The request
        // has no Host header, which must be accepted.
        QCOMPARE(reply, QByteArray("HTTP/1.1 200 OK\r\n"
                                   "Content-Type: application/json\r\n"
                                   "Content-Length: ") +
                            QByteArray::number(body.size()) +
                            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        // The body tells two kinds of refusal apart: a request that is malformed as HTTP gets
        // "{}", while one that was understood and then refused gets an error text. routes() relies
        // on this difference.
        QTest::addColumn<QByteArray>("body");
        // The path is compared as a whole, so a query string turns a known route into an unknown
        // one.
        QTest::newRow("state with a query string")
            << QByteArray("GET /state?full=1 HTTP/1.1\r\n\r\n") << 404
            << QByteArray("{\"error\":\"Not found\"}");
        QTest::newRow("unknown GET") << QByteArray("GET /favicon.ico HTTP/1.1\r\n\r\n") << 404
                                     << QByteArray("{\"error\":\"Not found\"}");
        QTest::newRow("method is case-sensitive") << QByteArray("get /health HTTP/1.1\r\n\r\n")
                                                  << 404 << QByteArray("{\"error\":\"Not found\"}");
        QTest::newRow("GET of the command route") << QByteArray("GET /command HTTP/1.1\r\n\r\n")
                                                  << 404 << QByteArray("{\"error\":\"Not found\"}");
        // This row and the next differ only in the content type, and the result goes from 403 to
        // 404: the guard for POST requests is asked before the path is looked up.
        QTest::newRow("POST to an unknown path without JSON")
            << post("/nowhere", "", "{}") << 403
            << QByteArray("{\"error\":\"Use the Tavlo app to control OBS\"}");
        QTest::newRow("POST to an unknown path with JSON")
            << post("/nowhere", "Content-Type: application/json\r\n", "{}") << 404
            << QByteArray("{\"error\":\"Not found\"}");
        // Browsers add an Origin header to a POST from a web page, and a page cannot leave it out.
        // Its presence alone is enough for the refusal, although the content type is right.
        QTest::newRow("command with an Origin")
            << post("/command", "Content-Type: application/json\r\nOrigin: http://evil\r\n",
                    "{\"action\":\"auto\"}")
            << 403 << QByteArray("{\"error\":\"Use the Tavlo app to control OBS\"}");
        // A web page may send text/plain to another site without asking first, which it cannot do
        // with application/json. That is why the content type is part of the guard.
        QTest::newRow("command as text/plain")
            << post("/command", "Content-Type: text/plain\r\n", "{\"action\":\"auto\"}") << 403
            << QByteArray("{\"error\":\"Use the Tavlo app to control OBS\"}");
        // Valid JSON is not enough: the body has to be an object, even when the array holds a
        // proper command.
        QTest::newRow("command that is an array")
            << post("/command", "Content-Type: application/json\r\n", "[{\"action\":\"auto\"}]")
            << 400 << QByteArray("{\"error\":\"Invalid command\"}");
        QTest::newRow("command that is not JSON")
            << post("/command", "Content-Type: application/json\r\n", "{\"action\":") << 400
            << QByteArray("{\"error\":\"Invalid command\"}");
        // A length of zero is well-formed HTTP, so the answer is the command route's own error
        // text and not "{}".
        QTest::newRow("empty command body")
            << post("/command", "Content-Type: application/json\r\n", "") << 400
            << QByteArray("{\"error\":\"Invalid command\"}");
        QTest::newRow("failing command")
            << post("/command", "Content-Type: application/json\r\n", "{\"action\":\"fail\"}")
            << 400 << QStringLiteral("{\"error\":\"Scene “Ünknown” does not exist\"}").toUtf8();
        // The text is what() of the standard exception. Exceptions of foreign types have to be
        // caught as well and answered like any failure.
        QTest::newRow("command failing with a library exception")
            << post("/command", "Content-Type: application/json\r\n", "{\"action\":\"bad_alloc\"}")
            << 400 << QByteArray("{\"error\":\"std::bad_alloc\"}");
        // The two spaces after the method are the only thing wrong with this request.
        QTest::newRow("malformed request line")
            << QByteArray("GET  /health HTTP/1.1\r\n\r\n") << 400 << QByteArray("{}");
        QTest::newRow("HTTP/1.0") << QByteArray("GET /health HTTP/1.0\r\n\r\n") << 400
                                  << QByteArray("{}");
        QTest::newRow("transfer encoding")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
            << 400 << QByteArray("{}");
        // Joined from pieces because a literal handed over as a C string would end at the NUL. The
        // body really is 17 bytes long, so the number before the NUL is right and only what
        // follows it makes the header malformed.
        QTest::newRow("content length followed by a NUL")
            << (QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 17") +
                QByteArray(1, '\0') + "junk\r\n\r\n{\"action\":\"auto\"}")
            << 400 << QByteArray("{}");
        // A page that rebinds its own DNS name to this computer sends that name as Host.
        const QByteArray foreignHost =
            QByteArray("{\"error\":\"Use the computer's address or its .local name\"}");
        QTest::newRow("state for a rebound name")
            << QByteArray("GET /state HTTP/1.1\r\nHost: attacker.example:4456\r\n\r\n") << 403
            << foreignHost;
        QTest::newRow("health for a rebound name")
            << QByteArray("GET /health HTTP/1.1\r\nHost: attacker.example\r\n\r\n") << 403
            << foreignHost;
        // The path is unknown, yet the answer is 403 and not 404: the Host check comes before the
        // routes.
        QTest::newRow("unknown path for a rebound name")
            << QByteArray("GET /nowhere HTTP/1.1\r\nHost: attacker.example\r\n\r\n") << 403
            << foreignHost;
        QTest::newRow("command for a rebound name")
            << post("/command", "Host: attacker.example\r\nContent-Type: application/json\r\n",
                    "{\"action\":\"auto\"}")
            << 403 << foreignHost;
        const QByteArray health =
            "{\"helperID\":\"" + helper.toUtf8() + "\",\"service\":\"Tavlo\",\"version\":2}";
        QTest::newRow("health by the address from the QR code")
            << QByteArray("GET /health HTTP/1.1\r\nHost: 10.77.0.1:4456\r\n\r\n") << 200 << health;
        QTest::newRow("health by the mDNS name")
            << QByteArray("GET /health HTTP/1.1\r\nHost: tavlo-5b1c7a52.local:4456\r\n\r\n") << 200
            << health;
        // Keeps the part of the host name before the first dot, so "studio.lan" would give
        // "studio". The next two rows use it bare and under a foreign domain.
        const QByteArray machine =
            QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0).toUtf8();
        QTest::newRow("health by this computer's name")
            << "GET /health HTTP/1.1\r\nHost: " + machine + ":4456\r\n\r\n"
            << 200 << health;
        // The name under a domain the computer does not call its own (its resolver names none
        // here) is a page that rebound a name made to look like it.
        QTest::newRow("state for this computer's name under a foreign domain")
            << "GET /state HTTP/1.1\r\nHost: " + machine + ".attacker.example\r\n\r\n"
            << 403 << foreignHost;
        // All 48001 bytes are sent, so length and body agree and only the size can be the reason.
        // The refusal is a 400 with "{}", unlike the 413 for a request that outgrows the buffer
        // before its head is complete.
        QTest::newRow("content length too large")
            << (QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 48001\r\n\r\n") +
                QByteArray(48001, ' '))
            << 400 << QByteArray("{}");
    }
    void routes()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const test::HttpReply reply = parseReply(exchange(port, {request}));
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        // Refused requests and malformed ones never reach the command handler.
        if (status == 403 || body == "{}")
            QVERIFY(commands.isEmpty());
    }

    void commandReachesTheHandlerOnce()
    {
        // Application/JSON with a charset parameter counts as JSON; bytes after the body are
        // ignored; the reply goes back exactly as returned (no loopback rewrite).
        const QByteArray request =
            post("/command", "Content-Type: Application/JSON; charset=utf-8\r\n",
                 "{\"action\":\"scene\",\"name\":\"Main\"}") +
            "GET /health HTTP/1.1\r\n\r\n";
        const test::HttpReply reply = parseReply(exchange(port, {request}));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("{\"ok\":true,\"url\":\"127.0.0.1:1\"}"));
        // The bytes after the body form a complete second request. One recorded command and one
        // reply show that they were neither joined to the body nor answered.
        QCOMPARE(commands.size(), 1);
        QCOMPARE(commands.first(), (QJsonObject{{QStringLiteral("action"), QStringLiteral("scene")},
                                                {QStringLiteral("name"), QStringLiteral("Main")}}));
    }

    void stateIsLocalizedForTheTablet()
    {
        // Connecting through 10.77.0.2 makes that the computer's address as the tablet sees it.
        TestClient client(port, QHostAddress(QStringLiteral("10.77.0.2")));
        QVERIFY(client.waitConnected());
        client.send("GET /state HTTP/1.1\r\nHost: 10.77.0.2:4456\r\n\r\n");
        QVERIFY(client.waitClosed());
        const QJsonObject body = bodyObject(parseReply(client.received()));
        QCOMPARE(body.value(QStringLiteral("ndiSources"))
                     .toArray()
                     .at(0)
                     .toObject()
                     .value(QStringLiteral("url")),
                 QJsonValue(QStringLiteral("10.77.0.2:5961")));
        QCOMPARE(body.value(QStringLiteral("scenes")), state.value(QStringLiteral("scenes")));
    }

    void requestSplitAcrossSegmentsIsAnsweredOnce()
    {
        TestClient client(port);
        QVERIFY(client.waitConnected());
        // The cuts fall inside the method, a header name, the line break that ends the head, the
        // body and a string within it. The body, {"action":"studio"}, is 19 bytes long, as its
        // header says, so the request is complete only with the last segment.
        const QList<QByteArray> segments{"PO",
                                         "ST /command HTTP/1.1\r\nContent-Ty",
                                         "pe: application/json\r\nContent-Length: 19\r\n",
                                         "\r\n{\"action\":",
                                         "\"stu",
                                         "dio\"}"};
        for (const QByteArray &segment : segments) {
            // Checked before every segment: as long as a part is missing there may be neither an
            // answer nor a command.
            QVERIFY(client.received().isEmpty());
            QVERIFY(commands.isEmpty());
            client.send(segment);
            // The pause lets each piece arrive by itself; sent back to back, TCP could join them
            // into one read.
            test::spin(40);
        }
        QVERIFY(client.waitClosed());
        QCOMPARE(client.received().count("HTTP/1.1 "), 1);
        QCOMPARE(parseReply(client.received()).status, 200);
        QCOMPARE(commands.size(), 1);
    }

    void oversizedRequest()
    {
        TestClient client(port);
        QVERIFY(client.waitConnected());
        // There is no line break in these 70000 bytes, so the limit has to apply while the head is
        // still being collected.
        client.send(QByteArray(70000, 'a'));
        QVERIFY(client.waitClosed());
        const test::HttpReply reply = parseReply(client.received());
        QCOMPARE(reply.status, 413);
        QVERIFY(reply.head.startsWith("HTTP/1.1 413 Error\r\n"));
        QCOMPARE(reply.body, QByteArray("{\"error\":\"Request too large\"}"));
    }

    // Twenty connections that never send a request: a newcomer takes the place of the oldest,
    // and is served.
    void connectionLimit()
    {
        std::vector<std::unique_ptr<TestClient>> open;
        for (int i = 0; i < Transport::maxConnections; ++i) {
            open.push_back(std::make_unique<TestClient>(port));
            QVERIFY(open.back()->waitConnected());
            // Waiting for the count after each connection fixes the order of acceptance, which
            // makes open.front() the oldest.
            QVERIFY(open.back()->waitFor([&] { return transport->connectionCount() == i + 1; }));
        }

        const test::HttpReply reply = parseReply(exchange(port, {"GET /health HTTP/1.1\r\n\r\n"}));
        QCOMPARE(reply.status, 200);
        QVERIFY(open.front()->waitClosed());
        QVERIFY(open.front()->received().isEmpty());
        for (size_t i = 1; i < open.size(); ++i)
            QVERIFY(!open[i]->isClosed());
        // Twenty minus the displaced one plus the newcomer is twenty again; the newcomer is closed
        // after its answer, which leaves 19.
        QVERIFY(open.back()->waitFor([&] { return transport->connectionCount() == 19; }));

        // With one more gone there are 18, so the next newcomer finds a free slot and nobody may
        // be displaced for it.
        open[1]->socket().disconnectFromHost();
        QVERIFY(open[1]->waitFor([&] { return transport->connectionCount() == 18; }));
        QCOMPARE(parseReply(exchange(port, {"GET /health HTTP/1.1\r\n\r\n"})).status, 200);
        for (size_t i = 2; i < open.size(); ++i)
            QVERIFY(!open[i]->isClosed());
    }

    // With every slot taken, each newcomer displaces the oldest connection without a complete
    // request from the address holding the most connections (event streams and requests being
    // answered count, but are never displaced); between addresses holding as many, the oldest
    // such connection of theirs goes.
    void newcomerDisplacesTheBusiestAddressesOldestIdleConnection()
    {
        Connections first, streams, idleA, idleB, idleC, newcomers;
        QVERIFY(openIdle(first, *transport, "127.0.0.3", 1)); // B's, the oldest of all
        QVERIFY(openStreams(streams, *transport, "127.0.0.2", Transport::maxStreamsPerAddress));
        // Set only after the streams are open, so that they got the small document. Eight million
        // characters do not fit into the socket buffers, which keeps the answer under way for as
        // long as SlowFetch reads nothing.
        state = {{QStringLiteral("large"), QString(8'000'000, QLatin1Char('x'))}};
        SlowFetch fetch("127.0.0.2");
        QVERIFY(eventually([&] { return fetch.isBeingAnswered(); }));
        QVERIFY(openIdle(idleA, *transport, "127.0.0.2", 4)); // A: 4 streams, 1 answer, 4 idle
        QVERIFY(openIdle(idleB, *transport, "127.0.0.3", 6)); // B: 7 idle
        QVERIFY(openIdle(idleC, *transport, "127.0.0.4", 4)); // C: 4 idle
        // 1 + 4 + 1 + 4 + 6 + 4 = 20, so every slot is taken and the next connection must displace
        // one.
        QCOMPARE(transport->connectionCount(), Transport::maxConnections);

        // A holds 9 and B 7: A's oldest idle connections go first, although B has more idle ones.
        newcomers.push_back(std::make_unique<test::RawConnection>(port, 0, "127.0.0.5"));
        QVERIFY(eventually([&] { return ended(*idleA[0]); }));
        newcomers.push_back(std::make_unique<test::RawConnection>(port, 0, "127.0.0.5"));
        QVERIFY(eventually([&] { return ended(*idleA[1]); }));
        // Now A and B hold 7 each: B's first connection is older than A's idle ones.
        QCOMPARE(healthStatusFrom(QHostAddress(QStringLiteral("127.0.0.5"))), 200);
        QVERIFY(eventually([&] { return ended(*first[0]); }));

        // Gives the transport time to close more than it should before the remaining connections
        // are checked.
        test::spin(100);
        QVERIFY(!ended(*idleA[2]) && !ended(*idleA[3]));
        QVERIFY(noneEnded(streams));
        QVERIFY(noneEnded(idleB));
        QVERIFY(noneEnded(idleC));
        QVERIFY(noneEnded(newcomers));
        QCOMPARE(transport->eventClientCount(), Transport::maxStreamsPerAddress);
        // Three newcomers came and three connections were displaced; the third newcomer has been
        // answered and closed, which leaves 19.
        QCOMPARE(transport->connectionCount(), 19);

        // The answer being sent was left alone: it arrives whole.
        QVERIFY(fetch.isBeingAnswered());
        QVERIFY(fetch.readToTheEnd());
        const test::HttpReply answer = parseReply(fetch.received);
        QCOMPARE(answer.status, 200);
        // The 12 are the characters of the JSON around the text: the braces, "large" with its
        // quotes, the colon and the quotes of the value.
        QCOMPARE(int(answer.body.size()), 8'000'000 + 12); // {"large":"…"}
    }

    void newcomerIsRefusedWhenEveryConnectionIsInUse_data()
    {
        QTest::addColumn<int>("answers"); // connections whose answer is still being sent
        QTest::newRow("twenty event streams") << 0;
        QTest::newRow("event streams and answers being sent") << 4;
    }
    // Event streams and connections with a complete request are never displaced: with only those
    // open, a newcomer is closed at once, as long as every slot is taken.
    void newcomerIsRefusedWhenEveryConnectionIsInUse()
    {
        QFETCH(int, answers);
        Connections streams;
        // With 4 answers there are 16 streams, so both rows fill all the slots.
        const int streamCount = Transport::maxConnections - answers;
        for (int i = 0; i < streamCount; ++i) {
            const QByteArray source =
                "127.0.0." + QByteArray::number(10 + i / Transport::maxStreamsPerAddress);
            QVERIFY(openStreams(streams, *transport, source.constData(), 1));
        }
        state = {{QStringLiteral("large"), QString(8'000'000, QLatin1Char('x'))}};
        std::vector<std::unique_ptr<SlowFetch>> fetches;
        for (int i = 0; i < answers; ++i) {
            fetches.push_back(std::make_unique<SlowFetch>("127.0.0.30"));
            QVERIFY(eventually([&] { return fetches.back()->isBeingAnswered(); }));
        }
        QCOMPARE(transport->connectionCount(), Transport::maxConnections);

        // Comes from an address that holds nothing yet, so it is turned away for want of a slot
        // and not because of a limit for its address.
        TestClient refused(port, QHostAddress::LocalHost,
                           QHostAddress(QStringLiteral("127.0.0.40")));
        QVERIFY(refused.waitClosed());
        // The newcomer is closed without any reply, not even an error status.
        QVERIFY(refused.received().isEmpty());
        QVERIFY(noneEnded(streams));
        for (const auto &fetch : fetches)
            QVERIFY(fetch->isBeingAnswered());
        QCOMPARE(transport->connectionCount(), Transport::maxConnections);

        // A slot freed by a tablet that leaves goes to the next newcomer.
        streams.front().reset();
        QVERIFY(eventually([&] { return transport->connectionCount() == 19; }));
        QCOMPARE(healthStatusFrom(QHostAddress(QStringLiteral("127.0.0.40"))), 200);
    }

    void requestTimeLimit_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("keptOpen");
        QTest::newRow("nothing sent") << QByteArray() << false;
        QTest::newRow("a head never finished")
            << QByteArray("GET /health HTTP/1.1\r\nHost: 127.0.0.1") << false;
        // The header announces 19 bytes and 10 are sent, so the server goes on waiting for the
        // other 9.
        QTest::newRow("a body never finished")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 19\r\n\r\n{\"action\":")
            << false;
        QTest::newRow("an event stream") << QByteArray("GET /events HTTP/1.1\r\n\r\n") << true;
    }
    // A connection that has not delivered its request within the limit from its acceptance is
    // closed without an answer; an event stream stays open.
    void requestTimeLimit()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, keptOpen);
        restartWithShortRequestTimeout();
        QElapsedTimer since;
        // Started before connecting, so the measured time is at least as long as the connection
        // has existed.
        since.start();
        test::RawConnection connection(port);
        QVERIFY(connection.isConnected());
        if (!sent.isEmpty())
            connection.send(sent);
        // Half-way through the limit the connection must still be open. This tells the time limit
        // apart from a server that closes incomplete requests at once.
        test::spin(shortRequestTimeoutMs / 2);
        bool open = true;
        const QByteArray early = connection.drain(open);
        QVERIFY(open);
        QCOMPARE(transport->connectionCount(), 1);

        if (keptOpen) {
            // Together with the first wait this makes one and a half times the limit, so a limit
            // applied to event streams would have struck by now.
            test::spin(shortRequestTimeoutMs);
            QVERIFY(!ended(connection));
            QCOMPARE(transport->eventClientCount(), 1);
            QCOMPARE(transport->connectionCount(), 1);
            return;
        }
        // Checked only for the incomplete requests, since an event stream has already received its
        // first state by then.
        QVERIFY(early.isEmpty());
        const qint64 endedAfter = msUntilEnded(connection, since, 4 * shortRequestTimeoutMs);
        // The lower bound is 950 of 1000 ms, which leaves room for a timer that fires a little
        // early, as Qt's coarse timers may.
        QVERIFY2(endedAfter >= shortRequestTimeoutMs * 95 / 100,
                 qPrintable(QString::number(endedAfter)));
        QVERIFY(eventually([&] { return transport->connectionCount() == 0; }));
        QVERIFY(commands.isEmpty());
    }

    // Every connection's time runs from its own acceptance: one accepted later, or after others
    // came and went, is not cut short by theirs.
    void eachConnectionHasItsOwnTime()
    {
        restartWithShortRequestTimeout();
        // One that comes and goes first, answered at once.
        const test::HttpReply health = parseReply(exchange(port, {"GET /health HTTP/1.1\r\n\r\n"}));
        QCOMPARE(health.status, 200);

        QElapsedTimer sinceFirst;
        sinceFirst.start();
        test::RawConnection first(port);
        QVERIFY(first.isConnected());
        // The second connection comes 600 ms after the first, so their limits fall at about 1000
        // and 1600 ms on the first one's clock.
        test::spin(shortRequestTimeoutMs * 6 / 10);
        QElapsedTimer sinceSecond;
        sinceSecond.start();
        test::RawConnection second(port);
        QVERIFY(second.isConnected());
        QVERIFY(eventually([&] { return transport->connectionCount() == 2; }));

        const qint64 firstEnded = msUntilEnded(first, sinceFirst, 4 * shortRequestTimeoutMs);
        QVERIFY2(firstEnded >= shortRequestTimeoutMs * 95 / 100,
                 qPrintable(QString::number(firstEnded)));
        // At this moment the second has been open for about 400 ms and must have some 600 left.
        QVERIFY2(!ended(second), "the second connection was closed on the first one's time");
        // Measured on its own clock, the second must also get the full limit. The first one's
        // closing may neither end nor shorten its wait.
        const qint64 secondEnded = msUntilEnded(second, sinceSecond, 4 * shortRequestTimeoutMs);
        QVERIFY2(secondEnded >= shortRequestTimeoutMs * 95 / 100,
                 qPrintable(QString::number(secondEnded)));
        QVERIFY(eventually([&] { return transport->connectionCount() == 0; }));
    }

    void restartDropsEveryConnection()
    {
        TestClient events(port);
        QVERIFY(events.waitConnected());
        events.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(events.waitForBytes("event: state\n"));
        TestClient idle(port);
        QVERIFY(idle.waitConnected());
        // Both must have been accepted before the restart; a connection still waiting in the
        // system's queue would not test what happens to known ones.
        QVERIFY(idle.waitFor([&] { return transport->connectionCount() == 2; }));

        // Called on a transport that is already listening, without stop() first. It must drop its
        // clients, take the same port again and be ready to serve at once.
        QVERIFY(transport->start(port, helper));
        QVERIFY(events.waitClosed());
        QVERIFY(idle.waitClosed());
        QCOMPARE(transport->connectionCount(), 0);
        QCOMPARE(transport->eventClientCount(), 0);
        QCOMPARE(parseReply(exchange(port, {"GET /health HTTP/1.1\r\n\r\n"})).status, 200);
    }

    void stopIsIdempotentAndClosesThePort()
    {
        transport->stop();
        transport->stop();
        QVERIFY(!transport->isListening());
        TestClient client(port);
        // Connecting to a closed port counts as closed here, so this holds although no connection
        // was made.
        QVERIFY(client.waitClosed());
        QVERIFY(client.received().isEmpty());
        // The port number outlives stop(), so it tells what was configured and not whether
        // anything listens; isListening() answers that.
        QCOMPARE(transport->port(), int(port));
    }

    void busyPortIsReported()
    {
        QTcpServer other;
        // Holds the port on all IPv4 addresses for the length of this test, so that listening must
        // fail.
        QVERIFY(other.listen(QHostAddress::AnyIPv4, 4460));
        QVERIFY(!transport->start(4460, helper));
        QVERIFY(!transport->isListening());
        // After the failure the port is the one that was tried, not the one that worked before.
        QCOMPARE(transport->port(), 4460);
        const QString text = transport->statusText();
        QVERIFY2(text.startsWith(QStringLiteral("Cannot listen on port 4460: ")), qPrintable(text));
        QVERIFY2(
            text.endsWith(QStringLiteral(". Quit the old Tavlo Server or choose a free port.")),
            qPrintable(text));
        // The fixed start has 28 characters and the fixed end 50, together 78, so a text longer
        // than 80 must have a reason between them.
        QVERIFY(text.size() > 80); // carries the system's reason

        // The next successful start clears the problem.
        QVERIFY(transport->start(port, helper));
        QVERIFY(transport->statusText().isEmpty());
    }

    void aConfiguredProxyIsNotUsed()
    {
        // A proxy set for the whole application (as a system setting would be) points nowhere.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 1));
        // The transport is made anew under the proxy setting, so that its construction, its start
        // and its discovery all take place with the proxy in force.
        transport.reset();
        transport = std::make_unique<Transport>(nullptr);
        // The results are only stored here and checked after the proxy has been removed. A failing
        // check returns from the test at once and would otherwise leave the proxy set for the
        // tests that follow.
        const bool started = transport->start(port, helper);
        const bool discoverable = transport->isDiscoverable();
        const QByteArray reply = exchange(port, {"GET /health HTTP/1.1\r\n\r\n"});
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY2(started, qPrintable(transport->statusText()));
        QVERIFY(discoverable);
        QCOMPARE(parseReply(reply).status, 200);
    }

    void localAddressesSkipLoopback()
    {
        const QStringList addresses = Transport::localIPv4Addresses();
        QVERIFY2(addresses.contains(QStringLiteral("10.77.0.1")), qPrintable(addresses.join(',')));
        QVERIFY(addresses.contains(QStringLiteral("10.77.0.2")));
        QVERIFY(!addresses.contains(QStringLiteral("127.0.0.1")));
        // removeDuplicates() changes the list it is called on and returns how many entries it took
        // out, hence the copy and the expected 0.
        QStringList unique = addresses;
        QCOMPARE(int(unique.removeDuplicates()), 0);
    }
};

TAVLO_TEST_MAIN(TransportTest)
#include "test_transport.moc"
