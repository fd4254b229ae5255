/*
 * Builds the bytes of the server's answers without touching a socket; writing them is left to the
 * caller. A JSON answer states its length, while event frames follow their head for as long as the
 * connection stays open.
 */
#include "transport/http_response.h"

#include <QJsonDocument>

namespace tavlo::http {

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray jsonResponse(int status, const QJsonObject &body)
{
    // Serialized before the head because Content-Length counts UTF-8 bytes, not characters: "é"
    // counts as two.
    const QByteArray json = compactJson(body);
    QByteArray bytes;
    bytes.reserve(json.size() + 160);
    bytes += "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    bytes += "Content-Type: application/json\r\n";
    bytes += "Content-Length: " + QByteArray::number(json.size()) + "\r\n";
    bytes += "Cache-Control: no-store\r\n";
    bytes += "Connection: close\r\n";
    bytes += "\r\n";
    bytes += json;
    return bytes;
}

QByteArray eventStreamHead()
{
    return QByteArrayLiteral("HTTP/1.1 200 OK\r\n"
                             "Content-Type: text/event-stream\r\n"
                             "Cache-Control: no-cache\r\n"
                             "Connection: close\r\n"
                             "\r\n");
}

QByteArray eventFrame(const QByteArray &event, const QByteArray &data)
{
    QByteArray frame;
    frame.reserve(event.size() + data.size() + 16);
    frame += "event: ";
    frame += event;
    frame += "\ndata: ";
    // data must hold no line break, which would end the field early; compact JSON escapes those
    // inside strings.
    frame += data;
    frame += "\n\n";
    return frame;
}

QByteArray heartbeatFrame()
{
    return QByteArrayLiteral(": heartbeat\n\n");
}

} // namespace tavlo::http
