"""The state document and the commands against the real OBS and its obs-websocket. Besides its
3 s rebuild and the rebuild after each command, the service hears OBS through its frontend events
and libobs signals, and through obs-websocket's event callback where obs-websocket has one (OBS
30.2, not 29). Source ids are obs-websocket's input UUIDs where it reports them (OBS 30.2), else
input names."""

import json
import time

import pytest

from obs_websocket_client import ObsWebSocketClient
from tablet_client import EventStream, command, state, wait_for

OBS_COLLECTION = "studio"
UNICODE_SCENE = "Bühne · 舞台 🎥"
UNICODE_SOURCE = "Kamera «Süd» ✓"


def source(document, name):
    matches = [entry for entry in document["sources"] if entry["name"] == name]
    assert len(matches) == 1, f"{name} listed {len(matches)} times"
    return matches[0]


def source_id(obs, name):
    return source(state(obs), name)["id"]


class SourceOf(str):
    """A source named in a test case; the command carries its id from the state document."""


def with_source_ids(obs, body):
    document = state(obs)
    return {key: source(document, value)["id"] if isinstance(value, SourceOf) else value
            for key, value in body.items()}


def audio(document, name):
    return next((entry for entry in document["audioInputs"] if entry["name"] == name), None)


def ok(obs, body):
    reply = command(obs.port, body)
    assert reply.status == 200, reply.body
    assert reply.json() == {"ok": True}


def refused(obs, body):
    reply = command(obs.port, body)
    assert reply.status == 400
    return reply.json()["error"]


def settled(obs):
    """Waits for OBS's scene transition (a 300 ms Fade) to end: until then a tablet's scene
    switches and transitions are refused. The document's "busy" follows OBS within a poll
    (100 ms) of the transition's first frame, so it is read only after that."""
    time.sleep(0.25)
    assert wait_for(lambda: state(obs)["transition"]["busy"] is False), "the transition never ended"


@pytest.fixture(scope="module")
def websocket(obs):
    client = ObsWebSocketClient()
    yield client
    client.close()


def test_document_describes_the_collection(obs):
    # OBS loads the collection after the service starts; the document fills in when OBS says it
    # has finished loading, or at the latest with the next periodic rebuild (within 3 s).
    document = wait_for(lambda: (lambda d: d if d["scenes"] else None)(state(obs)), timeout=4.5)
    assert document["obsConnected"] is True
    assert "error" not in document
    # obs-websocket (5.1 and 5.5) lists the bottom scene first.
    assert document["scenes"] == [UNICODE_SCENE, "Inset", "Slides Tight", "Slides Wide", "Red Only", "Main"]
    assert document["programScene"] == "Main"
    assert document["studioMode"] is False and document["previewScene"] == ""
    assert document["streaming"] is False and document["recording"] is False
    assert "activeFps" in document["stats"]

    slides = source(document, "Slides")  # alone in two scenes: no scene of its own
    assert slides["candidateScenes"] == ["Slides Tight", "Slides Wide"] and "sceneName" not in slides
    red = source(document, "Red Card")  # alone only in "Red Only"
    assert red["candidateScenes"] == ["Inset", "Red Only", "Main"] and red["sceneName"] == "Red Only"
    assert red["onProgram"] is True and red["kind"] == "color_source_v3"
    blue = source(document, "Blue Card")  # in the group and in the nested scene
    assert blue["candidateScenes"] == ["Inset", "Main"] and "sceneName" not in blue
    hidden = source(document, "Hidden Card")  # only in a disabled item of the nested scene
    assert hidden["candidateScenes"] == [] and hidden["onProgram"] is False
    assert source(document, UNICODE_SOURCE)["sceneName"] == UNICODE_SCENE
    ids = [entry["id"] for entry in document["sources"]]
    assert len(set(ids)) == len(ids)

    # The media file plays audio and is a video source; the audio device is only audio.
    assert source(document, "Tone")["kind"] == "ffmpeg_source"
    assert audio(document, "Tone") == {"name": "Tone", "volumeDb": 0, "muted": False}
    assert audio(document, "Desktop Audio") is not None
    assert "Desktop Audio" not in [entry["name"] for entry in document["sources"]]


def test_changes_made_elsewhere_arrive(obs, websocket):
    status, _ = websocket.request("SetCurrentProgramScene", {"sceneName": "Slides Tight"})
    assert status == 100
    assert wait_for(lambda: state(obs)["programScene"] == "Slides Tight", timeout=4.5)
    settled(obs)
    ok(obs, {"action": "scene", "name": "Main", "direct": True})
    settled(obs)


class TimedRebuilds:
    """When the service rebuilt its state document, as GET /state shows it: OBS's statistics
    change from one rebuild to the next, and the stored document is always the newest rebuild's
    (a tablet's stream is sent new statistics alone only every 3 s, so it cannot tell)."""

    def __init__(self, obs):
        self.obs = obs
        self.seen = json.dumps(state(obs)["stats"], sort_keys=True)
        self.arrivals = []

    def _poll(self):
        stats = json.dumps(state(self.obs)["stats"], sort_keys=True)
        if stats != self.seen:
            self.seen = stats
            self.arrivals.append(time.monotonic())
        time.sleep(0.05)

    def after_a_quiet_second(self, timeout=10):
        """Waits for a rebuild that follows a second without any: a periodic rebuild, with the
        next one due 3 s later. Returns when it was seen."""
        deadline = time.monotonic() + timeout
        last = self.arrivals[-1] if self.arrivals else time.monotonic()
        while time.monotonic() < deadline:
            seen = len(self.arrivals)
            self._poll()
            for arrived in self.arrivals[seen:]:
                if arrived - last >= 1.0:
                    return arrived
                last = arrived
        raise AssertionError("no periodic rebuild seen")

    def next_arrival(self, timeout):
        """When the next rebuild from now on was seen."""
        deadline = time.monotonic() + timeout
        seen = len(self.arrivals)
        while time.monotonic() < deadline:
            if len(self.arrivals) > seen:
                return self.arrivals[seen]
            self._poll()
        raise AssertionError("no rebuild")


def test_obs_websocket_events_reach_the_service_where_it_has_the_callback(obs, websocket, host):
    """An input's audio balance, changed through obs-websocket's own server, reaches the service
    only as an obs-websocket event (its own frontend events and libobs signals cover what the
    document shows, not the balance). Each change is made right after a periodic rebuild: where
    the event callback registered (OBS 30.2) a rebuild follows within the event debounce; where
    it did not (OBS 29) nothing comes before the next periodic rebuild, 3 s on."""
    registered = "[Tavlo] obs-websocket event callback registered" in obs.log()
    unavailable = "[Tavlo] obs-websocket event callback not available" in obs.log()
    assert (registered, unavailable) == (host.websocket_events, not host.websocket_events)

    rebuilds = TimedRebuilds(obs)
    delays = []
    try:
        for balance in (0.3, 0.7, 0.3, 0.7):
            rebuilds.after_a_quiet_second()
            sent = time.monotonic()
            status, _ = websocket.request("SetInputAudioBalance",
                                          {"inputName": "Tone", "inputAudioBalance": balance})
            assert status == 100
            delays.append(round(rebuilds.next_arrival(6) - sent, 3))
    finally:
        websocket.request("SetInputAudioBalance", {"inputName": "Tone", "inputAudioBalance": 0.5})
    print(f"balance change to the next rebuild, s: {delays}")
    if host.websocket_events:
        assert max(delays) < 1.5, delays
    else:
        assert min(delays) > 2.0, delays


def test_idle_tablet_is_sent_statistics_every_3_s_and_nothing_else(obs):
    """With nothing changing, a tablet's stream carries only OBS's statistics, which change with
    every rebuild: at most one document per 3 s, and none that repeats the one sent before. (The
    stream's first document is the stored one, which may already hold statistics that the other
    tablets are sent a moment later.)"""
    stream = EventStream(obs.port)
    try:
        listened = time.monotonic() + 10
        while time.monotonic() < listened:
            stream.read_some(0.2)
        documents = stream.events("state")
    finally:
        stream.close()
    print(f"documents in 10 s: {len(documents)}")
    assert 3 <= len(documents) <= 5, len(documents)
    sent = documents[1:]
    for before, after in zip(sent, sent[1:]):
        assert after != before
        assert {k: v for k, v in after.items() if k != "stats"} == \
            {k: v for k, v in before.items() if k != "stats"}


def test_source_ids_are_what_obs_websocket_calls_the_inputs(obs, websocket, host):
    status, listing = websocket.request("GetInputList")
    assert status == 100
    key = "inputUuid" if host.source_ids_are_uuids else "inputName"
    expected = {entry["inputName"]: entry[key] for entry in listing["inputs"]}
    for entry in state(obs)["sources"]:
        assert host.source_id_of(entry["name"], entry["id"]), entry
        assert entry["id"] == expected[entry["name"]]


def test_scene_switch_is_in_the_state_right_after_the_reply(obs):
    ok(obs, {"action": "scene", "name": UNICODE_SCENE, "direct": True})
    document = state(obs)
    assert document["programScene"] == UNICODE_SCENE
    assert source(document, UNICODE_SOURCE)["onProgram"] is True
    assert source(document, "Red Card")["onProgram"] is False
    settled(obs)
    ok(obs, {"action": "scene", "name": "Main", "direct": True})
    assert state(obs)["programScene"] == "Main"
    settled(obs)


REFUSALS = [
    ({"action": "scene", "name": "Nowhere", "direct": True}, "Choose an OBS scene"),
    ({"action": "scene", "name": "Red Only"}, "Enable OBS Studio Mode first"),
    ({"action": "auto"}, "Enable OBS Studio Mode first"),
    ({"action": "cut"}, "Enable OBS Studio Mode first"),
    ({"action": "select", "sourceID": "Nobody", "direct": True}, "Unknown source"),
    ({"action": "select", "sourceID": SourceOf("Slides"), "direct": True}, "Choose an OBS scene"),
    ({"action": "studio", "enabled": "yes"}, "Choose Studio Mode on or off"),
    ({"action": "mute", "name": "Slides", "muted": True}, "Choose an audio input"),
    ({"action": "mute", "name": "Tone", "muted": 1}, "Choose mute or unmute"),
    ({"action": "volume", "name": "Tone", "db": 26.5}, "Invalid audio level"),
    ({"action": "volume", "name": "Tone"}, "Invalid audio level"),
    ({"action": "record", "enabled": "true"}, "Choose start or stop"),
    ({"action": "videoRouting", "mode": "NDI"}, "Choose Direct NDI or Through OBS"),
    ({"action": "mapping", "sourceID": SourceOf("Red Card"), "sceneName": "Nowhere"}, "Unknown scene"),
    ({"action": "cameraScene", "sourceID": "red card"}, "Unknown source"),
    # Without DistroAV obs-websocket refuses the monitor filter's kind.
    ({"action": "provision", "sourceID": SourceOf("Red Card")},
     "Your specified filter kind is not supported by OBS. Check that any necessary plugins are "
     "loaded."),
    ({"action": "videoOpen", "quality": {"resolution": "4k", "adaptive": True}},
     "Invalid monitor quality settings"),
    ({"action": "videoOpen", "quality": {"resolution": "1080p", "adaptive": False}},
     "Choose a video monitor"),
    ({"action": "videoAnswer", "session": "gone", "sdp": "v=0"},
     "Monitoring session ended; reconnecting"),
    ({"action": "SCENE", "name": "Main", "direct": True}, "Unsupported command"),
]


@pytest.mark.parametrize("body,message", REFUSALS, ids=[json.dumps(body) for body, _ in REFUSALS])
def test_refusals_answer_exactly_and_change_nothing(obs, body, message):
    before = state(obs)
    settings_before = obs.settings_path.read_text()
    assert refused(obs, with_source_ids(obs, body)) == message
    after = state(obs)
    assert after["programScene"] == before["programScene"]
    assert after["studioMode"] == before["studioMode"]
    assert after["scenes"] == before["scenes"]
    assert obs.settings_path.read_text() == settings_before


NAMES_INSTEAD_OF_IDS = [
    {"action": "select", "sourceID": "Red Card", "direct": True},
    {"action": "mapping", "sourceID": "Red Card", "sceneName": "Main"},
    {"action": "cameraScene", "sourceID": "Red Card"},
]


@pytest.mark.parametrize("body", NAMES_INSTEAD_OF_IDS, ids=[b["action"] for b in NAMES_INSTEAD_OF_IDS])
def test_where_ids_are_uuids_a_name_is_no_id(obs, host, body):
    if not host.source_ids_are_uuids:
        pytest.skip("on this host a source's id is its name")
    before = state(obs)
    settings_before = obs.settings_path.read_text()
    assert refused(obs, body) == "Unknown source"
    after = state(obs)
    assert (after["programScene"], after["scenes"]) == (before["programScene"], before["scenes"])
    assert obs.settings_path.read_text() == settings_before


def test_audio_commands(obs):
    ok(obs, {"action": "mute", "name": "Tone", "muted": True})
    assert audio(state(obs), "Tone")["muted"] is True
    ok(obs, {"action": "volume", "name": "Tone", "db": -12.5})
    assert audio(state(obs), "Tone")["volumeDb"] == pytest.approx(-12.5, abs=0.01)
    ok(obs, {"action": "volume", "name": "Tone", "db": -100})
    assert audio(state(obs), "Tone")["volumeDb"] <= -100
    ok(obs, {"action": "volume", "name": "Tone", "db": 0})
    ok(obs, {"action": "mute", "name": "Tone", "muted": False})
    assert audio(state(obs), "Tone") == {"name": "Tone", "volumeDb": 0, "muted": False}


def test_studio_mode_preview_auto_and_cut(obs, websocket):
    ok(obs, {"action": "studio", "enabled": True})
    assert state(obs)["studioMode"] is True
    assert json.loads(obs.settings_path.read_text())["studioSetupCompleted"] is True

    ok(obs, {"action": "scene", "name": "Red Only"})  # to preview
    document = state(obs)
    assert document["previewScene"] == "Red Only" and document["programScene"] == "Main"
    assert source(document, "Red Card")["onPreview"] is True
    assert source(document, "Slides")["onPreview"] is False

    ok(obs, {"action": "auto"})
    assert wait_for(lambda: state(obs)["programScene"] == "Red Only")
    settled(obs)

    ok(obs, {"action": "select", "sourceID": source_id(obs, UNICODE_SOURCE)})  # its scene, to preview
    assert state(obs)["previewScene"] == UNICODE_SCENE
    _, before = websocket.request("GetCurrentSceneTransition")
    ok(obs, {"action": "cut"})
    assert wait_for(lambda: state(obs)["programScene"] == UNICODE_SCENE)
    settled(obs)
    _, after = websocket.request("GetCurrentSceneTransition")
    assert after["transitionName"] == before["transitionName"] == "Fade"

    ok(obs, {"action": "studio", "enabled": False})
    document = state(obs)
    assert document["studioMode"] is False and document["previewScene"] == ""
    ok(obs, {"action": "scene", "name": "Main", "direct": True})


def test_recording_makes_a_file(obs):
    ok(obs, {"action": "record", "enabled": True})
    assert state(obs)["recording"] is True
    ok(obs, {"action": "record", "enabled": True})  # already recording: nothing to do
    time.sleep(2)
    ok(obs, {"action": "record", "enabled": False})
    # The encoder drains what it holds first, which takes seconds on a busy machine.
    assert wait_for(lambda: state(obs)["recording"] is False, timeout=15)
    files = wait_for(lambda: [f for f in obs.recordings.iterdir() if f.stat().st_size > 0])
    assert files, "no recording file appeared"


def test_settings_commands(obs):
    ok(obs, {"action": "outputs", "programNDI": "Studio PGM"})
    assert json.loads(obs.settings_path.read_text())["programNDI"] == "Studio PGM"
    assert state(obs)["configuredProgramNDI"] == "Studio PGM"

    ok(obs, {"action": "videoRouting", "mode": "direct"})
    document = state(obs)
    assert document["videoRouting"] == "direct"
    assert document["programNDI"] == "Studio PGM" and "routingStatus" not in document
    ok(obs, {"action": "videoRouting", "mode": "server"})
    document = state(obs)
    assert document["videoRouting"] == "server" and "programNDI" not in document

    red = source_id(obs, "Red Card")
    ok(obs, {"action": "mapping", "sourceID": red, "sceneName": "Main"})
    assert source(state(obs), "Red Card")["sceneName"] == "Main"
    assert json.loads(obs.settings_path.read_text())["mappings"][red]["sceneName"] == "Main"
    ok(obs, {"action": "mapping", "sourceID": red, "sceneName": ""})
    assert source(state(obs), "Red Card")["sceneName"] == "Red Only"


def test_camera_scene_twice(obs, websocket):
    slides = source_id(obs, "Slides")
    ok(obs, {"action": "cameraScene", "sourceID": slides})
    ok(obs, {"action": "cameraScene", "sourceID": slides})
    document = state(obs)
    assert "Multiview · Slides" in document["scenes"]
    assert "Multiview · Slides 2" in document["scenes"]
    assert source(document, "Slides")["sceneName"] == "Multiview · Slides 2"
    mappings = json.loads(obs.settings_path.read_text())["mappings"]
    assert mappings[slides]["sceneName"] == "Multiview · Slides 2"

    status, items = websocket.request("GetSceneItemList", {"sceneName": "Multiview · Slides 2"})
    assert status == 100
    [item] = items["sceneItems"]
    assert item["sourceName"] == "Slides" and item["sceneItemEnabled"] is True
    transform = item["sceneItemTransform"]
    assert transform["boundsType"] == "OBS_BOUNDS_SCALE_INNER"
    assert (transform["boundsWidth"], transform["boundsHeight"]) == (1280, 720)
    assert (transform["positionX"], transform["positionY"], transform["alignment"]) == (0, 0, 5)


def test_service_is_still_connected(obs):
    document = state(obs)
    assert document["obsConnected"] is True and "error" not in document
