"""Tablets can always get in, in Debian's OBS 29: tablets that stop reading, tablets that vanish
from the network (their packets dropped by the namespace's packet filter), a tablet that vanishes
and reconnects again and again, clients that send huge request heads and their bodies a byte at a
time, a client that hoards idle connections from one address, and the Host forms a tablet uses
against the ones a rebinding web page would send.

The tests run in order against one OBS; each leaves the service free for the next. Every tablet
of a crowd connects from an address of its own in 127.0.0.0/8, as tablets on a Wi-Fi network do
(the service keeps at most four event streams per address)."""

import json
import os
import socket
import statistics
import subprocess
import threading
import time

import pytest

from tablet_client import EventStream, Reply, read_until_closed, request, wait_for

HOUSE = 20  # the service's connection limit
NFT_TABLE = "tavlo_e2e_blackhole"


def ui_thread_seconds(pid):
    """The CPU time OBS's UI thread (its main thread) has used so far, in seconds."""
    with open(f"/proc/{pid}/task/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect_from(port, source, receive_buffer=None, source_port=0, target="127.0.0.1"):
    conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    conn.bind((source, source_port))
    conn.settimeout(10)
    conn.connect((target, port))
    return conn


def open_stream(port, source, source_port=0):
    """An event stream whose first bytes (head and state) have arrived; None when refused."""
    conn = connect_from(port, source, source_port=source_port)
    conn.sendall(b"GET /events HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n")
    received = b""
    deadline = time.monotonic() + 10
    while b"event: state\n" not in received and time.monotonic() < deadline:
        try:
            chunk = conn.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            conn.close()
            return None
        received += chunk
    return conn


def health_answers(port, timeout=2):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            conn.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            return Reply(read_until_closed(conn)).status == 200
    except OSError:
        return False


def seconds_until_health(port, limit):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if health_answers(port):
            return time.monotonic() - start
        time.sleep(0.5)
    return None


def house_is_full(port):
    """A new connection is closed at once without a byte: every slot is taken."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as extra:
            extra.sendall(b"GET /health HTTP/1.1\r\n\r\n")
            return read_until_closed(extra) == b""
    except OSError:
        return True


def nft(*commands):
    subprocess.run(["nft", *commands], check=True, capture_output=True)


def server_peers(port):
    """The tablet ends (address:port) of the connections the service has not closed yet."""
    listing = subprocess.run(["ss", "-Htn", "state", "established", "state", "close-wait",
                              f"( sport = :{port} )"], check=True,
                             capture_output=True, text=True).stdout
    return {line.split()[-1] for line in listing.splitlines() if line.split()}


@pytest.fixture
def black_hole(obs):
    """The namespace's packet filter: packets to or from the tablet connections in its set are
    dropped, as when a tablet leaves the network without a word. When the test is done the filter
    goes, and the fixture waits until the service has let go of every vanished connection, so the
    next test starts with every slot free."""
    vanished = set()
    nft("add", "table", "inet", NFT_TABLE)
    try:
        nft("add", "set", "inet", NFT_TABLE, "tablets", "{ type ipv4_addr . inet_service; }")
        nft("add", "chain", "inet", NFT_TABLE, "input",
            "{ type filter hook input priority 0; policy accept; }")
        nft("add", "rule", "inet", NFT_TABLE, "input", "ip", "daddr", ".", "tcp", "dport",
            "@tablets", "drop")
        nft("add", "rule", "inet", NFT_TABLE, "input", "ip", "saddr", ".", "tcp", "sport",
            "@tablets", "drop")

        def vanish(conn):
            address, port = conn.getsockname()
            nft("add", "element", "inet", NFT_TABLE, "tablets", f"{{ {address} . {port} }}")
            vanished.add(f"{address}:{port}")

        yield vanish
    finally:
        nft("delete", "table", "inet", NFT_TABLE)
    deadline = time.monotonic() + 60
    while vanished & server_peers(obs.port) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert not vanished & server_peers(obs.port), "the service still holds vanished tablets"


@pytest.fixture(scope="module")
def helper_id(obs):
    return json.loads(obs.settings_path.read_text())["helperID"]


def test_twenty_streams_that_never_read_cannot_keep_tablets_out(obs):
    # Default receive buffers: whatever the buffering, a tablet that stops reading loses its slot.
    streams = [open_stream(obs.port, f"127.0.0.{10 + i}") for i in range(HOUSE)]
    try:
        assert all(streams), "every stream opens"
        assert house_is_full(obs.port)
        waited = seconds_until_health(obs.port, 90)
        assert waited is not None, "no tablet got in within 90 s"
        print(f"/health answered {waited:.1f} s after 20 streams stopped reading")
    finally:
        for conn in streams:
            if conn:
                conn.close()


def test_twenty_vanished_streams_free_their_slots(obs, black_hole):
    assert seconds_until_health(obs.port, 10) is not None
    streams = [open_stream(obs.port, f"127.0.0.{40 + i}") for i in range(HOUSE)]
    try:
        assert all(streams), "every stream opens"
        assert house_is_full(obs.port)
        for conn in streams:
            black_hole(conn)
        vanished = time.monotonic()
        tablet = None
        while tablet is None and time.monotonic() - vanished < 90:
            time.sleep(0.5)
            try:
                tablet = open_stream(obs.port, "127.0.0.70")
            except OSError:
                tablet = None
        assert tablet is not None, "no new tablet got in within 90 s"
        print(f"a new tablet got in {time.monotonic() - vanished:.1f} s after 20 tablets vanished")
        tablet.close()
    finally:
        for conn in streams:
            conn.close()


def test_tablet_that_vanishes_and_reconnects_is_served_every_time(obs, black_hole):
    # A tablet dropping off Wi-Fi silently and coming back, over and over: each new stream of its
    # address replaces its own dead ones, so it never runs out of slots.
    served = []
    for attempt in range(25):
        # A port of its own for every attempt: a port the kernel handed out again would match a
        # vanished connection's entry in the packet filter and be dropped too.
        stream = open_stream(obs.port, "127.0.0.80", source_port=41000 + attempt)
        served.append(stream is not None)
        if stream is None:
            continue
        black_hole(stream)
        stream.close()
    assert served == [True] * 25
    assert health_answers(obs.port)


def test_huge_heads_sent_slowly_leave_the_service_responsive(obs):
    head = ("POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 4000\r\n" +
            "".join(f"X-Filler-{line}: v\r\n" for line in range(3000)) + "\r\n").encode()
    assert len(head) + 4000 < 65536
    stop = threading.Event()

    def slow_client(number):
        # Sends the whole head, then the body a byte at a time until the 10 s limit ends it,
        # and starts over.
        while not stop.is_set():
            conn = None
            try:
                conn = connect_from(obs.port, f"127.0.0.{100 + number}")
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.sendall(head)
                while not stop.is_set():
                    conn.sendall(b"x")
                    time.sleep(0.002)
            except OSError:
                pass
            finally:
                if conn:
                    conn.close()

    clients = [threading.Thread(target=slow_client, args=(n,), daemon=True) for n in range(10)]
    pid = obs.process.pid
    stream = EventStream(obs.port)
    try:
        # What OBS's UI thread does with one tablet on the event stream, for comparison.
        stream.wait_for(lambda: False, 1.0)
        rest_from, rest_start = ui_thread_seconds(pid), time.monotonic()
        stream.wait_for(lambda: False, 5.0)
        at_rest = (ui_thread_seconds(pid) - rest_from) / (time.monotonic() - rest_start)

        for client in clients:
            client.start()
        stream.wait_for(lambda: False, 1.0)  # read up to now, so only later frames count
        latencies = []
        counted_from = len(stream.events("meters"))
        busy_from = ui_thread_seconds(pid)
        start = time.monotonic()
        while time.monotonic() - start < 10:
            begin = time.monotonic()
            reply = request(obs.port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            latencies.append((time.monotonic() - begin) * 1000)
            assert reply.status == 200
            stream.wait_for(lambda: False, 0.1)
        stream.wait_for(lambda: False, max(0.0, start + 10 - time.monotonic()))
        elapsed = time.monotonic() - start
        meters_rate = (len(stream.events("meters")) - counted_from) / elapsed
        busy = (ui_thread_seconds(pid) - busy_from) / elapsed
        median = statistics.median(latencies)
        print(f"/health under 10 slow huge-head clients: median {median:.1f} ms, "
              f"max {max(latencies):.1f} ms over {len(latencies)}; meters {meters_rate:.1f}/s; "
              f"UI thread {busy:.0%} of a core (at rest {at_rest:.0%})")
        # Parsing the head again on every byte takes the whole UI thread; reading only the new
        # bytes costs almost nothing. CPU time, unlike latency, does not depend on what else the
        # machine runs; the latency and meter limits only say the service kept serving.
        assert busy - at_rest < 0.35, (busy, at_rest)
        assert median < 100, latencies
        assert meters_rate >= 5.0, meters_rate
    finally:
        stop.set()
        for client in clients:
            client.join(timeout=5)
        stream.close()


def is_closed(conn):
    """Whether the service has closed or reset the connection (reads nothing that waits)."""
    try:
        return conn.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def hoard(port, source, count, stop, reopened):
    """Keeps `count` connections from `source` open that never send a byte, reopening each one
    the service closes, as a hostile client or a broken app would."""
    held = []
    try:
        while not stop.is_set():
            for conn in [conn for conn in held if is_closed(conn)]:
                conn.close()
                held.remove(conn)
                reopened.append(1)
            while len(held) < count and not stop.is_set():
                try:
                    conn = connect_from(port, source, target="10.77.0.1")
                except OSError:
                    break
                conn.setblocking(False)  # so that is_closed only looks
                held.append(conn)
            stop.wait(0.2)
    finally:
        for conn in held:
            conn.close()


def test_one_address_holding_forty_idle_connections_leaves_health_to_others(obs):
    # A tablet on another address already watches the event stream: it keeps its stream.
    stream = EventStream(obs.port)
    stop = threading.Event()
    reopened = []
    hoarder = threading.Thread(target=hoard, args=(obs.port, "10.77.0.2", 2 * HOUSE, stop,
                                                   reopened), daemon=True)
    try:
        assert stream.wait_for(lambda: stream.events("state"), 5)
        hoarder.start()
        assert wait_for(lambda: len(server_peers(obs.port)) >= HOUSE, 10), "every slot taken"
        assert wait_for(lambda: reopened, 10), "connections beyond the limit are closed"
        # Past the 10 s rule, so the hoarder also reopens what that rule ends.
        meters_before = len(stream.events("meters"))
        answers, latencies = [], []
        start = time.monotonic()
        while time.monotonic() - start < 12:
            begin = time.monotonic()
            answers.append(health_answers(obs.port))
            latencies.append((time.monotonic() - begin) * 1000)
            stream.wait_for(lambda: False, 0.3)
        print(f"/health beside 40 hoarded connections: {sum(answers)} of {len(answers)} answered, "
              f"median {statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms; "
              f"the hoarder reopened {len(reopened)} connections")
        assert all(answers), answers
        assert not stream.closed, "the tablet's event stream was displaced"
        assert len(stream.events("meters")) > meters_before + 50
    finally:
        stop.set()
        if hoarder.is_alive():
            hoarder.join(timeout=10)
        stream.close()
    assert wait_for(lambda: not any(peer.startswith("10.77.0.2:")
                                    for peer in server_peers(obs.port)), 10)


def curl_status(url, *options):
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                             "10", *options, url], capture_output=True, text=True, check=False)
    return int(result.stdout or 0)


def own_dns_suffixes():
    """The domains this computer's resolver names as its own (search and domain lines)."""
    suffixes = []
    with open("/etc/resolv.conf") as conf:
        for line in conf:
            words = line.split()
            if len(words) > 1 and words[0] in ("search", "domain"):
                suffixes += [word.rstrip(".").lower() for word in words[1:]]
    return suffixes


def test_tablet_host_forms_are_served(obs, helper_id):
    port = obs.port
    mdns_name = f"tavlo-{helper_id[:8]}.local"
    # The address from the QR code, as the tablet app and curl send it.
    assert curl_status(f"http://10.77.0.1:{port}/state") == 200
    # The name found by mDNS (resolved here to the address the tablet would get).
    assert curl_status(f"http://{mdns_name}:{port}/health",
                       "--resolve", f"{mdns_name}:{port}:10.77.0.1") == 200
    assert curl_status(f"http://localhost:{port}/health") == 200
    machine = socket.gethostname().split(".")[0]
    own_names = [f"{machine}.{suffix}" for suffix in own_dns_suffixes()]
    for host in (machine, f"{machine.upper()}:{port}", *own_names, f"{mdns_name.upper()}:{port}",
                 f"[::1]:{port}"):
        reply = request(port, f"GET /health HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        assert reply.status == 200, host


@pytest.mark.parametrize("path", ["/state", "/health", "/events"])
def test_rebound_page_is_refused(obs, path):
    # A page whose DNS name was rebound to this computer: the browser sends that name as Host.
    assert curl_status(f"http://attacker.example:{obs.port}{path}",
                       "--resolve", f"attacker.example:{obs.port}:127.0.0.1") == 403
    # The same with this computer's name in front of the page's own domain.
    machine = socket.gethostname().split(".")[0]
    for host in ("attacker.example", f"{machine}.attacker.example",
                 f"{machine.upper()}.attacker.example.:{obs.port}"):
        reply = request(obs.port, f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        assert reply.status == 403, host
        assert reply.json() == {"error": "Use the computer's address or its .local name"}
