"""A client of obs-websocket's own network server: the tests use it to change OBS behind the
plug-in's back and to read what the state document does not show."""

import itertools
import json
import time

import websocket  # Debian's python3-websocket


# obs-websocket's event subscription bits.
OUTPUT_EVENTS = 1 << 6


class ObsWebSocketClient:
    def __init__(self, port=4455, timeout=10, events=0):
        """`events`: the event categories to receive (e.g. OUTPUT_EVENTS); they are kept with the
        time they arrived, for wait_event()."""
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=timeout)
        self.timeout = timeout
        self.events = []
        hello = self._receive(0)
        if "authentication" in hello:
            raise RuntimeError("obs-websocket asks for a password")
        self._send(1, {"rpcVersion": 1, "eventSubscriptions": events})
        self._receive(2)
        self.ids = itertools.count(1)

    def _send(self, op, data):
        self.ws.send(json.dumps({"op": op, "d": data}))

    def _receive(self, op):
        while True:
            message = json.loads(self.ws.recv())
            if message["op"] == 5:
                self.events.append((time.monotonic(), message["d"]))
            if message["op"] == op:
                return message["d"]

    def wait_event(self, event_type, predicate=lambda data: True, timeout=10):
        """The arrival time of the first event of that type whose data satisfies the predicate."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for arrived, event in self.events[seen:]:
                if event["eventType"] == event_type and predicate(event.get("eventData", {})):
                    return arrived
            seen = len(self.events)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no {event_type} event within {timeout} s")
            self.ws.settimeout(remaining)
            try:
                message = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                continue
            finally:
                self.ws.settimeout(self.timeout)
            if message["op"] == 5:
                self.events.append((time.monotonic(), message["d"]))

    def request(self, request_type, data=None):
        """Returns (status code, response data)."""
        request_id = str(next(self.ids))
        self._send(6, {"requestType": request_type, "requestId": request_id,
                       "requestData": data or {}})
        while True:
            reply = self._receive(7)
            if reply["requestId"] == request_id:
                return reply["requestStatus"]["code"], reply.get("responseData", {})

    def close(self):
        self.ws.close()
