"""Computer-to-tablet time in Debian's OBS 29: how long a program switch made at the computer
(through obs-websocket's own server, as an operator's tools would) takes to reach a tablet's event
stream, for switches at random points of the 3 s rebuild period, on the large generated collection
of obs_rebuild_bench.py (50 scenes of 10 items, 100 inputs). Also prints the UI thread's load at
rest (no changes) with that collection: the periodic rebuild, the meters and the change
notifications together, and the "state" bytes that one idle tablet receives per minute (no
commands, no changes at the computer), with how many of those documents repeated the one before,
whole or but for its "stats"; the same for a tablet that switches the program scene every 2 s.
Run through scripts/bench (a private network namespace).
"""

import argparse
import json
import os
import socket
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from obs_harness import ObsInstance  # noqa: E402
from obs_rebuild_bench import SCENES, generate_collection  # noqa: E402
from obs_websocket_client import ObsWebSocketClient  # noqa: E402
from tablet_client import command  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def ui_thread_seconds(pid):
    """CPU time of OBS's main (UI) thread, whose thread id is the process id."""
    fields = Path(f"/proc/{pid}/task/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


class TimedStream:
    """A tablet's event stream that notes when each state document arrived and parses only what
    is new (the meters of 100 inputs are most of the bytes and are skipped)."""

    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.conn.sendall(b"GET /events HTTP/1.1\r\n\r\n")
        self.pending = b""
        self.head_done = False
        self.states = []  # (arrival time, document)
        self.state_bytes = []  # (arrival time, bytes of the frame on the wire)

    def read(self, timeout):
        self.conn.settimeout(timeout)
        try:
            chunk = self.conn.recv(1 << 20)
        except socket.timeout:
            return
        arrived = time.monotonic()
        self.pending += chunk
        if not self.head_done:
            head, separator, rest = self.pending.partition(b"\r\n\r\n")
            if not separator:
                return
            self.head_done, self.pending = True, rest
        *frames, self.pending = self.pending.split(b"\n\n")
        for frame in frames:
            if frame.startswith(b"event: state\n"):
                self.states.append((arrived, json.loads(frame.split(b"data: ", 1)[1])))
                self.state_bytes.append((arrived, len(frame) + 2))

    def wait_for(self, predicate, since_index, timeout):
        """Arrival time of the first document from `since_index` on that satisfies the predicate."""
        deadline = time.monotonic() + timeout
        while True:
            for arrived, document in self.states[since_index:]:
                if predicate(document):
                    return arrived
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.read(min(remaining, 0.2))

    def close(self):
        self.conn.close()


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[int(fraction * (len(ordered) - 1))]


def without_stats(document):
    return {key: value for key, value in document.items() if key != "stats"}


def stream_figures(stream, since):
    """What one tablet received from `since` on: state frames, their bytes, and how many
    documents were the one before again (whole, or but for "stats")."""
    documents = [document for _, document in stream.states]
    first = next(i for i, (arrived, _) in enumerate(stream.states) if arrived >= since)
    pairs = [(documents[i], documents[i - 1]) for i in range(max(first, 1), len(documents))]
    identical = sum(1 for now, before in pairs if now == before)
    stats_only = sum(1 for now, before in pairs
                     if now != before and without_stats(now) == without_stats(before))
    sent = sum(size for arrived, size in stream.state_bytes if arrived >= since)
    return len(documents) - first, sent, identical, stats_only


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stage", required=True, help="where the Qt 5 build was installed")
    parser.add_argument("--switches", type=int, default=20)
    parser.add_argument("--rest", type=float, default=60.0, help="seconds measured at rest")
    parser.add_argument("--commanding", type=float, default=30.0,
                        help="seconds of a tablet switching scenes every 2 s")
    args = parser.parse_args()

    workdir = tempfile.TemporaryDirectory(prefix="tavlo-bench-")
    fixture = Path(workdir.name) / "large.json"
    generate_collection(fixture)
    rng = random.Random(7)
    latencies = []
    try:
        with ObsInstance(args.stage, collection=str(fixture)) as obs:
            stream = TimedStream(obs.port)
            assert stream.wait_for(lambda d: len(d["scenes"]) == SCENES, 0, 30)
            websocket = ObsWebSocketClient()

            time.sleep(3)
            before = ui_thread_seconds(obs.process.pid)
            started = time.monotonic()
            while time.monotonic() - started < args.rest:
                stream.read(0.5)  # a tablet keeps reading meters and state
            rest_load = 100 * (ui_thread_seconds(obs.process.pid) - before) / args.rest
            idle = stream_figures(stream, started)

            for i in range(args.switches):
                pause = time.monotonic() + rng.uniform(0.3, 3.3)  # anywhere in the 3 s period
                while time.monotonic() < pause:
                    stream.read(pause - time.monotonic())
                target = f"Scene {(i * 7 + 1) % SCENES:02}"
                if stream.states[-1][1]["programScene"] == target:
                    target = f"Scene {(i * 7 + 2) % SCENES:02}"
                count = len(stream.states)
                switched = time.monotonic()
                websocket.request("SetCurrentProgramScene", {"sceneName": target})
                shown = stream.wait_for(lambda d: d["programScene"] == target, count, 10)
                assert shown is not None, f"{target} never shown"
                latencies.append((shown - switched) * 1000)
            websocket.close()

            # A tablet switches the program scene every 2 s (each switch a 300 ms Fade), once the
            # last switch's Fade has ended.
            settle = time.monotonic() + 1.0
            while time.monotonic() < settle:
                stream.read(settle - time.monotonic())
            started = time.monotonic()
            switches = 0
            while time.monotonic() - started < args.commanding:
                due = started + 2.0 * switches
                while time.monotonic() < due:
                    stream.read(due - time.monotonic())
                target = f"Scene {3 + switches % 2:02}"
                reply = command(obs.port, {"action": "scene", "name": target, "direct": True})
                assert reply.status == 200, reply.body
                switches += 1
            while time.monotonic() - started < args.commanding:
                stream.read(0.5)
            commanding = stream_figures(stream, started)
            stream.close()
    finally:
        workdir.cleanup()

    print("Changes made at the computer, in Debian's OBS 29 (obs-websocket 5.1: no events)")
    print(f"  collection: {SCENES} scenes of 10 items, 100 inputs")
    print(f"  program switch to a tablet, {len(latencies)} switches at random points of the 3 s "
          f"period: median {statistics.median(latencies):.0f} ms, "
          f"p90 {percentile(latencies, 0.9):.0f} ms, max {max(latencies):.0f} ms")
    print(f"  UI thread at rest ({args.rest:.0f} s, one tablet): {rest_load:.2f} % of one core "
          "(periodic rebuild, meters and change notifications together)")
    print_stream_figures("an idle tablet", f"{args.rest:.0f} s, one stream, no commands",
                         args.rest, idle)
    print_stream_figures("a tablet switching scenes", f"{args.commanding:.0f} s, one every 2 s",
                         args.commanding, commanding)


def print_stream_figures(who, how, seconds, figures):
    documents, sent, identical, stats_only = figures
    per_minute = 60.0 / seconds
    print(f"  \"state\" to {who} ({how}): {sent * per_minute:.0f} bytes/min in "
          f"{documents * per_minute:.1f} documents/min; {identical} of {documents} repeated the "
          f"one before, {stats_only} differed from it only in \"stats\"")


if __name__ == "__main__":
    main()
