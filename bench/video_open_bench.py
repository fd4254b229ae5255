"""What opening a picture costs OBS's UI thread, in the OBS this runs in (Debian 12's OBS 29, or
OBS 30.2 / 32.2.2 inside their roots with the package installed, scripts/bench):
  1. GStreamer's own plug-in registry scan on this host (`gst-inspect-1.0 webrtcbin` with a new
     registry file), which bounds a first open without a cached registry;
  2. for an OBS started with GStreamer's registry not cached (cold: a new registry file) and then
     once more with that file cached (warm), the first "videoOpen" after OBS starts (the balanced
     multiview, sent as soon as /health answers): the time to its reply, to the complete offer
     ("videoOffer" polled every 20 ms, as a tablet does, until "sdp" is not empty) and to the
     first frame an aiortc tablet decoded after its "videoAnswer";
  3. the same for a new picture (program at 1080p while the multiview runs) and for a second
     tablet joining the running multiview;
  4. for each open, the longest time OBS's UI thread did not answer: a probe thread sends GET
     /health every 50 ms, each on a connection of its own, and the figure is the longest wait of
     one request for its answer, counted inside the open's span (a stall shows up to one probe
     interval shorter than it was; each open starts at a random moment of the probe's cycle, so
     the range over several runs shows it). Spans: from "videoOpen" to the complete offer, and
     on to the first decoded frame. The goal is 50 ms; an idle span with the multiview running
     shows what OBS costs by itself here.
Nothing here fails on a timing; it fails when a picture does not come at all.
The plug-in's refusal of new pictures while OBS drops frames is off (the harness sets
TAVLO_MONITORING_IGNORES_DROPPED_FRAMES=1).
    video_open_bench.py --build BUILD_DIR | --stage PREFIX [--runs N] [--idle S]
--build lays the build's package out as the end-to-end tier does (tests/e2e/lay_out_package:
installed in a throwaway root, unpacked elsewhere); --stage names a prefix it is already under.
"""

import argparse
import asyncio
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import hosts  # noqa: E402
from obs_harness import ObsInstance  # noqa: E402
from video_tablet import VideoRefused, VideoTablet  # noqa: E402

STALL_GOAL_MS = 50
# The first offer's goals: within 1 s of "videoOpen" with GStreamer's registry cached, 3 s without.
OFFER_GOAL_MS = {"cold": 3000, "warm": 1000}
PROBE_INTERVAL = 0.05
OFFER_POLL_INTERVAL = 0.02
MULTIVIEW = {"action": "videoOpen"}
# What "videoOpen" answers while the service's first state rebuild, which tells the pictures the
# routing, is still to come (OBS 30.2 starts the service while it loads the collection).
ROUTING_NOT_KNOWN = "Select Through OBS in Tavlo settings"
NEW_PICTURE = {"action": "videoOpen", "monitor": "program",
               "quality": {"resolution": "1080p", "adaptive": True}}


class HealthProbe:
    """Asks /health every PROBE_INTERVAL on a thread of its own, one connection per request (the
    service closes each), and keeps (sent, answered) for every request."""

    def __init__(self, port):
        self.port = port
        self.requests = []
        self.failures = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="health-probe")

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _ask(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as conn:
            conn.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            reply = b""
            while chunk := conn.recv(4096):
                reply += chunk
        return reply.startswith(b"HTTP/1.1 200")

    def _run(self):
        # The first open goes out as the probe starts: a random start puts it at a random moment
        # of the probe's cycle, as later opens are (open_sequence).
        self._stop.wait(random.uniform(0, PROBE_INTERVAL))
        while not self._stop.is_set():
            sent = time.monotonic()
            try:
                answered = self._ask()
            except OSError:
                answered = False
            done = time.monotonic()
            with self._lock:
                if answered:
                    self.requests.append((sent, done))
                else:
                    self.failures += 1
            self._stop.wait(max(0.0, sent + PROBE_INTERVAL - time.monotonic()))

    def longest_wait(self, start, end, timeout=60):
        """The longest time, in ms, one request waited for its answer within [start, end], once a
        request sent after `end` has been answered (so a wait still running at `end` counts)."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                requests = list(self.requests)
            if requests and requests[-1][0] > end:
                break
            if time.monotonic() > deadline:
                raise SystemExit("OBS stopped answering /health")
            time.sleep(PROBE_INTERVAL)
        waits = [min(done, end) - max(sent, start) for sent, done in requests
                 if done >= start and sent <= end]
        return 1000 * max(waits, default=0.0)


@dataclass
class OpenFigures:
    """One open, in ms from the moment the accepted "videoOpen" was sent; `refused` is how long
    the service refused it before (from the first one sent)."""
    refused: float
    reply: float
    offer: float
    frame: float
    stall_to_offer: float
    stall_to_frame: float


async def timed_open(port, probe, request, tablets):
    """Opens one picture as a tablet does and watches it until the first decoded frame; the
    tablet joins `tablets` (to be closed by the caller) even when the open fails. While the
    service does not know the routing yet (its first state rebuild is still to come) the open is
    asked again every OFFER_POLL_INTERVAL; the figures are those of the open it accepted."""
    tablet = VideoTablet(port, request, offer_poll_interval=OFFER_POLL_INTERVAL)
    tablets.append(tablet)
    first_try, refusals = time.monotonic(), 0
    while True:
        try:
            await tablet.start(offer_timeout=30)
            break
        except VideoRefused as refused:
            if refused.message != ROUTING_NOT_KNOWN or time.monotonic() > first_try + 30:
                raise SystemExit(f"opening {request} failed: {refused}") from refused
            refusals += 1
            await asyncio.sleep(OFFER_POLL_INTERVAL)
        except TimeoutError as error:
            raise SystemExit(f"opening {request} failed: {error}") from error
    if not await tablet.wait_frames(1, 20):
        raise SystemExit(f"the tablet of {request} decoded no frame within 20 s")
    moments = tablet.times
    opened, offered, decoded = moments["open"], moments["offered"], tablet.frames[0][0]
    stall_to_offer = await asyncio.to_thread(probe.longest_wait, opened, offered)
    stall_to_frame = await asyncio.to_thread(probe.longest_wait, opened, decoded)
    return OpenFigures(refused=1000 * (opened - first_try) if refusals else 0.0,
                       reply=1000 * (moments["opened"] - opened),
                       offer=1000 * (offered - opened), frame=1000 * (decoded - opened),
                       stall_to_offer=stall_to_offer, stall_to_frame=stall_to_frame)


@dataclass
class StartFigures:
    """One OBS start: the machine's load as it began (1-minute average) and its opens."""
    load: float
    first: OpenFigures
    idle: float  # the longest stall with the multiview running and nothing asked, ms
    new_picture: OpenFigures
    joining: OpenFigures


async def keep_alive(tablets):
    for tablet in tablets:
        try:
            await tablet.feedback(tablet.video["maxBitrateKbps"])
        except VideoRefused as refused:
            raise SystemExit(f"a watching tablet's session ended: {refused.message}") from refused


async def at_random_phase():
    """Waits up to one probe interval at random: what came before ended on the probe's beat
    (longest_wait), and an open sent at the same moment of the probe's cycle every run would
    read every run's stall short by the same amount."""
    await asyncio.sleep(random.uniform(0, PROBE_INTERVAL))


async def open_sequence(port, probe, idle_seconds, load):
    """The first open, the idle span, a new picture and a second tablet on the multiview."""
    tablets = []
    try:
        first = await timed_open(port, probe, MULTIVIEW, tablets)
        idle_start = time.monotonic()
        await asyncio.sleep(idle_seconds)
        idle = await asyncio.to_thread(probe.longest_wait, idle_start, time.monotonic())
        await keep_alive(tablets)
        await at_random_phase()
        new_picture = await timed_open(port, probe, NEW_PICTURE, tablets)
        await keep_alive(tablets)
        await at_random_phase()
        joining = await timed_open(port, probe, MULTIVIEW, tablets)
        return StartFigures(load=load, first=first, idle=idle, new_picture=new_picture,
                            joining=joining)
    finally:
        for tablet in tablets:
            await tablet.close()


def scan_seconds(registry):
    """How long GStreamer takes to find webrtcbin with the given registry file."""
    env = dict(os.environ, GST_REGISTRY=str(registry))
    started = time.monotonic()
    result = subprocess.run(["gst-inspect-1.0", "webrtcbin"], env=env, capture_output=True,
                            text=True, check=False, timeout=300)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        raise SystemExit(f"gst-inspect-1.0 found no webrtcbin: {result.stderr.strip()}")
    return elapsed


def lay_out_package(build):
    """Lays the build's package out beside the end-to-end tier's and returns its prefix."""
    out = build / "bench-package"
    result = subprocess.run([str(REPO / "tests" / "e2e" / "lay_out_package"), str(build), str(out)],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise SystemExit(f"laying out the package failed:\n{result.stdout}{result.stderr}")
    return (out / "prefix").read_text().strip()


def gstreamer_version():
    result = subprocess.run(["gst-inspect-1.0", "--version"], capture_output=True, text=True,
                            check=False, timeout=60)
    for line in result.stdout.splitlines():
        if line.startswith("GStreamer "):
            return line.split()[1]
    return "?"


def run_obs(stage, registry, idle_seconds):
    """One OBS start with the given registry file: the open sequence's figures."""
    obs = ObsInstance(stage, collection="studio", settings={"videoRouting": "server"},
                      environment={"GST_REGISTRY": str(registry)})
    load = os.getloadavg()[0]
    obs.start()  # returns as soon as /health answers
    try:
        with HealthProbe(obs.port) as probe:
            figures = asyncio.run(open_sequence(obs.port, probe, idle_seconds, load))
            if probe.failures:
                print(f"  ({probe.failures} /health requests failed)")
        return figures
    finally:
        problems = obs.finish()
        if problems:
            print("  OBS closed with problems: " + "; ".join(problems), flush=True)


def spread(values):
    """Median, and the range when there is more than one value."""
    median = statistics.median(values)
    if len(values) == 1:
        return f"{median:.0f} ms"
    return f"{median:.0f} ms ({min(values):.0f}-{max(values):.0f})"


def verdict(values, goal):
    return f"goal {goal} ms {'met' if statistics.median(values) <= goal else 'missed'}"


def stall_verdict(values):
    """Against the stall goal: the probe reads a stall up to one interval short, so a reading
    within the goal says only that no longer stall was seen."""
    if statistics.median(values) > STALL_GOAL_MS:
        return f"over the {STALL_GOAL_MS} ms goal"
    return f"none over {STALL_GOAL_MS} ms seen"


def open_line(runs):
    """The figures of one kind of open over every run."""
    def field(name):
        return [getattr(figures, name) for figures in runs]
    return (f"reply {spread(field('reply'))}, complete offer {spread(field('offer'))}, first "
            f"decoded frame {spread(field('frame'))}; longest UI-thread stall to the offer "
            f"{spread(field('stall_to_offer'))}, to the first frame "
            f"{spread(field('stall_to_frame'))} "
            f"({stall_verdict(field('stall_to_frame'))})")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--build", help="the build whose package is laid out and run")
    where.add_argument("--stage", help="the prefix the plug-in is installed under")
    parser.add_argument("--runs", type=int, default=3,
                        help="cold and warm OBS starts, each (figures: median and range)")
    parser.add_argument("--idle", type=float, default=3.0,
                        help="seconds of the idle span with the multiview running")
    args = parser.parse_args()
    stage = args.stage or lay_out_package(Path(args.build))

    version = ".".join(map(str, hosts.obs_version()))
    host = f"Video open (OBS {version}, GStreamer {gstreamer_version()})"
    results = {"cold": [], "warm": []}
    with tempfile.TemporaryDirectory(prefix="tavlo-open-bench-") as scratch:
        scans = []
        for run in range(args.runs):
            registry = Path(scratch) / f"scan-{run}.bin"
            scans.append((1000 * scan_seconds(registry), 1000 * scan_seconds(registry)))
        print(f"{host}: times from the moment \"videoOpen\" was sent; a stall is the longest "
              f"wait of a /health request asked every {PROBE_INTERVAL * 1000:.0f} ms (it reads up "
              f"to that much short of the stall); the machine has {os.cpu_count()} cores",
              flush=True)
        print(f"{host}: GStreamer's own scan for webrtcbin (gst-inspect-1.0), {args.runs} runs: "
              f"{spread([cold for cold, _ in scans])} with a new registry file, "
              f"{spread([warm for _, warm in scans])} with it cached", flush=True)
        for run in range(args.runs):
            # Cold: a registry file GStreamer has not written yet; warm: the same file again.
            registry = Path(scratch) / f"obs-{run}.bin"
            for start in ("cold", "warm"):
                results[start].append(run_obs(stage, registry, args.idle))
                if not registry.is_file():
                    raise SystemExit(f"OBS's GStreamer wrote no registry to {registry}: it did "
                                     "not get GST_REGISTRY, so no start was cold or warm")
    for start, runs in results.items():
        loads = [run.load for run in runs]
        prefix = (f"{host}, {start} starts ({len(runs)}, machine load {min(loads):.1f}-"
                  f"{max(loads):.1f})")
        firsts = [run.first for run in runs]
        refusals = [first.refused for first in firsts]
        refused = (f"refused for {spread(refusals)} after /health answered (routing not known "
                   "yet), then " if max(refusals) > 0 else "")
        print(f"{prefix}, first videoOpen (balanced multiview): {refused}{open_line(firsts)}; "
              f"offer {verdict([first.offer for first in firsts], OFFER_GOAL_MS[start])}")
        print(f"{prefix}, {args.idle:.0f} s idle with the multiview running: longest UI-thread "
              f"stall {spread([run.idle for run in runs])}")
        print(f"{prefix}, new picture (program at 1080p): "
              + open_line([run.new_picture for run in runs]))
        print(f"{prefix}, second tablet on the multiview: "
              + open_line([run.joining for run in runs]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
