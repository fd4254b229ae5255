"""A change made at the computer reaches the tablets at once, also where obs-websocket has no
event callback for the plug-in (Debian's OBS 29): each change is made through obs-websocket's own
server, as another client (an operator's tools) would, and timed until a tablet's event stream
carries a state document that shows it."""

import time

import pytest

from obs_websocket_client import OUTPUT_EVENTS, ObsWebSocketClient
from tablet_client import EventStream

OBS_COLLECTION = "studio"
# What a tablet must see within this long after the change.
LIMIT = 0.4
# From OBS's log line that ends its collection load to a document listing the scenes: OBS still
# sets up its window before it says it has finished loading. Waiting for the periodic rebuild
# instead takes up to 3 s.
STARTUP_LIMIT = 1.2


def audio(document, name):
    return next(entry for entry in document["audioInputs"] if entry["name"] == name)


def source_named(document, name):
    return next((entry for entry in document["sources"] if entry["name"] == name), None)


# (name, request, data, what the document shows once it has the change); in this order, since
# the preview needs Studio Mode.
CHANGES = [
    ("program scene", "SetCurrentProgramScene", {"sceneName": "Red Only"},
     lambda d: d["programScene"] == "Red Only"),
    ("Studio Mode", "SetStudioModeEnabled", {"studioModeEnabled": True},
     lambda d: d["studioMode"] is True),
    ("preview scene", "SetCurrentPreviewScene", {"sceneName": "Inset"},
     lambda d: d["previewScene"] == "Inset"),
    ("mute", "SetInputMute", {"inputName": "Tone", "inputMuted": True},
     lambda d: audio(d, "Tone")["muted"] is True),
    ("volume", "SetInputVolume", {"inputName": "Tone", "inputVolumeDb": -12.0},
     lambda d: abs(audio(d, "Tone")["volumeDb"] + 12.0) < 0.01),
    ("current transition", "SetCurrentSceneTransition", {"transitionName": "Cut"},
     lambda d: d["transition"]["name"] == "Cut"),
    ("item visibility", "SetSceneItemEnabled",
     {"sceneName": "Inset", "sceneItemId": 2, "sceneItemEnabled": False},
     lambda d: source_named(d, "Blue Card")["candidateScenes"] == ["Main"]),
    ("new scene", "CreateScene", {"sceneName": "Fresh"}, lambda d: "Fresh" in d["scenes"]),
    ("renamed input", "SetInputName", {"inputName": "Red Card", "newInputName": "Crimson Card"},
     lambda d: source_named(d, "Crimson Card") is not None
     and source_named(d, "Red Card") is None),
    ("recording started", "StartRecord", {}, lambda d: d["recording"] is True),
]


@pytest.fixture(scope="module")
def websocket(obs):
    client = ObsWebSocketClient(events=OUTPUT_EVENTS)
    yield client
    client.close()


@pytest.fixture(scope="module")
def stream(obs):
    tablet = EventStream(obs.port)
    yield tablet
    tablet.close()


def test_first_document_with_the_scenes_follows_obs_loading_them(obs, stream):
    # The tablet connected as soon as the port answered. OBS 30.2 may open the port while it is
    # still loading its collection (the service starts on whichever comes first, the zero-delay
    # timer or OBS's finished-loading event), so the first document may have no scenes yet; the
    # one that lists them must follow OBS's load at once, not wait for the periodic rebuild.
    seen = {}

    def lists_the_scenes():
        if "at" not in seen and any("Main" in d["scenes"] for d in stream.events("state")):
            seen["at"] = time.time()
        return "at" in seen

    assert stream.wait_for(lists_the_scenes, 8)
    if "Main" in stream.events("state")[0]["scenes"]:
        print("OBS had loaded before the port answered: the very first document lists the scenes")
        return
    loaded = obs.logged_at("Loaded scenes:")
    assert loaded is not None, "OBS's log has no 'Loaded scenes:' line"
    late = seen["at"] - loaded
    print(f"the scenes reached the tablet {late:.3f} s after OBS logged loading them")
    assert late < STARTUP_LIMIT, f"the scenes reached the tablet {late:.2f} s after OBS loaded them"


def state_frames(stream):
    return len(stream.events("state"))


def after_a_periodic_rebuild(stream):
    """Waits for a state frame nobody asked for, so the periodic rebuild (every 3 s) cannot be
    what brings the next change within the limit."""
    count = state_frames(stream)
    assert stream.wait_for(lambda: state_frames(stream) > count, 4)


@pytest.mark.parametrize("name,request_type,data,shows", CHANGES, ids=[c[0] for c in CHANGES])
def test_change_at_the_computer_reaches_tablets(obs, websocket, stream, name, request_type, data,
                                                shows):
    after_a_periodic_rebuild(stream)
    count = state_frames(stream)
    started = time.monotonic()
    status, _ = websocket.request(request_type, data)
    assert status == 100
    assert stream.wait_for(lambda: any(shows(d) for d in stream.events("state")[count:]), 5), \
        f"{name}: never shown"
    elapsed = time.monotonic() - started
    print(f"{name}: {elapsed * 1000:.0f} ms")
    assert elapsed < LIMIT, f"{name} took {elapsed * 1000:.0f} ms"


def test_recording_stopped_reaches_tablets(obs, websocket, stream):
    # OBS takes a while to finish a recording file; the change is made when OBS says the
    # recording stopped, and tablets hear it within the limit after that.
    after_a_periodic_rebuild(stream)
    count = state_frames(stream)
    status, _ = websocket.request("StopRecord")
    assert status == 100
    stopped = websocket.wait_event(
        "RecordStateChanged", lambda data: data.get("outputState") == "OBS_WEBSOCKET_OUTPUT_STOPPED")
    assert stream.wait_for(
        lambda: any(d["recording"] is False for d in stream.events("state")[count:]), 5)
    elapsed = time.monotonic() - stopped
    print(f"recording stopped: {elapsed * 1000:.0f} ms after OBS said so")
    assert elapsed < LIMIT
