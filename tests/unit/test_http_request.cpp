// The request parser works on the bytes buffered for one connection, without sockets.
#include "tests/support/obs_test_environment.h"
#include "transport/http_request.h"

using namespace tavlo::http;

Q_DECLARE_METATYPE(tavlo::http::ParseOutcome)

namespace {

QByteArray withBody(const QByteArray &head, int bodyBytes)
{
    return head + QByteArray(bodyBytes, 'b');
}

} // namespace

class HttpRequestTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<ParseOutcome>("outcome");
        const auto complete = ParseOutcome::Complete;
        const auto bad = ParseOutcome::BadRequest;
        const auto incomplete = ParseOutcome::Incomplete;

        QTest::newRow("no headers at all")
            << QByteArray("GET /health HTTP/1.1\r\n\r\n") << complete;
        QTest::newRow("nothing yet") << QByteArray() << incomplete;
        QTest::newRow("head without blank line")
            << QByteArray("GET /health HTTP/1.1\r\nHost: a\r\n") << incomplete;
        QTest::newRow("blank line only") << QByteArray("\r\n\r\n") << bad;
        QTest::newRow("two spaces after method")
            << QByteArray("GET  /health HTTP/1.1\r\n\r\n") << bad;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /health HTTP/1.0\r\n\r\n") << bad;
        QTest::newRow("lower-case version") << QByteArray("GET /health http/1.1\r\n\r\n") << bad;
        QTest::newRow("missing version") << QByteArray("GET /health\r\n\r\n") << bad;
        QTest::newRow("tab as separator") << QByteArray("GET\t/health HTTP/1.1\r\n\r\n") << bad;
        QTest::newRow("surrounding whitespace trimmed")
            << QByteArray(" GET /health HTTP/1.1 \r\n\r\n") << complete;
        QTest::newRow("bare LF inside the head")
            << QByteArray("GET /health HTTP/1.1\nHost: a\r\n\r\n") << complete;
        QTest::newRow("empty header line")
            << QByteArray("GET / HTTP/1.1\n\nHost: a\r\n\r\n") << bad;
        QTest::newRow("header line starting with colon")
            << QByteArray("GET / HTTP/1.1\r\n: value\r\n\r\n") << bad;
        QTest::newRow("header line without colon")
            << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n") << bad;
        QTest::newRow("header repeated in another case")
            << QByteArray("GET / HTTP/1.1\r\nAccept: a\r\naCCEPT: b\r\n\r\n") << bad;
        QTest::newRow("header repeated with padding")
            << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n Host : b\r\n\r\n") << bad;
        QTest::newRow("content length at the limit")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 48000\r\n\r\n", 48000)
            << complete;
        QTest::newRow("content length above the limit, body complete")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 48001\r\n\r\n", 48001) << bad;
        QTest::newRow("negative content length")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << bad;
        QTest::newRow("content length not a number")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: ten\r\n\r\n") << bad;
        QTest::newRow("content length empty")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length:\r\n\r\n") << bad;
        QTest::newRow("content length beyond 32 bits")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 4294967298\r\n\r\n") << bad;
        QTest::newRow("content length in hex")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n") << bad;
        QTest::newRow("chunked transfer encoding")
            << QByteArray("POST /command HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << bad;
        QTest::newRow("identity transfer encoding")
            << QByteArray("GET / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n") << bad;
        QTest::newRow("empty transfer encoding")
            << QByteArray("GET / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n") << bad;
        QTest::newRow("body still arriving")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 9) << incomplete;
        QTest::newRow("65536 bytes without blank line") << QByteArray(65536, 'a') << incomplete;
        QTest::newRow("65537 bytes without blank line")
            << QByteArray(65537, 'a') << ParseOutcome::TooLarge;
        QTest::newRow("70000 bytes without blank line")
            << QByteArray(70000, 'a') << ParseOutcome::TooLarge;
        // The limit covers everything buffered, even a request that is otherwise complete.
        QTest::newRow("complete request followed by too much")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 2\r\n\r\n", 65600)
            << ParseOutcome::TooLarge;
        QTest::newRow("too large beats malformed")
            << (QByteArray("BAD\r\n\r\n") + QByteArray(65600, 'x')) << ParseOutcome::TooLarge;
    }
    void outcomes()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(ParseOutcome, outcome);
        QCOMPARE(parseRequest(buffer).outcome, outcome);
    }

    void completeRequestParts()
    {
        const QByteArray buffer = "POST /command?x=1 HTTP/1.1\r\n"
                                  "Content-Type :  Application/JSON; charset=utf-8 \r\n"
                                  "content-length: 4\r\n"
                                  "X-Empty:\r\n"
                                  "\r\n"
                                  "{}{}extra bytes";
        const ParseResult result = parseRequest(buffer);
        QCOMPARE(result.outcome, ParseOutcome::Complete);
        QCOMPARE(result.request.method, QByteArray("POST"));
        QCOMPARE(result.request.path, QByteArray("/command?x=1"));
        QCOMPARE(result.request.headers.value("content-type"),
                 QByteArray("Application/JSON; charset=utf-8"));
        QCOMPARE(result.request.headers.value("content-length"), QByteArray("4"));
        QVERIFY(result.request.headers.contains("x-empty"));
        QCOMPARE(result.request.headers.size(), 3);
        QCOMPARE(result.request.body, QByteArray("{}{}"));
    }

    void methodAndPathTakenAsTheyAre()
    {
        const ParseResult result = parseRequest("get /St%61te HTTP/1.1\r\n\r\n");
        QCOMPARE(result.outcome, ParseOutcome::Complete);
        QCOMPARE(result.request.method, QByteArray("get"));
        QCOMPARE(result.request.path, QByteArray("/St%61te"));
        QVERIFY(result.request.body.isEmpty());
    }

    void commandGuard_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("refused");
        QTest::newRow("JSON") << QByteArray(
                                     "POST /command HTTP/1.1\r\nContent-Type: application/json")
                              << false;
        QTest::newRow("JSON with charset, any case")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: Application/JSON; charset=utf-8")
            << false;
        QTest::newRow("JSON with an Origin")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                          "Origin: http://tablet.local")
            << true;
        QTest::newRow("JSON with an empty Origin")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\nOrigin:")
            << true;
        QTest::newRow("no content type") << QByteArray("POST /command HTTP/1.1") << true;
        QTest::newRow("form content type")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: text/plain") << true;
        QTest::newRow("JSON after another type")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: text/plain, application/json")
            << true;
        QTest::newRow("unknown path, no content type")
            << QByteArray("POST /elsewhere HTTP/1.1") << true;
        QTest::newRow("GET with an Origin")
            << QByteArray("GET /state HTTP/1.1\r\nOrigin: x") << false;
        QTest::newRow("lower-case post is not a POST")
            << QByteArray("post /command HTTP/1.1") << false;
    }
    void commandGuard()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, refused);
        const ParseResult result = parseRequest(head + "\r\n\r\n");
        QCOMPARE(result.outcome, ParseOutcome::Complete);
        QCOMPARE(isRefusedPost(result.request), refused);
    }

    // Every prefix of a valid request is incomplete; only the whole is complete.
    void prefixesWaitForMore()
    {
        const QByteArray request = "POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 17\r\n\r\n{\"action\":\"auto\"}";
        for (int length = 0; length < request.size(); ++length)
            QCOMPARE(parseRequest(request.left(length)).outcome, ParseOutcome::Incomplete);
        QCOMPARE(parseRequest(request).outcome, ParseOutcome::Complete);
    }
};

TAVLO_TEST_MAIN(HttpRequestTest)
#include "test_http_request.moc"
