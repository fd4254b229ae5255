#include "transport/http_request.h"

#include <QList>

namespace tavlo::http {

namespace {

ParseResult outcome(ParseOutcome value)
{
    ParseResult result;
    result.outcome = value;
    return result;
}

} // namespace

ParseResult parseRequest(const QByteArray &buffer)
{
    if (buffer.size() > maxBufferedBytes)
        return outcome(ParseOutcome::TooLarge);

    const int headLength = buffer.indexOf("\r\n\r\n");
    if (headLength < 0)
        return outcome(ParseOutcome::Incomplete);

    QList<QByteArray> lines = buffer.left(headLength).split('\n');
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine.at(2) != "HTTP/1.1")
        return outcome(ParseOutcome::BadRequest);

    ParseResult result;
    Request &request = result.request;
    request.method = requestLine.at(0);
    request.path = requestLine.at(1);

    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return outcome(ParseOutcome::BadRequest);
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (request.headers.contains(name))
            return outcome(ParseOutcome::BadRequest);
        request.headers.insert(name, line.mid(colon + 1).trimmed());
    }

    bool validLength = false;
    const int contentLength =
        request.headers.value("content-length", QByteArrayLiteral("0")).toInt(&validLength, 10);
    if (!validLength || contentLength < 0 || contentLength > maxBodyBytes ||
        request.headers.contains("transfer-encoding"))
        return outcome(ParseOutcome::BadRequest);

    const int bodyStart = headLength + 4;
    if (buffer.size() < bodyStart + contentLength)
        return outcome(ParseOutcome::Incomplete);

    request.body = buffer.mid(bodyStart, contentLength);
    result.outcome = ParseOutcome::Complete;
    return result;
}

bool isRefusedPost(const Request &request)
{
    if (request.method != "POST")
        return false;
    return request.headers.contains("origin") ||
           !request.headers.value("content-type").toLower().startsWith("application/json");
}

} // namespace tavlo::http
