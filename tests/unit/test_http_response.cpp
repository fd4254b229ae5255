// The exact bytes tablets receive, and the loopback rewrite of NDI addresses.
#include "tests/support/obs_test_environment.h"
#include "transport/http_response.h"
#include "transport/loopback_rewrite.h"
#include "transport/transport.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace tavlo;

// Compares real output with literal expectations in two areas: the raw bytes of HTTP replies and
// event-stream frames, and the JSON that results when loopback addresses are replaced by a given
// host. The slots ending in _data fill a table, and Qt Test runs the slot of the same name once
// per row. The tests call the functions directly and share no state, so their order does not
// matter.
class HttpResponseTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void jsonResponseBytes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QByteArray>("expected");
        // The body is built as version, service, helperID but expected as helperID, service,
        // version, because QJsonObject keeps its keys sorted. The compact text is 18 + 18 + 12 =
        // 48 bytes, which is the announced Content-Length.
        QTest::newRow("health")
            << 200
            << QJsonObject{{QStringLiteral("version"), 2},
                           {QStringLiteral("service"), QStringLiteral("Tavlo")},
                           {QStringLiteral("helperID"), QStringLiteral("abc")}}
            << QByteArray("HTTP/1.1 200 OK\r\n"
                          "Content-Type: application/json\r\n"
                          "Content-Length: 48\r\n"
                          "Cache-Control: no-store\r\n"
                          "Connection: close\r\n"
                          "\r\n"
                          "{\"helperID\":\"abc\",\"service\":\"Tavlo\",\"version\":2}");
        // The reason phrase is the same Error for 403 as for 400 below, so a client has to go by
        // the number.
        QTest::newRow("refused command")
            << 403
            << QJsonObject{{QStringLiteral("error"),
                            QStringLiteral("Use the Tavlo app to control OBS")}}
            << QByteArray("HTTP/1.1 403 Error\r\n"
                          "Content-Type: application/json\r\n"
                          "Content-Length: 44\r\n"
                          "Cache-Control: no-store\r\n"
                          "Connection: close\r\n"
                          "\r\n"
                          "{\"error\":\"Use the Tavlo app to control OBS\"}");
        // An empty object still produces a body, the two bytes {}, so a client that parses the
        // reply as JSON gets valid input.
        QTest::newRow("empty object") << 400 << QJsonObject()
                                      << QByteArray("HTTP/1.1 400 Error\r\n"
                                                    "Content-Type: application/json\r\n"
                                                    "Content-Length: 2\r\n"
                                                    "Cache-Control: no-store\r\n"
                                                    "Connection: close\r\n"
                                                    "\r\n"
                                                    "{}");
        // Content-Length counts UTF-8 bytes, not characters.
        QTest::newRow("non-ASCII body")
            << 400 << QJsonObject{{QStringLiteral("error"), QStringLiteral("Kamera · 2 ✓")}}
            << (QByteArray("HTTP/1.1 400 Error\r\n"
                           "Content-Type: application/json\r\n"
                           "Content-Length: 27\r\n"
                           "Cache-Control: no-store\r\n"
                           "Connection: close\r\n"
                           "\r\n") +
                QStringLiteral("{\"error\":\"Kamera · 2 ✓\"}").toUtf8());
    }
    void jsonResponseBytes()
    {
        QFETCH(int, status);
        QFETCH(QJsonObject, body);
        QFETCH(QByteArray, expected);
        QCOMPARE(http::jsonResponse(status, body), expected);
    }

    void eventStreamBytes()
    {
        QCOMPARE(http::eventStreamHead(), QByteArray("HTTP/1.1 200 OK\r\n"
                                                     "Content-Type: text/event-stream\r\n"
                                                     "Cache-Control: no-cache\r\n"
                                                     "Connection: close\r\n"
                                                     "\r\n"));
        QCOMPARE(Transport::eventFrame("meters", "{\"inputs\":[]}"),
                 QByteArray("event: meters\ndata: {\"inputs\":[]}\n\n"));
        // In the event-stream format a line that starts with a colon is a comment, so a heartbeat
        // puts bytes on the connection without raising an event in the client.
        QCOMPARE(http::heartbeatFrame(), QByteArray(": heartbeat\n\n"));
    }

    // An event-stream field ends at a line break, so a raw break inside the JSON would cut the
    // data short. Compact JSON writes breaks within strings as escapes, which keeps the document
    // on one line.
    void lineBreaksStayInsideOneDataLine()
    {
        const QJsonObject state{
            {QStringLiteral("programScene"), QStringLiteral("Line one\nline two\r\n")}};
        const QByteArray frame = Transport::eventFrame("state", http::compactJson(state));
        // One break follows the event name and two close the frame; the breaks in the scene name
        // must add none.
        QCOMPARE(frame.count('\n'), 3);
        QVERIFY(frame.startsWith("event: state\ndata: {"));
        QVERIFY(frame.endsWith("}\n\n"));
        // The event line takes 13 bytes and the data label 6, so the JSON starts at 19; the length
        // drops 21 to leave off the two closing breaks as well.
        QCOMPARE(QJsonDocument::fromJson(frame.mid(19, frame.size() - 21)).object(), state);
    }

    // A string changes when its key is exactly url or ndiURL and it starts with a loopback host
    // followed by a port. Rows whose expected value equals the input pin what must be left alone.
    void loopbackRewrite_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QJsonValue>("expected");
        // A bare literal streamed into a row is stored as a QString, which would not match the
        // QJsonValue columns.
        const auto text = [](const char *s) { return QJsonValue(QString::fromUtf8(s)); };
        QTest::newRow("ndiURL on 127.0.0.1")
            << "ndiURL" << text("127.0.0.1:5961") << text("192.168.1.20:5961");
        QTest::newRow("url on 127.x.y.z with a path")
            << "url" << text("127.1.22.3:80/x") << text("192.168.1.20:80/x");
        QTest::newRow("LOCALHOST") << "url" << text("LOCALHOST:5961") << text("192.168.1.20:5961");
        // The brackets are part of the IPv6 host and disappear with it.
        QTest::newRow("IPv6 loopback") << "url" << text("[::1]:5961") << text("192.168.1.20:5961");
        QTest::newRow("URL scheme")
            << "url" << text("ndi://127.0.0.1:5961") << text("ndi://127.0.0.1:5961");
        QTest::newRow("1270.0.0.1") << "ndiURL" << text("1270.0.0.1:5") << text("1270.0.0.1:5");
        QTest::newRow("four-digit octet")
            << "url" << text("127.0.0.1000:5") << text("127.0.0.1000:5");
        QTest::newRow("no port") << "url" << text("127.0.0.1") << text("127.0.0.1");
        QTest::newRow("bare localhost") << "url" << text("localhost") << text("localhost");
        QTest::newRow("other address") << "url" << text("10.0.0.5:5961") << text("10.0.0.5:5961");
        QTest::newRow("other key") << "name" << text("127.0.0.1:5961") << text("127.0.0.1:5961");
        QTest::newRow("key in another case")
            << "URL" << text("127.0.0.1:5961") << text("127.0.0.1:5961");
        QTest::newRow("number under url") << "url" << QJsonValue(5961) << QJsonValue(5961);
        // The object itself is not an address, but the walk goes into it and rewrites the url it
        // holds.
        QTest::newRow("object under url")
            << "url" << QJsonValue(QJsonObject{{QStringLiteral("url"), text("localhost:1")}})
            << QJsonValue(QJsonObject{{QStringLiteral("url"), text("192.168.1.20:1")}});
    }
    void loopbackRewrite()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QJsonValue, expected);
        const QJsonValue rewritten =
            rewriteLoopbackUrls(QJsonObject{{key, value}}, QStringLiteral("192.168.1.20"));
        QCOMPARE(rewritten, QJsonValue(QJsonObject{{key, expected}}));
    }

    // Three addresses change, each at a different depth, one of them inside an array within an
    // array. The loopback-looking strings under candidateScenes and programScene stay, because the
    // key decides and not the look of the text.
    void loopbackRewriteWalksTheWholeDocument()
    {
        const QJsonObject state = QJsonDocument::fromJson(R"json({
            "ndiSources": [{"name": "PC (OBS Program)", "url": "127.0.0.1:5961"},
                           {"name": "Cam (A)", "url": "10.1.1.1:5962"}],
            "sources": [{"id": "a", "ndiURL": "localhost:5963", "candidateScenes": ["127.0.0.1:1"]}],
            "stats": {"nested": [[{"url": "[::1]:7"}]]},
            "programScene": "127.0.0.1:5961"
        })json")
                                      .object();
        const QJsonObject expected = QJsonDocument::fromJson(R"json({
            "ndiSources": [{"name": "PC (OBS Program)", "url": "10.77.0.1:5961"},
                           {"name": "Cam (A)", "url": "10.1.1.1:5962"}],
            "sources": [{"id": "a", "ndiURL": "10.77.0.1:5963", "candidateScenes": ["127.0.0.1:1"]}],
            "stats": {"nested": [[{"url": "10.77.0.1:7"}]]},
            "programScene": "127.0.0.1:5961"
        })json")
                                         .object();
        QCOMPARE(rewriteLoopbackUrls(state, QStringLiteral("10.77.0.1")), QJsonValue(expected));
    }
};

TAVLO_TEST_MAIN(HttpResponseTest)
#include "test_http_response.moc"
