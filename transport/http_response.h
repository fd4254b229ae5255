#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace tavlo::http {

// One complete response: status line ("OK" for 200, "Error" otherwise), the JSON content type,
// Content-Length, "Cache-Control: no-store", "Connection: close", then the compact JSON body.
QByteArray jsonResponse(int status, const QJsonObject &body);

// The head that turns a connection into an event stream; it carries no Content-Length.
QByteArray eventStreamHead();

// One server-sent event: "event: <name>\n" "data: <data>\n\n".
QByteArray eventFrame(const QByteArray &event, const QByteArray &data);

// The comment sent to every event stream every 10 seconds.
QByteArray heartbeatFrame();

QByteArray compactJson(const QJsonObject &object);

} // namespace tavlo::http
