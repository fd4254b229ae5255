#pragma once

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

namespace tavlo::http {

// Limits of the tablet-facing HTTP server.
constexpr int maxBufferedBytes = 65536; // head and body together
constexpr int maxBodyBytes = 48000;

struct Request {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // names lower-cased, values trimmed
    QByteArray body;                       // exactly Content-Length bytes
};

enum class ParseOutcome {
    Incomplete, // wait for more bytes
    TooLarge,   // 413
    BadRequest, // 400 with an empty object
    Complete,
};

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Incomplete;
    Request request; // filled when Complete
};

// Parses everything received so far on one connection. Pure: no sockets, no state, so it can be
// tested and fuzzed on its own. One request per connection; bytes beyond the body are ignored.
ParseResult parseRequest(const QByteArray &buffer);

// The same parse, fed as the bytes arrive. A client may send its request a byte at a time, so
// each piece costs work only where it can change the outcome: the end of the head is looked for
// in the new bytes (and the three before them), the head is parsed once, and after that only the
// body's length is compared. After any outcome but Incomplete the reader is done.
class RequestReader {
public:
    ParseOutcome append(const QByteArray &bytes);
    ParseOutcome outcome() const { return current; }
    const Request &request() const { return parsed; } // filled when Complete

    // The work done so far, for tests and benchmarks.
    int headParses() const { return headParseCount; }
    qint64 bytesSearched() const { return searchedBytes; }

private:
    QByteArray buffer;
    ParseOutcome current = ParseOutcome::Incomplete;
    Request parsed;
    int searchFrom = 0;  // the end of the head does not begin before this offset
    int headLength = -1; // known once the blank line has arrived
    int contentLength = 0;
    int headParseCount = 0;
    qint64 searchedBytes = 0;
};

// Content-Length as the server accepts it: decimal digits only (no sign, space or other byte
// inside), at most maxBodyBytes. False for anything else.
bool parseContentLength(const QByteArray &text, int &length);

// Commands come from the Tavlo app only: a POST carrying an Origin header (any value) or without
// a JSON content type is refused before routing.
bool isRefusedPost(const Request &request);

} // namespace tavlo::http
