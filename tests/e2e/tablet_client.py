"""What a tablet does on the wire: raw HTTP requests and an event-stream reader."""

import json
import socket
import time

HOST = "127.0.0.1"


class Reply:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        self.head = head
        lines = head.split(b"\r\n")
        self.status_line = lines[0].decode("latin-1") if lines else ""
        parts = self.status_line.split(" ")
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = [line.decode("latin-1") for line in lines[1:]]

    def json(self):
        return json.loads(self.body)


def exchange(port, *segments, host=HOST, pause=0.05, timeout=15, source=None):
    """Sends the segments (each on its own) and reads until the server closes; `source` is the
    local address to connect from (another loopback address is another device)."""
    source_address = (source, 0) if source else None
    with socket.create_connection((host, port), timeout=timeout,
                                  source_address=source_address) as conn:
        for index, segment in enumerate(segments):
            conn.sendall(segment)
            if index + 1 < len(segments):
                time.sleep(pause)
        return read_until_closed(conn)


def read_until_closed(conn):
    chunks = []
    while True:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def request(port, raw, **kwargs):
    return Reply(exchange(port, raw, **kwargs))


def get(port, path, host=HOST):
    # The Host a tablet sends: the address it connects to, as taken from the QR code.
    return request(port, f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode(),
                   host=host)


def state(obs):
    """The state document of the OBS instance the test runs."""
    return get(obs.port, "/state").json()


def wait_for(predicate, timeout=8.0, interval=0.05):
    """The first true value of predicate() within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def command(port, body, content_type="application/json", extra_headers="", source=None):
    data = json.dumps(body).encode() if not isinstance(body, bytes) else body
    raw = (f"POST /command HTTP/1.1\r\nContent-Type: {content_type}\r\n{extra_headers}"
           f"Content-Length: {len(data)}\r\n\r\n").encode() + data
    return request(port, raw, source=source)


class EventStream:
    """A tablet's open /events connection; frames are parsed as they arrive."""

    def __init__(self, port, host=HOST):
        self.conn = socket.create_connection((host, port), timeout=15)
        self.conn.sendall(b"GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n")
        self.buffer = b""
        self.closed = False

    def read_some(self, timeout):
        self.conn.settimeout(timeout)
        try:
            chunk = self.conn.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while not predicate():
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.closed:
                return False
            self.read_some(min(remaining, 0.5))
        return True

    def head(self):
        return self.buffer.partition(b"\r\n\r\n")[0]

    def frames(self):
        """Complete frames after the head: (event name or None for comments, data bytes)."""
        _, _, stream = self.buffer.partition(b"\r\n\r\n")
        result = []
        for block in stream.split(b"\n\n")[:-1]:
            event, data = None, b""
            for line in block.split(b"\n"):
                if line.startswith(b"event: "):
                    event = line[len(b"event: "):].decode()
                elif line.startswith(b"data: "):
                    data = line[len(b"data: "):]
                elif line.startswith(b":"):
                    event = line.decode()
            result.append((event, data))
        return result

    def events(self, name):
        return [json.loads(data) for event, data in self.frames() if event == name]

    def close(self):
        self.conn.close()
