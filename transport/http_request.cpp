/*
 * Turns received bytes into a Request in two stages: RequestReader finds the blank line and has
 * the head parsed, then waits until the announced body has arrived. The outcome is kept between
 * calls, so once it is no longer Incomplete, further bytes are neither stored nor examined.
 * parseRequest() runs the same reader over a single buffer.
 */
#include "transport/http_request.h"

#include <QList>

namespace tavlo::http {

namespace {

const QByteArray headEnd = QByteArrayLiteral("\r\n\r\n");

// Parses the head (without its blank line) into the request's method, path and headers, and
// reads its Content-Length. False when the head is malformed.
bool parseHead(const QByteArray &head, Request &request, int &contentLength)
{
    // Splitting at "\n" leaves a "\r" on the lines, which trimmed() removes. Even an empty head
    // gives one element, so takeFirst() has something to take.
    QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine.at(2) != "HTTP/1.1")
        return false;
    request.method = requestLine.at(0);
    request.path = requestLine.at(1);

    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon).trimmed().toLower();
        // Names are compared after lower-casing, so "Host" and "host" together fail instead of one
        // value replacing the other.
        if (request.headers.contains(name))
            return false;
        request.headers.insert(name, line.mid(colon + 1).trimmed());
    }
    if (request.headers.contains("transfer-encoding"))
        return false; // chunked bodies are never accepted
    // A missing Content-Length counts as 0, but one that is present and empty is refused.
    return parseContentLength(request.headers.value("content-length", QByteArrayLiteral("0")),
                              contentLength);
}

} // namespace

ParseOutcome RequestReader::append(const QByteArray &bytes)
{
    if (current != ParseOutcome::Incomplete)
        return current;
    buffer += bytes;
    // The limit covers all bytes received, even those beyond the body, and is tested before any
    // parsing.
    if (buffer.size() > maxBufferedBytes)
        return current = ParseOutcome::TooLarge;

    if (headLength < 0) {
        // After 100 bytes without a blank line the next search starts at 97, so an ending split
        // between two pieces is still found.
        const int found = int(buffer.indexOf(headEnd, searchFrom));
        searchedBytes += (found < 0 ? buffer.size() : found + headEnd.size()) - searchFrom;
        if (found < 0) {
            // The blank line may straddle this piece and the next.
            searchFrom = qMax(0, int(buffer.size()) - int(headEnd.size() - 1));
            return current;
        }
        headLength = found;
        ++headParseCount;
        if (!parseHead(buffer.left(headLength), parsed, contentLength)) {
            // Clears the fields parseHead() may have filled before it failed.
            parsed = Request();
            return current = ParseOutcome::BadRequest;
        }
    }

    const int bodyStart = headLength + int(headEnd.size());
    if (buffer.size() < bodyStart + contentLength)
        return current;
    parsed.body = buffer.mid(bodyStart, contentLength);
    return current = ParseOutcome::Complete;
}

ParseResult parseRequest(const QByteArray &buffer)
{
    RequestReader reader;
    ParseResult result;
    result.outcome = reader.append(buffer);
    if (result.outcome == ParseOutcome::Complete)
        result.request = reader.request();
    return result;
}

bool parseContentLength(const QByteArray &text, int &length)
{
    if (text.isEmpty())
        return false;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        // value is at most maxBodyBytes before this step, so the result stays below 480010 and
        // fits an int. length is written only on success.
        value = value * 10 + (c - '0');
        if (value > maxBodyBytes)
            return false;
    }
    length = value;
    return true;
}

bool isRefusedPost(const Request &request)
{
    if (request.method != "POST")
        return false;
    // The prefix test lets "application/json; charset=utf-8" through; a missing content type reads
    // as empty and is refused.
    return request.headers.contains("origin") ||
           !request.headers.value("content-type").toLower().startsWith("application/json");
}

} // namespace tavlo::http
