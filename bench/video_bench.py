"""Video on the tablets, measured in Debian's OBS 29 with aiortc tablets on loopback:
  1. switch latency: from the reply to a "scene" command (Cut) to the first decoded frame whose
     program tile shows the new scene's colour (median and p90 of 20 switches);
  2. encoder cost: OBS's process CPU (percent of one core) with 1 to 4 tablets on the multiview;
  3. churn: 200 open/answer/close cycles, then OBS's threads, file descriptors and memory against
     the start;
  4. what pictures cost a recording: with OBS recording, the frames lagged in rendering and
     skipped in encoding (libobs's counters, as obs-websocket's GetStats reads them) with 0, 1, 2,
     4 and 8 pictures open, each watched by one tablet.
The plug-in's refusal of new pictures while OBS drops frames is off (the harness sets
TAVLO_MONITORING_IGNORES_DROPPED_FRAMES=1): the figures are what they would cost without it.
    video_bench.py --stage DIR [--switches N] [--cycles N] [--seconds S] [--recording-only]
"""

import argparse
import asyncio
import os
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from obs_harness import ObsInstance  # noqa: E402
from obs_websocket_client import ObsWebSocketClient  # noqa: E402
from tablet_client import command, state, wait_for  # noqa: E402
from video_tablet import VideoTablet, video_command  # noqa: E402

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

# Scenes of the "studio" collection with one full-frame colour each (colour sources are ABGR).
RED_SCENE, RED = "Red Only", (255, 0, 0)
GREEN_SCENE, GREEN = "Slides Wide", (0, 255, 0)
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def close_to(colour, wanted, tolerance=60):
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def process_cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def process_footprint(pid):
    threads = len(os.listdir(f"/proc/{pid}/task"))
    descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    rss_kib = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text()
                   .splitlines() if line.startswith("VmRSS:"))
    return threads, descriptors, rss_kib


def scene(port, name):
    reply = command(port, {"action": "scene", "name": name, "direct": True})
    if reply.status != 200:
        raise SystemExit(f"switching to {name} failed: {reply.body!r}")


async def switch_latency(port, switches):
    tablet = VideoTablet(port)
    await tablet.start()
    try:
        if not await tablet.wait_frames(5, 20):
            raise SystemExit("the tablet received no video")
        program = tablet.video["tiles"]["program"]
        # Inside the top-left quarter: "Red Only" holds a 640 x 360 card there, "Slides Wide"
        # fills the whole 1280 x 720 canvas.
        x = program["x"] + program["width"] // 4
        y = program["y"] + program["height"] // 4
        latencies = []
        target = RED_SCENE
        for index in range(switches):
            target, colour = (GREEN_SCENE, GREEN) if index % 2 == 0 else (RED_SCENE, RED)
            await asyncio.to_thread(scene, port, target)
            replied = time.monotonic()
            seen = len(tablet.frames)
            deadline = replied + 5
            while time.monotonic() < deadline:
                if len(tablet.frames) > seen:
                    seen = len(tablet.frames)
                    if close_to(tablet.colour_at(x, y), colour):
                        latencies.append((tablet.frames[-1][0] - replied) * 1000)
                        break
                await asyncio.sleep(0.002)
            else:
                raise SystemExit(f"the program tile never showed {target}")
            await tablet.feedback(tablet.video["maxBitrateKbps"])
            await asyncio.sleep(0.5)
        return latencies
    finally:
        await tablet.close()


async def encoder_cost(obs, seconds):
    tablets, figures = [], []
    try:
        for count in range(1, 5):
            tablet = VideoTablet(obs.port)
            await tablet.start()
            await tablet.wait_frames(3, 20)
            tablets.append(tablet)
            await asyncio.sleep(2)
            before = process_cpu_seconds(obs.process.pid)
            started = time.monotonic()
            await asyncio.sleep(seconds)
            used = process_cpu_seconds(obs.process.pid) - before
            figures.append((count, 100 * used / (time.monotonic() - started),
                            min(t.frame_rate(since=started) for t in tablets)))
            for tablet in tablets:
                await tablet.feedback(tablet.video["maxBitrateKbps"])
    finally:
        for tablet in tablets:
            await tablet.close()
    return figures


async def churn(port, cycles, pid, every=50):
    """Runs the cycles; OBS's footprint after every `every` of them."""
    footprints = []
    for cycle in range(1, cycles + 1):
        opened = await asyncio.to_thread(video_command, port, {"action": "videoOpen"})
        session = opened["session"]
        sdp = ""
        while not sdp:
            sdp = (await asyncio.to_thread(video_command, port,
                                           {"action": "videoOffer", "session": session}))["sdp"]
            if not sdp:
                await asyncio.sleep(0.02)
        pc = RTCPeerConnection()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await asyncio.to_thread(video_command, port, {"action": "videoAnswer", "session": session,
                                                      "sdp": pc.localDescription.sdp})
        await asyncio.to_thread(video_command, port, {"action": "videoClose", "session": session})
        await pc.close()
        if cycle % every == 0:
            footprints.append((cycle, process_footprint(pid)))
    return footprints


# Eight pictures, each an encoder of its own: the multiview, then sub-monitors.
PICTURES = [{"action": "videoOpen"}] + [
    {"action": "videoOpen", "monitor": monitor,
     "quality": {"resolution": resolution, "adaptive": adaptive}}
    for monitor, resolution, adaptive in [
        ("program", "1080p", True), ("program", "1080p", False), ("preview", "1080p", True),
        ("preview", "1080p", False), ("program", "source", True), ("program", "source", False),
        ("", "balanced", False)]]


def frame_counters(obs_ws):
    _, stats = obs_ws.request("GetStats")
    return (stats["renderSkippedFrames"], stats["renderTotalFrames"],
            stats["outputSkippedFrames"], stats["outputTotalFrames"])


async def recording_cost(seconds, port, pid, counts=(0, 1, 2, 4, 8)):
    """Per count of pictures: (count, lagged, rendered, skipped, encoded, OBS's CPU in percent of
    one core) over `seconds`."""
    obs_ws = ObsWebSocketClient()
    code, _ = obs_ws.request("StartRecord")
    if code != 100:
        raise SystemExit(f"obs-websocket did not start the recording (code {code})")
    tablets, figures = [], []
    try:
        await asyncio.sleep(2)
        for count in counts:
            while len(tablets) < count:
                tablet = VideoTablet(port, PICTURES[len(tablets)])
                await tablet.start()
                await tablet.wait_frames(3, 20)
                tablets.append(tablet)
            await asyncio.sleep(2)
            before = frame_counters(obs_ws)
            cpu_before = process_cpu_seconds(pid)
            started = time.monotonic()
            await asyncio.sleep(seconds)
            cpu = 100 * (process_cpu_seconds(pid) - cpu_before) / (time.monotonic() - started)
            after = frame_counters(obs_ws)
            figures.append((count,) + tuple(b - a for a, b in zip(before, after)) + (cpu,))
            for tablet in tablets:  # keep-alive
                await tablet.feedback(tablet.video["maxBitrateKbps"])
    finally:
        for tablet in tablets:
            await tablet.close()
        obs_ws.request("StopRecord")
        obs_ws.close()
    return figures


def share(part, whole):
    return f"{part} of {whole} ({100 * part / whole:.1f} %)" if whole else f"{part} of 0"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--switches", type=int, default=20)
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--recording-only", action="store_true",
                        help="only what pictures cost a recording")
    args = parser.parse_args()

    obs = ObsInstance(args.stage, collection="studio", settings={"videoRouting": "server"})
    obs.start()
    try:
        # OBS 30.2 may start the service while it still loads the collection.
        if not wait_for(lambda: RED_SCENE in state(obs)["scenes"], 20):
            raise SystemExit("the collection's scenes did not appear")
        reply = command(obs.port, {"action": "transitionSelect", "name": "Cut"})
        if reply.status != 200:
            raise SystemExit(f"selecting Cut failed: {reply.body!r}")
        scene(obs.port, RED_SCENE)

        for count, lagged, rendered, skipped, encoded, cpu in asyncio.run(
                recording_cost(args.seconds, obs.port, obs.process.pid)):
            print(f"Video: recording with {count} picture(s) open, {args.seconds:.0f} s: lagged "
                  f"in rendering {share(lagged, rendered)}, skipped in encoding "
                  f"{share(skipped, encoded)}; OBS CPU {cpu:.0f} % of one core", flush=True)
        if args.recording_only:
            return 0
        time.sleep(3)  # the pictures stop at the next maintenance passes

        latencies = asyncio.run(switch_latency(obs.port, args.switches))
        print(f"Video: program switch to the first decoded frame showing it, {len(latencies)} "
              f"switches (Cut, loopback, aiortc tablet): median {statistics.median(latencies):.0f} ms, "
              f"p90 {percentile(latencies, 0.9):.0f} ms, max {max(latencies):.0f} ms")

        for count, cpu, fps in asyncio.run(encoder_cost(obs, args.seconds)):
            print(f"Video: OBS process CPU with {count} tablet(s) on the multiview: {cpu:.1f} % of "
                  f"one core (slowest tablet {fps:.1f} fps)")

        time.sleep(3)  # the pipeline of the last test stops at the next maintenance passes
        before = process_footprint(obs.process.pid)
        started = time.monotonic()
        footprints = asyncio.run(churn(obs.port, args.cycles, obs.process.pid))
        elapsed = time.monotonic() - started
        time.sleep(3)
        after = process_footprint(obs.process.pid)
        print(f"Video: {args.cycles} open/answer/close cycles in {elapsed:.0f} s; OBS before -> "
              f"after: threads {before[0]} -> {after[0]}, file descriptors {before[1]} -> "
              f"{after[1]}, resident memory {before[2] / 1024:.0f} -> {after[2] / 1024:.0f} MiB")
        print("Video: resident memory along the cycles: " + ", ".join(
            f"{cycle}: {footprint[2] / 1024:.0f} MiB" for cycle, footprint in footprints))
    finally:
        problems = obs.finish()
        if problems:
            print("OBS closed with problems: " + "; ".join(problems))
    return 0


if __name__ == "__main__":
    sys.exit(main())
