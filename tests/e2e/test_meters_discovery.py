"""Live meters and discovery in the real OBS: a tablet's event stream hears the media input
and the program mix ten times a second, and python-zeroconf (a browser nobody here wrote) finds
the service inside the test's private network namespace."""

import json
import socket
import struct
import threading
import time

import pytest
from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

from tablet_client import EventStream, get

SERVICE_TYPE = "_quorvel._tcp.local."
NAMESPACE_ADDRESSES = {"10.77.0.1", "10.77.0.2"}


def dns_name(name):
    out = b""
    for label in name.split("."):
        if label:
            encoded = label.encode()
            out += bytes([len(encoded)]) + encoded
    return out + b"\0"


def query(question_names, query_id=0, qclass=1, qtype=12):
    body = b"".join(dns_name(n) + struct.pack(">HH", qtype, qclass) for n in question_names)
    return struct.pack(">HHHHHH", query_id, 0, len(question_names), 0, 0, 0) + body


def ask(raw, timeout=2.0):
    """Sends a datagram to the responder from an ordinary (non-5353) port; returns the unicast
    replies that arrive within the timeout."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", 0))
        sock.settimeout(0.2)
        sock.sendto(raw, ("10.77.0.1", 5353))
        replies = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                replies.append(sock.recvfrom(9000)[0])
            except socket.timeout:
                pass
        return replies


class Browser:
    """python-zeroconf watching for the service; remembers what it saw."""

    def __init__(self):
        self.zeroconf = Zeroconf()
        self.added = threading.Event()
        self.removed = threading.Event()
        self.names = []
        self.browser = ServiceBrowser(self.zeroconf, SERVICE_TYPE, handlers=[self.on_change])

    def on_change(self, zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            self.names.append(name)
            self.added.set()
        elif state_change is ServiceStateChange.Removed:
            self.removed.set()

    def close(self):
        self.browser.cancel()
        self.zeroconf.close()


@pytest.fixture(scope="module")
def helper_id(obs):
    return json.loads(obs.settings_path.read_text())["helperID"]


def test_meters_arrive_ten_times_a_second_with_levels(obs):
    stream = EventStream(obs.port)
    try:
        # Meters follow the audio inputs of the first rebuild that sees the collection.
        assert stream.wait_for(
            lambda: any(i["inputName"] == "Tone" for m in stream.events("meters") for i in m["inputs"]),
            10)
        counted_from = len(stream.events("meters"))
        start = time.monotonic()
        stream.wait_for(lambda: False, 3.0)
        elapsed = time.monotonic() - start
        rate = (len(stream.events("meters")) - counted_from) / elapsed
        assert 8 <= rate <= 12, rate

        latest = stream.events("meters")[-1]["inputs"]
        names = [entry["inputName"] for entry in latest]
        assert names[-1] == "__tavlo_program"
        assert names[:-1] == sorted(names[:-1])
        tone = next(entry for entry in latest if entry["inputName"] == "Tone")
        assert len(tone["inputLevelsMul"]) == 2
        assert all(len(channel) == 3 and 0.05 < channel[0] <= 1.0 for channel in tone["inputLevelsMul"])
        program = latest[-1]["inputLevelsMul"]
        assert len(program) == 2 and all(channel[0] > 0.05 for channel in program)
    finally:
        stream.close()


def test_zeroconf_finds_and_resolves_the_service(obs, helper_id):
    browser = Browser()
    try:
        assert browser.added.wait(10), "the service was not discovered"
        [name] = browser.names
        assert name.endswith(f" {helper_id[:8]}._quorvel._tcp.local.")
        assert name.startswith("Tavlo ")
        info = browser.zeroconf.get_service_info(SERVICE_TYPE, name, timeout=5000)
        assert info is not None
        assert info.port == obs.port
        assert info.server == f"tavlo-{helper_id[:8]}.local."
        assert info.properties[b"id"] == helper_id.encode()
        assert info.properties[b"version"] == b"1"
        assert info.properties[b"name"] == socket.gethostname().encode()
        assert set(info.parsed_addresses()) == NAMESPACE_ADDRESSES
        assert get(obs.port, "/health").json()["helperID"] == helper_id
    finally:
        browser.close()


def test_legacy_query_gets_a_unicast_answer_with_its_id(obs):
    replies = ask(query(["_quorvel._tcp.local"], query_id=0x1234))
    assert len(replies) == 1
    reply = replies[0]
    query_id, flags, qdcount, ancount = struct.unpack(">HHHH", reply[:8])
    assert (query_id, flags, qdcount) == (0x1234, 0x8400, 0)
    assert ancount == 4 + len(NAMESPACE_ADDRESSES)


@pytest.mark.parametrize("raw", [
    # a question whose name is a compression pointer to itself
    struct.pack(">HHHHHH", 7, 0, 1, 0, 0, 0) + b"\xc0\x0c" + struct.pack(">HH", 12, 1),
    # 33 questions, every one for the service
    query(["_quorvel._tcp.local"] * 33, query_id=8),
    # a name cut off in the middle of a label
    struct.pack(">HHHHHH", 9, 0, 1, 0, 0, 0) + b"\x08_quorvel\x04_t",
    # a label length that is neither a label nor a pointer
    struct.pack(">HHHHHH", 10, 0, 1, 0, 0, 0) + b"\x45" + b"x" * 70 + b"\0\0\x0c\0\x01",
    # another service type
    query(["_printer._tcp.local"], query_id=11),
], ids=["self pointer", "33 questions", "truncated name", "bad label length", "other service"])
def test_hostile_or_foreign_queries_draw_nothing(obs, raw):
    assert ask(raw, timeout=1.0) == []
    # The responder still answers afterwards.
    assert len(ask(query(["_quorvel._tcp.local"], query_id=0x4242))) == 1
