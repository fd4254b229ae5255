"""A client of obs-websocket's own network server: the tests use it to change OBS behind the
plug-in's back and to read what the state document does not show."""

import itertools
import json

import websocket  # Debian's python3-websocket


class ObsWebSocketClient:
    def __init__(self, port=4455, timeout=10):
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=timeout)
        hello = self._receive(0)
        if "authentication" in hello:
            raise RuntimeError("obs-websocket asks for a password")
        self._send(1, {"rpcVersion": 1, "eventSubscriptions": 0})
        self._receive(2)
        self.ids = itertools.count(1)

    def _send(self, op, data):
        self.ws.send(json.dumps({"op": op, "d": data}))

    def _receive(self, op):
        while True:
            message = json.loads(self.ws.recv())
            if message["op"] == op:
                return message["d"]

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
