"""A tablet watching video: the whole signalling over the plug-in's /command route, then an aiortc
peer connection that receives and decodes the H.264 track.

Used as a module by the end-to-end tests and as a command by the in-process media tests:
    video_tablet.py --port P [--open JSON] [--frames N] [--sample X,Y ...] [--timeout S] [--hold S]
prints "watching" once frames arrive (then keeps watching for --hold seconds) and one JSON object: the session id, the decoded frame sizes, the frame count and rate,
the colour found at each sample point of the last frame, and when each step of the signalling
happened ("times", in seconds of the system's monotonic clock, which other processes on the
machine read too).
"""

import argparse
import asyncio
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from tablet_client import command  # noqa: E402

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402


class VideoRefused(Exception):
    """The plug-in answered a video command with an error."""

    def __init__(self, status, message):
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message


def video_command(port, body, source=None):
    reply = command(port, body, source=source)
    payload = reply.json() if reply.body else {}
    if reply.status != 200:
        raise VideoRefused(reply.status, payload.get("error", reply.body.decode("latin-1")))
    return payload


class VideoTablet:
    """One session: open, poll the offer, answer, keep alive, receive frames, close."""

    def __init__(self, port, open_request=None, offer_poll_interval=0.05):
        self.port = port
        self.open_request = open_request or {"action": "videoOpen"}
        self.offer_poll_interval = offer_poll_interval
        # time.monotonic() of each signalling step: "open" (sent), "opened" (its reply), "offered"
        # (the complete offer), "answer" (sent), "answered" (its reply), "firstFrame" (decoded).
        self.times = {}
        self.session = None
        self.video = None
        self.pc = None
        self.frames = []  # (arrival time, width, height)
        self.last_frame = None
        self.reading = True  # a tablet that stops reading leaves frames in its socket
        self._track_task = None
        self.edit_answer = None  # what a tablet changes in its answer before sending it
        self.answer_seconds = None  # how long the plug-in took to reply to the answer

    async def start(self, offer_timeout=15):
        self.times = {"open": time.monotonic()}
        opened = await asyncio.to_thread(video_command, self.port, self.open_request)
        self.times["opened"] = time.monotonic()
        self.session = opened["session"]
        self.video = opened["video"]
        deadline = time.monotonic() + offer_timeout
        sdp = ""
        while not sdp:
            offer = await asyncio.to_thread(
                video_command, self.port, {"action": "videoOffer", "session": self.session})
            sdp = offer["sdp"]
            if not sdp:
                if time.monotonic() > deadline:
                    raise TimeoutError("the plug-in gave no complete offer")
                await asyncio.sleep(self.offer_poll_interval)
        self.times["offered"] = time.monotonic()
        self.offer = sdp
        self.pc = RTCPeerConnection()
        self.pc.on("track", self._on_track)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        answer = await self.pc.createAnswer()
        await self.pc.setLocalDescription(answer)  # gathers every candidate
        self.answer = self.pc.localDescription.sdp
        if self.edit_answer:
            self.answer = self.edit_answer(self.answer)
        self.times["answer"] = time.monotonic()
        replied = await asyncio.to_thread(
            video_command, self.port,
            {"action": "videoAnswer", "session": self.session, "sdp": self.answer})
        self.times["answered"] = time.monotonic()
        self.answer_seconds = self.times["answered"] - self.times["answer"]
        self.video = replied["video"]

    def _on_track(self, track):
        if track.kind == "video":
            self._track_task = asyncio.ensure_future(self._receive(track))

    async def _receive(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:  # the track ended
                return
            self.frames.append((time.monotonic(), frame.width, frame.height))
            self.last_frame = frame

    async def wait_frames(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.frames) < count and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        return len(self.frames) >= count

    async def feedback(self, kbps):
        reply = await asyncio.to_thread(
            video_command, self.port,
            {"action": "videoFeedback", "session": self.session, "bitrateKbps": kbps})
        self.video = reply["video"]
        return reply

    async def close(self, tell_plugin=True):
        if tell_plugin and self.session:
            try:
                await asyncio.to_thread(
                    video_command, self.port, {"action": "videoClose", "session": self.session})
            except VideoRefused:
                pass
        if self.pc:
            await self.pc.close()
        if self._track_task:
            self._track_task.cancel()

    def colour_at(self, x, y):
        """The (r, g, b) of the last decoded frame at a point."""
        if self.last_frame is None:
            return None
        image = self.last_frame.to_ndarray(format="rgb24")
        r, g, b = image[y][x]
        return [int(r), int(g), int(b)]

    def frame_rate(self, since=None):
        times = [t for t, _, _ in self.frames if since is None or t >= since]
        if len(times) < 2:
            return 0.0
        return (len(times) - 1) / (times[-1] - times[0])


async def watch(port, open_request, frames, samples, timeout, hold=0.0):
    tablet = VideoTablet(port, open_request)
    result = {}
    try:
        await tablet.start()
        result["session"] = tablet.session
        result["video"] = tablet.video
        result["received"] = await tablet.wait_frames(frames, timeout)
        if hold:
            print("watching", flush=True)
            await asyncio.sleep(hold)
        result["frames"] = len(tablet.frames)
        result["sizes"] = sorted({(w, h) for _, w, h in tablet.frames})
        result["fps"] = tablet.frame_rate()
        result["samples"] = [tablet.colour_at(x, y) for x, y in samples]
        result["times"] = dict(tablet.times)
        if tablet.frames:
            result["times"]["firstFrame"] = tablet.frames[0][0]
    except VideoRefused as refused:
        result["error"] = refused.message
        result["status"] = refused.status
    finally:
        await tablet.close()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--open", default='{"action": "videoOpen"}')
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--sample", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--hold", type=float, default=0.0)
    args = parser.parse_args()
    samples = [tuple(int(v) for v in point.split(",")) for point in args.sample]
    result = asyncio.run(watch(args.port, json.loads(args.open), args.frames, samples,
                               args.timeout, args.hold))
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
