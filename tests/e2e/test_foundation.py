"""The tablet service inside the real OBS (whichever host runs the tier): identity, request
handling, limits and the event stream, against the real process."""

import json
import re
import socket
import time
from pathlib import Path

import pytest

from tablet_client import EventStream, Reply, command, exchange, get, read_until_closed, request

JSON = "application/json"
REFUSED = {"error": "Use the Tavlo app to control OBS"}


def test_health_carries_the_stored_helper_id(obs):
    stored = json.loads(obs.settings_path.read_text())
    reply = get(obs.port, "/health")
    assert reply.status_line == "HTTP/1.1 200 OK"
    assert reply.headers == [
        "Content-Type: application/json",
        f"Content-Length: {len(reply.body)}",
        "Cache-Control: no-store",
        "Connection: close",
    ]
    assert reply.json() == {"helperID": stored["helperID"], "service": "Tavlo", "version": 2}
    assert len(stored["helperID"]) == 36
    assert stored["port"] == 4456 and stored["videoRouting"] == "server"


def test_health_without_any_header(obs):
    reply = request(obs.port, b"GET /health HTTP/1.1\r\n\r\n")
    assert reply.status == 200 and "Connection: close" in reply.headers


def test_load_logs_the_project_version_once(obs):
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(tavlo VERSION (\d+\.\d+\.\d+)", cmake).group(1)
    lines = [line for line in obs.log().splitlines() if "[Tavlo] Plugin version" in line]
    assert len(lines) == 1, lines
    assert lines[0].endswith(f"[Tavlo] Plugin version {version}")
    assert "[Tavlo] OBS plugin loaded; tablet service starts with OBS" in obs.log()


def test_state_is_served(obs):
    state = get(obs.port, "/state").json()
    assert state["hostKind"] == "obs-plugin"
    assert state["videoRouting"] == "server"
    assert state["configuredProgramNDI"] == "OBS Program"


def test_reachable_on_every_ipv4_interface(obs):
    assert get(obs.port, "/health", host="10.77.0.1").status == 200
    assert get(obs.port, "/health", host="10.77.0.2").status == 200


def post(path, headers, body):
    return (f"POST {path} HTTP/1.1\r\n{headers}Content-Length: {len(body)}\r\n\r\n").encode() + body


BAD_REQUESTS = [
    ("two spaces in the request line", b"GET  /health HTTP/1.1\r\n\r\n", 400, {}),
    ("HTTP/1.0", b"GET /health HTTP/1.0\r\n\r\n", 400, {}),
    ("header line starting with a colon", b"GET /health HTTP/1.1\r\n: x\r\n\r\n", 400, {}),
    ("header line without a colon", b"GET /health HTTP/1.1\r\nHost\r\n\r\n", 400, {}),
    ("Accept twice in mixed case", b"GET /health HTTP/1.1\r\nAccept: a\r\nACCEPT: b\r\n\r\n", 400, {}),
    ("Content-Length 48001, body complete",
     post("/command", "Content-Type: application/json\r\n", b"x" * 48001), 400, {}),
    ("Content-Length -1", b"POST /command HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, {}),
    ("Content-Length not a number", b"POST /command HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400, {}),
    ("Transfer-Encoding chunked",
     b"POST /command HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\n{}\r\n0\r\n\r\n", 400, {}),
    ("Transfer-Encoding identity", b"GET /health HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400, {}),
    ("state with a query string", b"GET /state?all=1 HTTP/1.1\r\n\r\n", 404, {"error": "Not found"}),
    ("unknown route", b"GET /admin HTTP/1.1\r\n\r\n", 404, {"error": "Not found"}),
    ("POST to an unknown path without JSON", post("/upload", "", b"{}"), 403, REFUSED),
    ("command with an Origin",
     post("/command", "Content-Type: application/json\r\nOrigin: http://page.example\r\n",
          b'{"action":"auto"}'), 403, REFUSED),
    ("command with an empty Origin",
     post("/command", "Content-Type: application/json\r\nOrigin:\r\n", b'{"action":"auto"}'), 403, REFUSED),
    ("command without a content type", post("/command", "", b'{"action":"auto"}'), 403, REFUSED),
    ("command as a form", post("/command", "Content-Type: application/x-www-form-urlencoded\r\n",
                               b"action=auto"), 403, REFUSED),
    ("command that is an array", post("/command", "Content-Type: application/json\r\n", b"[]"),
     400, {"error": "Invalid command"}),
    ("command that is not JSON", post("/command", "Content-Type: application/json\r\n", b"{action"),
     400, {"error": "Invalid command"}),
    ("unknown action, JSON with a charset",
     post("/command", "Content-Type: Application/JSON; charset=utf-8\r\n", b'{"action":"noSuchAction"}'),
     400, {"error": "Unsupported command"}),
]


@pytest.mark.parametrize("raw,status,body", [case[1:] for case in BAD_REQUESTS],
                         ids=[case[0] for case in BAD_REQUESTS])
def test_bad_requests_answer_exactly(obs, raw, status, body):
    reply = request(obs.port, raw)
    assert reply.status_line == f"HTTP/1.1 {status} Error"
    assert reply.json() == body
    assert "Connection: close" in reply.headers


def test_oversized_request_is_refused_with_413(obs):
    reply = request(obs.port, b"a" * 70000)
    assert reply.status_line == "HTTP/1.1 413 Error"
    assert reply.json() == {"error": "Request too large"}


def test_request_split_across_segments_is_answered_once(obs):
    body = b'{"action":"noSuchAction"}'
    raw = exchange(obs.port, b"POST /com", b"mand HTTP/1.1\r\nContent-Type: appl",
                   b"ication/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n",
                   body[:9], body[9:], pause=0.15)
    assert raw.count(b"HTTP/1.1 ") == 1
    assert Reply(raw).json() == {"error": "Unsupported command"}


def test_twenty_first_connection_takes_the_oldest_idle_ones_place(obs):
    held = []
    for _ in range(20):
        held.append(socket.create_connection(("127.0.0.1", obs.port), timeout=5))
        time.sleep(0.02)  # an order the server sees
    try:
        time.sleep(0.5)
        # Every slot is taken by a connection that has sent nothing: the newcomer is served, and
        # the oldest of them is closed without a word.
        extra = socket.create_connection(("127.0.0.1", obs.port), timeout=5)
        extra.sendall(b"GET /health HTTP/1.1\r\n\r\n")
        assert Reply(read_until_closed(extra)).status_line == "HTTP/1.1 200 OK"
        extra.close()
        assert read_until_closed(held[0]) == b""  # closed or reset, nothing sent
        for conn in held[1:]:  # the others are untouched
            conn.setblocking(False)
            with pytest.raises(BlockingIOError):
                conn.recv(1)
    finally:
        for conn in held:
            conn.close()
        time.sleep(1)  # let the server see them go before the next test connects


def test_silent_connection_closes_after_ten_seconds_but_event_stream_stays(obs):
    stream = EventStream(obs.port)
    silent = socket.create_connection(("127.0.0.1", obs.port), timeout=30)
    opened = time.monotonic()
    try:
        assert stream.wait_for(lambda: len(stream.frames()) >= 1, 10)
        silent.settimeout(max(0.1, 8.5 - (time.monotonic() - opened)))
        with pytest.raises(socket.timeout):
            silent.recv(1)  # still open after 8.5 s
        silent.settimeout(5)
        assert silent.recv(1) == b""  # then closed without a response
        assert 9.0 < time.monotonic() - opened < 12.0
        # The stream outlives it and hears the heartbeat at least once in any ten seconds.
        assert stream.wait_for(lambda: (": heartbeat", b"") in stream.frames(), 11)
        assert not stream.closed
    finally:
        silent.close()
        stream.close()


def test_event_stream_starts_with_head_and_state(obs):
    stream = EventStream(obs.port)
    try:
        assert stream.wait_for(lambda: len(stream.frames()) >= 1, 10)
        assert stream.buffer.startswith(
            b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            b"Connection: close\r\n\r\nevent: state\ndata: {")
        event, data = stream.frames()[0]
        assert event == "state"
        first = json.loads(data)
        assert first["hostKind"] == "obs-plugin"
        assert set(get(obs.port, "/state").json()) == set(first)
        # What the tablet sends afterwards is ignored.
        stream.conn.sendall(b"GET /health HTTP/1.1\r\n\r\n")
        stream.read_some(1.0)
        assert b"HTTP/1.1" not in stream.buffer.partition(b"\r\n\r\n")[2]
    finally:
        stream.close()


def test_service_still_answers_after_bad_input(obs):
    for junk in (b"\x00\xff" * 500 + b"\r\n\r\n", b"\r\n\r\n", b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 3000):
        exchange(obs.port, junk)
    assert command(obs.port, {"action": "noSuchAction"}).json() == {"error": "Unsupported command"}
    assert get(obs.port, "/health").status == 200
