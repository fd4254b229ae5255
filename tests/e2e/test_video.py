"""Video on the tablets in the real OBS: OBS renders the multiview (and single sources), encodes it
and sends it over WebRTC to an aiortc tablet and to a headless Chromium playing the demo page.
Closing OBS with sessions open must end cleanly (the module fixture checks the exit and leaks)."""

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from browser_peer import BrowserPage
from obs_harness import ObsInstance
from tablet_client import command, request, state, wait_for
from video_tablet import VideoRefused, VideoTablet, video_command

OBS_COLLECTION = "studio"
# Scenes with one full-frame colour each (colour sources store ABGR).
SCENE_COLOURS = {"Red Only": (255, 0, 0), "Slides Wide": (0, 255, 0)}


@pytest.fixture(scope="module")
def obs(stage):
    instance = ObsInstance(stage, collection=OBS_COLLECTION, settings={"videoRouting": "server"})
    try:
        instance.start()
        # OBS 30.2 may start the service while it still loads the collection.
        assert wait_for(lambda: set(SCENE_COLOURS) <= set(state(instance)["scenes"]),
                        20), "the collection's scenes did not appear"
        assert command(instance.port, {"action": "transitionSelect", "name": "Cut"}).status == 200
        yield instance
    finally:
        problems = instance.finish()
    assert not problems, "; ".join(problems)


def close_to(colour, wanted, tolerance=60):
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


def probe_point(tile):
    """A point of the program tile that both test scenes cover: "Red Only" holds a 640 x 360 card
    in the top-left quarter of the 1280 x 720 canvas, "Slides Wide" fills it."""
    return tile["x"] + tile["width"] // 4, tile["y"] + tile["height"] // 4


def switch_program(obs, scene):
    reply = command(obs.port, {"action": "scene", "name": scene, "direct": True})
    assert reply.status == 200, reply.body
    assert wait_for(lambda: state(obs)["programScene"] == scene, 3)


async def program_tile_shows(tablet, scene, timeout=5.0):
    x, y = probe_point(tablet.video["tiles"]["program"])
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        if close_to(tablet.colour_at(x, y), SCENE_COLOURS[scene]):
            return True
        await asyncio.sleep(0.05)
    return False


def test_multiview_plays_and_follows_program(obs):
    async def run():
        switch_program(obs, "Red Only")
        tablet = VideoTablet(obs.port)
        await tablet.start()
        try:
            video = tablet.video
            assert video["transport"] == "webrtc" and video["encoding"] is True
            assert await tablet.wait_frames(10, 20), "no video frames decoded"
            assert {(w, h) for _, w, h in tablet.frames} == {(video["width"], video["height"])}
            assert await program_tile_shows(tablet, "Red Only")
            switch_program(obs, "Slides Wide")
            assert await program_tile_shows(tablet, "Slides Wide"), \
                "the program tile did not follow the scene switch"
            # The multiview runs at its preset's frame cap (15 fps) or OBS's own rate.
            assert tablet.frame_rate() > 5
        finally:
            await tablet.close()
    asyncio.run(run())


def test_single_source_at_its_own_resolution(obs):
    async def run():
        source = next(s for s in state(obs)["sources"] if s["name"] == "Slides")
        tablet = VideoTablet(obs.port, {"action": "videoOpen", "monitor": source["id"],
                                        "quality": {"resolution": "source", "adaptive": True}})
        await tablet.start()
        try:
            assert await tablet.wait_frames(5, 20)
            size = (tablet.video["width"], tablet.video["height"])
            assert {(w, h) for _, w, h in tablet.frames} == {size}
            assert close_to(tablet.colour_at(size[0] // 2, size[1] // 2), (0, 255, 0))
        finally:
            await tablet.close()
    asyncio.run(run())


def test_feedback_moves_the_encoder_bitrate(obs):
    async def run():
        tablet = VideoTablet(obs.port)
        await tablet.start()
        try:
            assert await tablet.wait_frames(3, 20)
            cap = tablet.video["maxBitrateKbps"]
            await tablet.feedback(800)
            # The encoder follows at the next maintenance pass (once a second).
            await asyncio.sleep(1.5)
            assert (await tablet.feedback(800))["video"]["bitrateKbps"] == 800
            await tablet.feedback(cap * 10)
            await asyncio.sleep(1.5)
            assert (await tablet.feedback(cap * 10))["video"]["bitrateKbps"] == cap
        finally:
            await tablet.close()
    asyncio.run(run())


def test_bad_answers_fail_only_their_command(obs):
    async def run():
        watching = VideoTablet(obs.port)
        await watching.start()
        try:
            assert await watching.wait_frames(3, 20)
            for answer in ("garbage", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "x" * 40001):
                opened = command(obs.port, {"action": "videoOpen"}).json()
                reply = command(obs.port, {"action": "videoAnswer", "session": opened["session"],
                                           "sdp": answer})
                assert reply.status == 400 and reply.json()["error"], answer[:20]
                command(obs.port, {"action": "videoClose", "session": opened["session"]})
            seen = len(watching.frames)
            assert await watching.wait_frames(seen + 5, 10), "the other tablet lost its video"
        finally:
            await watching.close()
    asyncio.run(run())


def test_a_fifth_tablet_is_refused_but_gets_its_own_full_hd_program(obs):
    async def run():
        tablets = [VideoTablet(obs.port) for _ in range(4)]
        extra = VideoTablet(obs.port, {"action": "videoOpen", "monitor": "program",
                                       "quality": {"resolution": "1080p", "adaptive": True}})
        try:
            for tablet in tablets:
                await tablet.start()
            with pytest.raises(VideoRefused) as refused:
                await VideoTablet(obs.port).start()
            assert refused.value.message == "Four tablets are already connected"
            await extra.start()
            assert await extra.wait_frames(3, 20)
            assert {(w, h) for _, w, h in extra.frames} == {(1920, 1080)}
        finally:
            for tablet in tablets + [extra]:
                await tablet.close()
    asyncio.run(run())


def test_a_tablet_that_stops_reading_costs_the_others_nothing(obs):
    """One tablet freezes (its process stopped, its socket no longer read) while another watches
    the same multiview: the other keeps its frame rate."""
    frozen = subprocess.Popen(
        [sys.executable, str(Path(__file__).with_name("video_tablet.py")), "--port",
         str(obs.port), "--frames", "3", "--hold", "60"],
        stdout=subprocess.PIPE, text=True)
    try:
        assert frozen.stdout.readline().strip() == "watching"

        async def run():
            tablet = VideoTablet(obs.port)
            await tablet.start()
            try:
                assert await tablet.wait_frames(5, 20)
                loop = asyncio.get_running_loop()
                await asyncio.sleep(3)
                before = tablet.frame_rate(since=loop.time() - 3)
                os.kill(frozen.pid, signal.SIGSTOP)
                stopped_at = loop.time()
                await asyncio.sleep(6)
                after = tablet.frame_rate(since=stopped_at + 1)
                return before, after
            finally:
                await tablet.close()
        before, after = asyncio.run(run())
        assert before > 5 and after >= 0.8 * before, (before, after)
    finally:
        os.kill(frozen.pid, signal.SIGCONT)
        frozen.kill()
        frozen.wait()


def test_browser_plays_the_multiview(obs):
    switch_program(obs, "Red Only")
    page = BrowserPage(obs.port)
    try:
        page.open()
        video = state(obs)["video"]
        assert wait_for(lambda: page.video()["frames"] >= 10, 30), page.video()
        decoded = page.video()
        assert (decoded["width"], decoded["height"]) == (video["width"], video["height"])
        x, y = probe_point(video["tiles"]["program"])
        assert wait_for(lambda: close_to(page.sample(x, y), SCENE_COLOURS["Red Only"]), 5), \
            page.sample(x, y)
        switch_program(obs, "Slides Wide")
        assert wait_for(lambda: close_to(page.sample(x, y), SCENE_COLOURS["Slides Wide"]), 5), \
            page.sample(x, y)
        # The page's scene buttons switch program too.
        page.script("document.querySelector('[data-scene=\"Red Only\"]').click()")
        assert wait_for(lambda: state(obs)["programScene"] == "Red Only", 3)
    finally:
        page.close()


# Pictures of their own, so that sessions earlier tests left to the silence rule do not count.
FIXED_PROGRAM = {"action": "videoOpen", "monitor": "program",
                 "quality": {"resolution": "1080p", "adaptive": False}}
PROGRAM_AT_ITS_SIZE = {"action": "videoOpen", "monitor": "program",
                       "quality": {"resolution": "source", "adaptive": True}}


def test_abandoned_offers_leave_a_place_to_another_address(obs):
    """An app stuck reconnecting (another device, 127.0.0.3) takes every place of a picture and
    never answers the offers: a tablet is refused at first and watches within 12 s."""
    other = "127.0.0.3"
    abandoned = []

    async def run():
        for _ in range(4):
            abandoned.append(video_command(obs.port, FIXED_PROGRAM, source=other)["session"])
        for session in abandoned:
            assert wait_for(lambda: video_command(
                obs.port, {"action": "videoOffer", "session": session}, source=other)["sdp"], 15)
        offered_at = time.monotonic()
        tablet = VideoTablet(obs.port, FIXED_PROGRAM)
        refusals = []
        try:
            while True:
                try:
                    await tablet.start()
                    break
                except VideoRefused as refused:
                    refusals.append(refused.message)
                    assert time.monotonic() - offered_at < 12, refusals
                    await asyncio.sleep(0.5)
            watching_after = time.monotonic() - offered_at
            assert await tablet.wait_frames(3, 20), "the tablet got no video"
            return refusals, watching_after
        finally:
            await tablet.close()
    try:
        refusals, watching_after = asyncio.run(run())
        assert refusals and set(refusals) == {"Four tablets are already connected"}, refusals
        assert watching_after < 12, watching_after
    finally:
        for session in abandoned:
            command(obs.port, {"action": "videoClose", "session": session}, source=other)


def with_candidates(count):
    """Adds `count` host candidates at addresses nobody uses after the answer's own."""
    def edit(sdp):
        lines = "".join(f"a=candidate:{1000 + i} 1 UDP 1 10.{i // 250}.{i % 250}.9 9 typ host\r\n"
                        for i in range(count))
        return sdp.rstrip("\r\n") + "\r\n" + lines
    return edit


def test_an_answer_with_700_candidates(obs):
    """The answer is handled within 2 s and the tablet watches; OBS's UI thread (which answers
    /health) never waits on it for long."""
    latencies = []
    stop = threading.Event()

    def poll_health():
        while not stop.is_set():
            started = time.monotonic()
            reply = request(obs.port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            latencies.append((time.monotonic() - started, reply.status))
            time.sleep(0.02)

    async def run():
        tablet = VideoTablet(obs.port, PROGRAM_AT_ITS_SIZE)
        tablet.edit_answer = with_candidates(700)
        poller = threading.Thread(target=poll_health)
        poller.start()
        try:
            await tablet.start()
            assert await tablet.wait_frames(3, 20), "the tablet got no video"
        finally:
            stop.set()
            poller.join()
            await tablet.close()
        return tablet
    tablet = asyncio.run(run())
    assert tablet.answer.count("a=candidate:") >= 700 and len(tablet.answer) <= 40000
    assert tablet.answer_seconds < 2, tablet.answer_seconds
    assert latencies and all(status == 200 for _, status in latencies), latencies[:5]
    slowest = max(seconds for seconds, _ in latencies)
    assert slowest < 0.25, slowest


def test_sessions_left_open_when_obs_closes(obs):
    async def run():
        tablet = VideoTablet(obs.port)
        await tablet.start()
        assert await tablet.wait_frames(3, 20)
        # Left open on purpose: the module fixture closes OBS with this session running.
        await tablet.close(tell_plugin=False)
        return tablet.session
    session = asyncio.run(run())
    reply = command(obs.port, {"action": "videoFeedback", "session": session})
    assert reply.status == 200 and reply.json()["video"]["encoding"] is True
