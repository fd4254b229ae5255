/*
 * Carries requests to obs-websocket and events back from it through libobs procedure handlers.
 * obsRequest() passes JSON text in and unpacks the returned record, while the register and
 * unregister functions share one helper that passes the event callback. Both directions use one
 * cached handler. Events are queued to the application's thread, where the receiver is looked up
 * only at delivery.
 */
#include "core/obs_websocket.h"

#include "common/failure.h"
#include "core/bridge.h"
#include "core/calldata_guard.h"
#include "core/obs_websocket_records.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>

#include <obs.hpp>
#include <util/bmem.h>

#include <atomic>
#include <cstdint>

namespace tavlo {

namespace {

constexpr uint32_t requestSucceeded = 100;

proc_handler_t *cachedHandler = nullptr;

// The service that receives events; written and read on the UI thread only. Guarded, so an event
// that arrives after the service is gone finds nothing.
QPointer<Bridge> eventReceiver;

proc_handler_t *obsWebSocketHandler()
{
    // Only a successful lookup is remembered: after a failure the pointer is still null, so the
    // next call asks again.
    if (cachedHandler)
        return cachedHandler;
    CallData call;
    if (!proc_handler_call(obs_get_proc_handler(), "obs_websocket_api_get_ph", call.get()))
        blog(LOG_DEBUG, "Unable to fetch obs-websocket proc handler object. obs-websocket not "
                        "installed?");
    cachedHandler = static_cast<proc_handler_t *>(calldata_ptr(call.get(), "ph"));
    return cachedHandler;
}

// Runs on whatever thread obs-websocket emits from: only the event type crosses to the UI
// thread, and the receiver is looked up there.
void onObsEvent(uint64_t, const char *eventType, const char *, void *)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || !eventType)
        return;
    const QString type = QString::fromUtf8(eventType);
    if (type == QLatin1String("InputVolumeMeters"))
        return; // levels are measured locally
    // The lambda holds its own copy of the type, because it runs after this callback has returned.
    // If the receiver has been cleared or destroyed by then, the event is dropped.
    QMetaObject::invokeMethod(
        application,
        [type] {
            if (Bridge *bridge = eventReceiver.data())
                bridge->handleObsEvent(type);
        },
        Qt::QueuedConnection);
}

bool callEventRegistration(const char *procedure)
{
    proc_handler_t *handler = obsWebSocketHandler();
    if (!handler)
        return false;
    // Registering and unregistering pass the same function and a null privateData, so both calls
    // describe the same callback. The record lives on this stack frame, only for the duration of
    // the call.
    ObsWebSocketEventCallback record{onObsEvent, nullptr};
    CallData call;
    calldata_set_ptr(call.get(), "callback", &record);
    if (!proc_handler_call(handler, procedure, call.get()))
        return false;
    return calldata_bool(call.get(), "success");
}

} // namespace

QString obsWebSocketUnavailableMessage()
{
    return QStringLiteral("OBS’s built-in WebSocket API is unavailable. Use OBS 32.2.2 or newer "
                          "with its bundled obs-websocket plugin.");
}

// The answer arrives as a record this function owns. Its fields are copied into Qt values first,
// then the memory is freed, and only then is the status judged, so a rejected request leaks
// nothing.
QJsonObject obsRequest(const QString &requestType, const QJsonObject &requestData)
{
    const QByteArray dataJson = QJsonDocument(requestData).toJson(QJsonDocument::Compact);
    ObsWebSocketResponse *response = nullptr;
    {
        OBSDataAutoRelease data = obs_data_create_from_json(dataJson.constData());
        if (proc_handler_t *handler = obsWebSocketHandler()) {
            const QByteArray type = requestType.toUtf8();
            CallData call;
            calldata_set_string(call.get(), "request_type", type.constData());
            calldata_set_string(call.get(), "request_data", obs_data_get_json(data));
            // The return value is not needed: if the call fails or there is no handler, response
            // stays null and the check below reports it.
            proc_handler_call(handler, "call_request", call.get());
            response = static_cast<ObsWebSocketResponse *>(calldata_ptr(call.get(), "response"));
        }
    }
    // fail() must not return, since response is dereferenced right after this check.
    if (!response)
        fail(obsWebSocketUnavailableMessage());

    const uint32_t status = response->statusCode;
    const QString comment = response->comment ? QString::fromUtf8(response->comment) : QString();
    // Text that is not a JSON object, such as an array, gives an empty result rather than a
    // failure.
    const QJsonObject result =
        QJsonDocument::fromJson(response->responseData ? response->responseData : "{}").object();
    bfree(response->comment);
    bfree(response->responseData);
    bfree(response);

    if (status != requestSucceeded)
        fail(comment.isEmpty() ? QStringLiteral("OBS rejected ") + requestType : comment);
    return result;
}

bool registerObsEventCallback(Bridge *receiver)
{
    // Set before registering, so an event that arrives at once already finds its receiver.
    eventReceiver = receiver;
    return callEventRegistration("register_event_callback");
}

void unregisterObsEventCallback()
{
    callEventRegistration("unregister_event_callback");
    // Events queued before the callback was removed may still be delivered; with the receiver
    // cleared they do nothing.
    eventReceiver.clear();
}

void forgetObsWebSocketHandler()
{
    cachedHandler = nullptr;
}

} // namespace tavlo
