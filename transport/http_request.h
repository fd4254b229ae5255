#pragma once

#include <QByteArray>
#include <QHash>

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

// Commands come from the Tavlo app only: a POST carrying an Origin header (any value) or without
// a JSON content type is refused before routing.
bool isRefusedPost(const Request &request);

} // namespace tavlo::http
