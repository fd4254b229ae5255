#pragma once

#include <cstdint>

namespace tavlo {

// The records obs-websocket's in-process API exchanges through procedure-handler call data.

// What "call_request" hands back in "response"; the caller frees the record, the comment and the
// response data with bfree. Status 100 means success.
struct ObsWebSocketResponse {
    uint32_t statusCode;
    char *comment;      // UTF-8, or null
    char *responseData; // JSON text, or null
};

using ObsWebSocketEventFunction = void (*)(uint64_t eventIntent, const char *eventType,
                                           const char *eventData, void *privateData);

// What "register_event_callback" and "unregister_event_callback" take as "callback".
struct ObsWebSocketEventCallback {
    ObsWebSocketEventFunction callback;
    void *privateData;
};

} // namespace tavlo
