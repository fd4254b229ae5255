#pragma once

#include <QJsonObject>
#include <QString>

namespace tavlo {

class Bridge;

// OBS is read and changed through obs-websocket's request protocol, called in process through
// libobs procedure handlers (no network, no password). Everything here runs on OBS's UI thread
// except the event callback, which only forwards the event type to it.

// Issues one request and returns its response data (empty when obs-websocket sent none).
// Fails with obs-websocket's comment, "OBS rejected <request>" when it gave none, or the
// unavailable message when obs-websocket is not loaded.
QJsonObject obsRequest(const QString &requestType, const QJsonObject &requestData = {});

// The message every request fails with while obs-websocket is not loaded.
QString obsWebSocketUnavailableMessage();

// The event callback: registered once at post-load, unregistered at unload. Each event's type is
// handed to the receiver's handleObsEvent on the UI thread while the receiver exists.
// Registration returns whether obs-websocket accepted it (obs-websocket 5.1 has no event
// callbacks).
bool registerObsEventCallback(Bridge *receiver);
void unregisterObsEventCallback();

// obs-websocket's handler is fetched on first use and reused; tests that swap the stand-in
// obs-websocket make the next use fetch it again.
void forgetObsWebSocketHandler();

} // namespace tavlo
