// The request parser works on the bytes buffered for one connection, without sockets.
#include "tests/support/obs_test_environment.h"
#include "transport/dns_suffixes.h"
#include "transport/host_check.h"
#include "transport/http_request.h"

using namespace tavlo::http;

// QTest keeps table cells in QVariant, so ParseOutcome has to be a declared metatype before
// addColumn and QFETCH can use it. The macro must stand at global scope, hence the full name.
Q_DECLARE_METATYPE(tavlo::http::ParseOutcome)

namespace {

// The head must bring its own blank line. The body size is independent of any Content-Length in
// the head, so a row can send too little (9 of 10 bytes) or far too much (65600 for 2).
QByteArray withBody(const QByteArray &head, int bodyBytes)
{
    return head + QByteArray(bodyBytes, 'b');
}

// Bytes of a string literal, embedded zero bytes included.
template <int N> QByteArray raw(const char (&text)[N])
{
    // N counts the terminating zero, so "2\0junk" has N = 7 and gives 6 bytes. The QByteArray
    // constructor without a length would stop at the first zero and keep only "2".
    return QByteArray(text, N - 1);
}

// A head of `lines` header lines (about 18 bytes each) announcing a body of `bodyBytes`.
QByteArray longHead(int lines, int bodyBytes)
{
    QByteArray head =
        "POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
        QByteArray::number(bodyBytes) + "\r\n";
    // The running number keeps the names distinct; a repeated name would make the whole head a bad
    // request.
    for (int line = 0; line < lines; ++line)
        head += "X-Filler-" + QByteArray::number(line) + ": v\r\n";
    // This second CR LF, after the one ending the last header, forms the blank line. The announced
    // body is not added: the caller appends it.
    return head + "\r\n";
}

} // namespace

// QTest runs each slot that has a matching _data slot once per row of that table. The class has no
// fields, so no test depends on what another one left behind. Most tests compare parseRequest,
// given a whole buffer, with a fixed expectation; the two about feeding in pieces use parseRequest
// as the reference for RequestReader.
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
        // Running out of bytes is not an error: the caller is expected to come back with more.
        QTest::newRow("nothing yet") << QByteArray() << incomplete;
        QTest::newRow("head without blank line")
            << QByteArray("GET /health HTTP/1.1\r\nHost: a\r\n") << incomplete;
        // The blank line closes the head, so an empty head is final and bad, not incomplete.
        QTest::newRow("blank line only") << QByteArray("\r\n\r\n") << bad;
        // Separators are not collapsed: exactly one space stands between method, path and version.
        QTest::newRow("two spaces after method")
            << QByteArray("GET  /health HTTP/1.1\r\n\r\n") << bad;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /health HTTP/1.0\r\n\r\n") << bad;
        QTest::newRow("lower-case version") << QByteArray("GET /health http/1.1\r\n\r\n") << bad;
        QTest::newRow("missing version") << QByteArray("GET /health\r\n\r\n") << bad;
        QTest::newRow("tab as separator") << QByteArray("GET\t/health HTTP/1.1\r\n\r\n") << bad;
        // Whitespace is forgiven only around the request line, unlike the doubled space inside it
        // above.
        QTest::newRow("surrounding whitespace trimmed")
            << QByteArray(" GET /health HTTP/1.1 \r\n\r\n") << complete;
        QTest::newRow("bare LF inside the head")
            << QByteArray("GET /health HTTP/1.1\nHost: a\r\n\r\n") << complete;
        // Two bare LFs do not end the head. If they did, this would be a complete GET with bytes
        // left over; instead the empty line counts as a malformed header.
        QTest::newRow("empty header line")
            << QByteArray("GET / HTTP/1.1\n\nHost: a\r\n\r\n") << bad;
        QTest::newRow("header line starting with colon")
            << QByteArray("GET / HTTP/1.1\r\n: value\r\n\r\n") << bad;
        QTest::newRow("header line without colon")
            << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n") << bad;
        // Names are compared without regard to case, and a repeat is refused even when it is not
        // Content-Length, so no rule is needed for which value wins.
        QTest::newRow("header repeated in another case")
            << QByteArray("GET / HTTP/1.1\r\nAccept: a\r\naCCEPT: b\r\n\r\n") << bad;
        // Padding is trimmed from a name before the comparison, so " Host " is the same header as
        // "Host".
        QTest::newRow("header repeated with padding")
            << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n Host : b\r\n\r\n") << bad;
        QTest::newRow("content length at the limit")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 48000\r\n\r\n", 48000)
            << complete;
        // The body is all there, so the answer cannot be Incomplete, and 49 + 48001 bytes stay
        // below the buffer limit, so it cannot be TooLarge either: only the limit on the announced
        // length refuses it.
        QTest::newRow("content length above the limit, body complete")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 48001\r\n\r\n", 48001) << bad;
        QTest::newRow("negative content length")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << bad;
        QTest::newRow("content length not a number")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: ten\r\n\r\n") << bad;
        // An empty value is not read as zero.
        QTest::newRow("content length empty")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length:\r\n\r\n") << bad;
        // 4294967298 is 2^32 + 2, which would pass as 2 if it were cut to 32 bits.
        QTest::newRow("content length beyond 32 bits")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 4294967298\r\n\r\n") << bad;
        QTest::newRow("content length in hex")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n") << bad;
        // Digits only: nothing may follow or precede them inside the value.
        QTest::newRow("content length followed by a NUL and junk")
            << raw("POST /command HTTP/1.1\r\nContent-Length: 2\0junk\r\n\r\n{}") << bad;
        // The body is two bytes long, so a conversion that stops at the first non-digit would read
        // 2 and call this complete.
        QTest::newRow("content length followed by junk")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 2junk\r\n\r\n{}") << bad;
        QTest::newRow("content length with a plus sign")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}") << bad;
        QTest::newRow("content length with an inner space")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n{}") << bad;
        // Leading zeros do not switch to octal or fail: 002 is 2, and the two body bytes complete
        // the request.
        QTest::newRow("content length with leading zeros")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 002\r\n\r\n{}") << complete;
        QTest::newRow("chunked transfer encoding")
            << QByteArray("POST /command HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << bad;
        // The header's presence is enough to refuse, whatever its value: "identity" here, nothing
        // at all in the next row.
        QTest::newRow("identity transfer encoding")
            << QByteArray("GET / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n") << bad;
        QTest::newRow("empty transfer encoding")
            << QByteArray("GET / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n") << bad;
        QTest::newRow("body still arriving")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 9) << incomplete;
        // With the next row this pins the limit to the byte: 65536 buffered bytes may still wait
        // for more, one more may not.
        QTest::newRow("65536 bytes without blank line") << QByteArray(65536, 'a') << incomplete;
        QTest::newRow("65537 bytes without blank line")
            << QByteArray(65537, 'a') << ParseOutcome::TooLarge;
        QTest::newRow("70000 bytes without blank line")
            << QByteArray(70000, 'a') << ParseOutcome::TooLarge;
        // The limit covers everything buffered, even a request that is otherwise complete.
        QTest::newRow("complete request followed by too much")
            << withBody("POST /command HTTP/1.1\r\nContent-Length: 2\r\n\r\n", 65600)
            << ParseOutcome::TooLarge;
        // "BAD" alone would be a bad request, but 7 + 65600 bytes exceed the limit, and size is
        // judged before content.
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
        // Content-Length is 4, so the body is "{}{}" and the bytes behind it neither join it nor
        // spoil the outcome.
        const QByteArray buffer = "POST /command?x=1 HTTP/1.1\r\n"
                                  "Content-Type :  Application/JSON; charset=utf-8 \r\n"
                                  "content-length: 4\r\n"
                                  "X-Empty:\r\n"
                                  "\r\n"
                                  "{}{}extra bytes";
        const ParseResult result = parseRequest(buffer);
        QCOMPARE(result.outcome, ParseOutcome::Complete);
        QCOMPARE(result.request.method, QByteArray("POST"));
        // The query string stays in the path; whoever compares paths has to allow for it.
        QCOMPARE(result.request.path, QByteArray("/command?x=1"));
        // Names are stored trimmed and in lower case, so lookups must use lower case. Values are
        // trimmed but keep their case.
        QCOMPARE(result.request.headers.value("content-type"),
                 QByteArray("Application/JSON; charset=utf-8"));
        QCOMPARE(result.request.headers.value("content-length"), QByteArray("4"));
        // A lookup by value would return an empty array for a missing header too; only contains()
        // shows that the empty one was kept.
        QVERIFY(result.request.headers.contains("x-empty"));
        QCOMPARE(result.request.headers.size(), 3);
        QCOMPARE(result.request.body, QByteArray("{}{}"));
    }

    void methodAndPathTakenAsTheyAre()
    {
        // Nothing is normalised: "get" does not become GET and %61 is not decoded to "a". Without
        // a Content-Length the request is complete at the blank line, with an empty body.
        const ParseResult result = parseRequest("get /St%61te HTTP/1.1\r\n\r\n");
        QCOMPARE(result.outcome, ParseOutcome::Complete);
        QCOMPARE(result.request.method, QByteArray("get"));
        QCOMPARE(result.request.path, QByteArray("/St%61te"));
        QVERIFY(result.request.body.isEmpty());
    }

    void commandGuard_data()
    {
        // The heads stop before their last line break; commandGuard() adds it together with the
        // blank line.
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("refused");
        QTest::newRow("JSON") << QByteArray(
                                     "POST /command HTTP/1.1\r\nContent-Type: application/json")
                              << false;
        // The media type is compared without its parameters and without regard to case.
        QTest::newRow("JSON with charset, any case")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: Application/JSON; charset=utf-8")
            << false;
        QTest::newRow("JSON with an Origin")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                          "Origin: http://tablet.local")
            << true;
        // An Origin header refuses a POST by being there, even with no value. Browsers add one to
        // the POSTs that pages send.
        QTest::newRow("JSON with an empty Origin")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: application/json\r\nOrigin:")
            << true;
        QTest::newRow("no content type") << QByteArray("POST /command HTTP/1.1") << true;
        QTest::newRow("form content type")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: text/plain") << true;
        // Looking for "application/json" anywhere in the value would let this through; it has to
        // be the type itself.
        QTest::newRow("JSON after another type")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Type: text/plain, application/json")
            << true;
        // The guard does not look at the path, so a POST to an unknown one is refused in the same
        // way.
        QTest::newRow("unknown path, no content type")
            << QByteArray("POST /elsewhere HTTP/1.1") << true;
        QTest::newRow("GET with an Origin")
            << QByteArray("GET /state HTTP/1.1\r\nOrigin: x") << false;
        // The method is compared exactly, in keeping with the parser leaving its case alone.
        QTest::newRow("lower-case post is not a POST")
            << QByteArray("post /command HTTP/1.1") << false;
    }
    void commandGuard()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, refused);
        const ParseResult result = parseRequest(head + "\r\n\r\n");
        // Makes sure that the guard judges a parsed request, not the remains of a head that
        // failed.
        QCOMPARE(result.outcome, ParseOutcome::Complete);
        QCOMPARE(isRefusedPost(result.request), refused);
    }

    // A client that sends its request a byte at a time costs one search through each byte and
    // one parse of the head, not a parse of everything buffered per byte.
    void headFedByteByByteIsParsedOnce()
    {
        const QByteArray request = longHead(3000, 40) + QByteArray(40, 'x');
        // The request is 53008 bytes long: 52968 of head and 40 of body. Above the limit the
        // reader would answer TooLarge partway through the loop.
        QVERIFY(request.size() < maxBufferedBytes);
        RequestReader reader;
        // Stops one byte short, so that the outcome turns to Complete exactly at the last byte.
        for (int index = 0; index < request.size() - 1; ++index)
            QCOMPARE(reader.append(request.mid(index, 1)), ParseOutcome::Incomplete);
        QCOMPARE(reader.append(request.right(1)), ParseOutcome::Complete);

        QCOMPARE(reader.headParses(), 1);
        // The bound is linear, about 212,000 bytes here, with room for looking again at the few
        // bytes where a blank line may straddle two appends. Searching from the start at every
        // append would come to some 1.4 billion.
        QVERIFY2(reader.bytesSearched() < 4 * qint64(request.size()),
                 qPrintable(QString::number(reader.bytesSearched())));
        const ParseResult whole = parseRequest(request);
        QCOMPARE(reader.request().headers, whole.request.headers);
        // The 3000 filler lines plus Content-Type and Content-Length.
        QCOMPARE(reader.request().headers.size(), 3002);
        QCOMPARE(reader.request().body, QByteArray(40, 'x'));
        // Done: later bytes change nothing.
        QCOMPARE(reader.append("more"), ParseOutcome::Complete);
        QCOMPARE(reader.headParses(), 1);
    }

    // Wherever the bytes are split, even inside the blank line, the reader ends as the whole
    // buffer does.
    void anySplitGivesTheWholeOutcome_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::newRow("complete") << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 2\r\n"
                                                "Content-Type: application/json\r\n\r\n{}");
        QTest::newRow("malformed head") << QByteArray("GET  / HTTP/1.1\r\nA: b\r\n\r\n");
        QTest::newRow("bad content length")
            << raw("POST /command HTTP/1.1\r\nContent-Length: 2\0\r\n\r\n{}");
        // CR LF CR is followed by another CR, so the first near match fails and the real blank
        // line starts at that second CR. A search resumed too far along after a split would miss
        // it.
        QTest::newRow("CR LF pairs before the end") << QByteArray("GET / HTTP/1.1\r\n\r\r\n\r\n");
        QTest::newRow("body still arriving")
            << QByteArray("POST /command HTTP/1.1\r\nContent-Length: 9\r\n\r\n{}");
    }
    void anySplitGivesTheWholeOutcome()
    {
        QFETCH(QByteArray, buffer);
        const ParseResult whole = parseRequest(buffer);
        // Tries every cut into three pieces, empty ones included: (n + 1)(n + 2) / 2 cuts for n
        // bytes, so 351 for the 25 bytes of the malformed head.
        for (int first = 0; first <= buffer.size(); ++first) {
            for (int second = first; second <= buffer.size(); ++second) {
                // A reader accumulates what it is given, so each cut needs a new one.
                RequestReader reader;
                reader.append(buffer.left(first));
                reader.append(buffer.mid(first, second - first));
                // Only the last answer counts. The reader may have settled earlier, and the last
                // piece may be empty; the outcome must still be that of the whole buffer.
                QCOMPARE(reader.append(buffer.mid(second)), whole.outcome);
                if (whole.outcome == ParseOutcome::Complete) {
                    QCOMPARE(reader.request().method, whole.request.method);
                    QCOMPARE(reader.request().body, whole.request.body);
                }
            }
        }
    }

    void hosts_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QStringList>("domains"); // this computer's own DNS suffixes
        QTest::addColumn<bool>("accepted");
        // The computer is "STUDIO-PC.corp.example"; its resolver names these domains.
        const QStringList own{QStringLiteral("fritz.box."), QStringLiteral("Home.Arpa")};
        // What tablets send: the address from the QR code, the mDNS name, with or without port.
        QTest::newRow("address and port") << QByteArray("192.168.1.20:4456") << own << true;
        QTest::newRow("address alone") << QByteArray("10.77.0.1") << own << true;
        QTest::newRow("announced mDNS name and port")
            << QByteArray("tavlo-5f0c2a9e.local:4456") << own << true;
        QTest::newRow("mDNS name in capitals") << QByteArray("TAVLO-5F0C2A9E.LOCAL") << own << true;
        QTest::newRow("fully qualified mDNS name")
            << QByteArray("tavlo-5f0c2a9e.local.") << own << true;
        // One label under .local is enough; it need not be the announced name.
        QTest::newRow("another .local name") << QByteArray("studio-pc.local") << own << true;
        QTest::newRow("localhost") << QByteArray("localhost:4456") << own << true;
        QTest::newRow("IPv6 loopback") << QByteArray("[::1]:4456") << own << true;
        QTest::newRow("IPv6 link-local") << QByteArray("[fe80::1]") << own << true;
        // An empty Host passes, whereas a port with no name before it, the last row, does not.
        QTest::newRow("empty Host") << QByteArray() << own << true;
        // The computer's own name: alone, or under one of its own domains.
        QTest::newRow("name alone") << QByteArray("studio-pc") << own << true;
        QTest::newRow("name alone and port") << QByteArray("Studio-PC:4456") << own << true;
        QTest::newRow("name alone, no domains") << QByteArray("studio-pc") << QStringList() << true;
        // The list has this suffix as "fritz.box." and the other as "Home.Arpa", so the trailing
        // dot and the case are ignored on the list's side as well as in the Host.
        QTest::newRow("name with an own suffix")
            << QByteArray("studio-pc.fritz.box") << own << true;
        QTest::newRow("name with the other own suffix")
            << QByteArray("studio-pc.home.arpa:4456") << own << true;
        QTest::newRow("name with an own suffix in capitals")
            << QByteArray("STUDIO-PC.FRITZ.BOX") << own << true;
        QTest::newRow("name with an own suffix, trailing dot")
            << QByteArray("studio-pc.fritz.box.:4456") << own << true;
        // The list is empty here: the domain comes from the computer's full host name.
        QTest::newRow("the host name's own domain")
            << QByteArray("studio-pc.corp.example") << QStringList() << true;
        // Anything else is a DNS name that a page pointed at this computer.
        QTest::newRow("name with another domain")
            << QByteArray("studio-pc.attacker.example") << own << false;
        QTest::newRow("name with another domain, trailing dot and port")
            << QByteArray("Studio-PC.attacker.example.:4456") << own << false;
        // The same Host is accepted above; only the missing suffix list makes the difference.
        QTest::newRow("name with a suffix, no domains stated")
            << QByteArray("studio-pc.fritz.box") << QStringList() << false;
        // What follows the computer's name must equal a suffix as a whole. Here it is
        // "evil.fritz.box", which merely ends in one.
        QTest::newRow("name under a subdomain of an own suffix")
            << QByteArray("studio-pc.evil.fritz.box") << own << false;
        QTest::newRow("name with part of an own suffix")
            << QByteArray("studio-pc.box") << own << false;
        QTest::newRow("name with an own suffix inside another")
            << QByteArray("studio-pc.fritz.box.attacker.example") << own << false;
        QTest::newRow("name with an empty label")
            << QByteArray("studio-pc..fritz.box") << own << false;
        // The computer's name must end at a dot or at the end of the host, so a shared beginning
        // is no match.
        QTest::newRow("this computer's name inside another")
            << QByteArray("studio-pc-evil.example") << own << false;
        QTest::newRow("own suffix without the name") << QByteArray("fritz.box") << own << false;
        QTest::newRow("rebound name") << QByteArray("attacker.example:4456") << own << false;
        QTest::newRow("rebound name without port")
            << QByteArray("attacker.example") << own << false;
        QTest::newRow(".local in the middle")
            << QByteArray("x.local.attacker.example") << own << false;
        // .local needs a label in front of it.
        QTest::newRow("bare local") << QByteArray("local") << own << false;
        QTest::newRow("five numbers") << QByteArray("1.2.3.4.5") << own << false;
        QTest::newRow("number out of range") << QByteArray("10.0.0.256") << own << false;
        QTest::newRow("address with a bad port") << QByteArray("10.0.0.1:http") << own << false;
        QTest::newRow("port out of range") << QByteArray("10.0.0.1:65536") << own << false;
        QTest::newRow("name with a bad port")
            << QByteArray("studio-pc.fritz.box:x") << own << false;
        // Brackets are for IPv6 addresses only, never for names.
        QTest::newRow("bracketed name") << QByteArray("[attacker.example]") << own << false;
        QTest::newRow("bracket not closed") << QByteArray("[::1") << own << false;
        QTest::newRow("only a port") << QByteArray(":4456") << own << false;
    }
    void hosts()
    {
        QFETCH(QByteArray, host);
        QFETCH(QStringList, domains);
        QFETCH(bool, accepted);
        // The host name is passed in, so the results do not depend on the computer that runs the
        // test.
        QCOMPARE(isAcceptedHost(host, QStringLiteral("STUDIO-PC.corp.example"), domains), accepted);
    }

    void resolvConf_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("suffixes");
        QTest::newRow("search list")
            << QByteArray("nameserver 192.168.1.1\nsearch fritz.box lan\n")
            << QStringList{QStringLiteral("fritz.box"), QStringLiteral("lan")};
        QTest::newRow("domain line") << QByteArray("domain corp.example\nnameserver 10.0.0.1\n")
                                     << QStringList{QStringLiteral("corp.example")};
        // Both lines contribute, in order of appearance. Names are put in lower case and lose the
        // trailing dot before repeats are dropped, so "Corp.Example." and "corp.example" yield one
        // entry.
        QTest::newRow("both, tabs, case, trailing dots and repeats")
            << QByteArray("domain\tCorp.Example.\r\nsearch  corp.example\thome.arpa.  \n")
            << QStringList{QStringLiteral("corp.example"), QStringLiteral("home.arpa")};
        // A # or ; at the start hides the whole line, and a # after the names ends the list, so
        // "the" and "router's" are not taken for suffixes.
        QTest::newRow("comments") << QByteArray("# search commented.example\n; domain old.example\n"
                                                "search lan # the router's\n")
                                  << QStringList{QStringLiteral("lan")};
        // A search line without names adds nothing, not an empty suffix.
        QTest::newRow("none") << QByteArray("nameserver 10.255.255.53\nsearch\noptions ndots:1\n")
                              << QStringList();
        QTest::newRow("empty") << QByteArray() << QStringList();
    }
    void resolvConf()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, suffixes);
        QCOMPARE(resolvConfSuffixes(text), suffixes);
    }

    // Every prefix of a valid request is incomplete; only the whole is complete.
    void prefixesWaitForMore()
    {
        const QByteArray request = "POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 17\r\n\r\n{\"action\":\"auto\"}";
        // In the last 17 rounds the head is whole and 0 to 16 of the 17 body bytes are there. The
        // earlier ones cut the head itself, so a parser that rejected an unfinished head early
        // would fail here.
        for (int length = 0; length < request.size(); ++length)
            QCOMPARE(parseRequest(request.left(length)).outcome, ParseOutcome::Incomplete);
        QCOMPARE(parseRequest(request).outcome, ParseOutcome::Complete);
    }
};

// The test class is declared in a .cpp file, so its generated moc code has to be included here,
// after the class.
TAVLO_TEST_MAIN(HttpRequestTest)
#include "test_http_request.moc"
