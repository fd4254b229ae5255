"""Transitions and the T-bar in a real OBS: the transition list, selection and the busy guards,
and a tablet's T-bar session driving OBS's own T-bar (Studio Mode), rolled back when the tablet
falls silent and let go when the T-bar is moved at the computer. OBS is changed and read behind
the plug-in's back through obs-websocket's own server. Names come from the state document, so
the same tests run on every OBS host."""

import time

import pytest

import hosts
from obs_websocket_client import ObsWebSocketClient
from tablet_client import command, state, wait_for

OBS_COLLECTION = "studio"
TBAR_STEPS = 1023
LONG_FADE_MS = 3000


def transition(obs):
    return state(obs)["transition"]


def ok(obs, body):
    reply = command(obs.port, body)
    assert reply.status == 200, reply.body
    return reply.json()


def refused(obs, body):
    reply = command(obs.port, body)
    assert reply.status == 400, reply.body
    return reply.json()["error"]


def tbar(phase, owner="tablet-A", **fields):
    return {"action": "tbar", "phase": phase, "owner": owner, **fields}


def name_of_kind(obs, kind):
    return next(item["name"] for item in transition(obs)["items"] if item["kind"] == kind)


@pytest.fixture(scope="module")
def websocket(obs):
    client = ObsWebSocketClient()
    yield client
    client.close()


def request(websocket, request_type, data=None):
    status, response = websocket.request(request_type, data)
    assert status == 100, (request_type, response)
    return response


def program_scene(websocket):
    return request(websocket, "GetCurrentProgramScene")["currentProgramSceneName"]


def test_transition_list_comes_from_obs(obs, websocket):
    listed = request(websocket, "GetSceneTransitionList")
    section = wait_for(lambda: transition(obs) if transition(obs)["items"] else None)
    assert section["items"] == [
        {"name": entry["transitionName"], "kind": entry["transitionKind"],
         "fixed": entry["transitionFixed"]} for entry in listed["transitions"]]
    assert {"cut_transition", "fade_transition"} <= {item["kind"] for item in section["items"]}
    assert section["name"] == listed["currentSceneTransitionName"]
    assert section["duration"] == request(websocket, "GetCurrentSceneTransition")[
        "transitionDuration"]
    # Studio Mode is off: there is no T-bar, and nothing is under way.
    assert section["available"] is False and section["position"] == 0
    assert section["busy"] is False and section["manualActive"] is False

    # A duration set at the computer reaches the document without a command.
    request(websocket, "SetCurrentSceneTransitionDuration", {"transitionDuration": 700})
    assert wait_for(lambda: transition(obs)["duration"] == 700, 2)
    request(websocket, "SetCurrentSceneTransitionDuration", {"transitionDuration": 300})


def test_selection_changes_obs_transition(obs, websocket):
    cut = name_of_kind(obs, "cut_transition")
    fade = name_of_kind(obs, "fade_transition")
    reply = ok(obs, {"action": "transitionSelect", "name": cut})
    assert reply["name"] == cut and reply == transition(obs)
    assert request(websocket, "GetCurrentSceneTransition")["transitionName"] == cut

    # Whatever phase it carries, "transitionSelect" selects.
    assert ok(obs, {"action": "transitionSelect", "phase": "begin", "name": fade})["name"] == fade
    assert request(websocket, "GetCurrentSceneTransition")["transitionName"] == fade

    assert refused(obs, {"action": "transitionSelect", "name": cut.upper()}) == \
        "That transition is no longer available in OBS."
    assert request(websocket, "GetCurrentSceneTransition")["transitionName"] == fade
    assert transition(obs)["name"] == fade


def test_tbar_needs_studio_mode(obs):
    assert refused(obs, tbar("begin")) == \
        "Enable Studio Mode and update the Tavlo plugin to use the T-bar."


def test_a_running_transition_refuses_cut_and_auto(obs, websocket):
    ok(obs, {"action": "studio", "enabled": True})
    assert wait_for(lambda: transition(obs)["available"]), "OBS's T-bar was not found"
    ok(obs, {"action": "scene", "name": "Red Only"})  # to preview
    request(websocket, "SetCurrentSceneTransitionDuration", {"transitionDuration": LONG_FADE_MS})
    try:
        ok(obs, {"action": "auto"})
        assert wait_for(lambda: transition(obs)["busy"], 1), "the Fade did not show as busy"
        for body in ({"action": "cut"}, {"action": "auto"},
                     {"action": "scene", "name": "Main", "direct": True}):
            assert refused(obs, body) == "Finish the current transition first"
        assert refused(obs, {"action": "transitionSelect", "name": "Cut"}) == \
            "Finish the current transition before changing its type."
        assert refused(obs, tbar("begin")) == "Wait for the current OBS transition to finish."
        assert wait_for(lambda: not transition(obs)["busy"], LONG_FADE_MS / 1000 + 3)
    finally:
        request(websocket, "SetCurrentSceneTransitionDuration", {"transitionDuration": 300})
    assert program_scene(websocket) == "Red Only"


def preview_scene(websocket):
    return request(websocket, "GetCurrentPreviewScene")["currentPreviewSceneName"]


def test_tablet_drives_the_real_tbar(obs, websocket):
    former_program = program_scene(websocket)
    ok(obs, {"action": "scene", "name": "Main"})  # to preview
    begun = ok(obs, tbar("begin"))
    session = begun["session"]
    assert begun == {"session": session, "position": 0}

    moved = ok(obs, tbar("move", session=session, position=0.5))
    assert moved == {"session": session, "outcome": "held", "position": 512 / TBAR_STEPS}
    # OBS's program transition stands half-way, and the document says so.
    assert wait_for(lambda: abs(request(websocket, "GetCurrentSceneTransitionCursor")[
        "transitionCursor"] - 0.5) < 0.01, 3)
    section = transition(obs)
    assert section["position"] == 512 / TBAR_STEPS
    assert section["busy"] is True and section["manualActive"] is True
    assert refused(obs, {"action": "scene", "name": "Slides Wide"}) == \
        "Finish the current transition first"
    assert refused(obs, tbar("begin", owner="tablet-B")) == \
        "Another device is controlling this transition."

    ended = ok(obs, tbar("end", session=session, position=1.0))
    assert ended == {"session": "", "outcome": "complete", "position": 0}
    # The transition finished: Main is on program, and OBS swapped the former program to preview.
    assert wait_for(lambda: program_scene(websocket) == "Main", 3)
    assert wait_for(lambda: preview_scene(websocket) == former_program, 3)
    assert wait_for(lambda: not transition(obs)["busy"], 3)
    assert transition(obs)["manualActive"] is False


def transition_cursor(websocket):
    return request(websocket, "GetCurrentSceneTransitionCursor")["transitionCursor"]


def test_silent_session_is_rolled_back(obs, websocket):
    session = ok(obs, tbar("begin"))["session"]
    ok(obs, tbar("move", session=session, position=0.4))
    assert wait_for(lambda: transition(obs)["position"] == 409 / TBAR_STEPS, 1)

    # No word from the tablet for ten seconds: the T-bar goes back to 0 by itself.
    started = time.monotonic()
    assert wait_for(lambda: transition(obs)["position"] == 0, 12)
    assert time.monotonic() - started > 9
    assert transition(obs)["manualActive"] is False
    # OBS's transition went back to its start. (OBS 29 then names the preview as its program
    # scene, as it does after any cancelled T-bar move; what it shows is the old program.)
    assert wait_for(lambda: transition_cursor(websocket) == 0, 3)
    assert wait_for(lambda: idle(obs), 1), transition(obs)
    assert refused(obs, tbar("keepAlive", session=session)) == \
        "This manual transition ended or changed. Move the T-bar again."


IDLE = {"position": 0, "busy": False, "manualActive": False}


def idle(obs):
    section = transition(obs)
    return {key: section[key] for key in IDLE} == IDLE


def at_rest(websocket):
    """OBS's transition stands at one of its ends, as after a cancel at the computer."""
    return transition_cursor(websocket) in (0, 1)


def resting(obs, websocket):
    """Waits until the T-bar is idle and OBS's transition rests, and stays so for a few polls."""
    for _ in range(3):
        assert wait_for(lambda: idle(obs) and at_rest(websocket), 3), transition(obs)
        time.sleep(0.3)
        if idle(obs) and at_rest(websocket):
            return
    raise AssertionError(f"the T-bar never came to rest: {transition(obs)}")


def test_repeated_begin_rolls_back_before_a_new_session(obs, websocket):
    resting(obs, websocket)
    # The tablet lost its session id while holding the T-bar at 0.3 and begins again.
    first = ok(obs, tbar("begin"))["session"]
    ok(obs, tbar("move", session=first, position=0.3))
    assert wait_for(lambda: abs(transition_cursor(websocket) - 0.3) < 0.01, 2)

    reply = command(obs.port, tbar("begin"))
    # Which way this OBS went (shown with pytest -rP): how quickly OBS's transition comes to rest
    # after the roll-back differs between versions.
    print(f"{hosts.current().name}: repeated begin -> {reply.status} {reply.body!r}, "
          f"cursor {transition_cursor(websocket):.4f}, status {transition(obs)}")
    if reply.status == 200:
        # Granted only once OBS's transition went back to rest.
        second = reply.json()["session"]
        assert second != first
        assert at_rest(websocket)
        assert transition(obs)["position"] == 0
        ok(obs, tbar("cancel", session=second))
    else:
        assert reply.status == 400
        assert reply.json()["error"] == "Wait for the current OBS transition to finish."
    # Once no session is left, the status is idle within a second and OBS's transition rests.
    assert wait_for(lambda: idle(obs), 1), transition(obs)
    assert wait_for(lambda: at_rest(websocket), 1)
    assert refused(obs, tbar("keepAlive", session=first)) == \
        "This manual transition ended or changed. Move the T-bar again."

    # The T-bar works again from there, to the end. (OBS 29 names the preview as its program
    # after a cancelled T-bar move, so the scene to take is chosen anew.)
    ok(obs, {"action": "scene", "name": "Slides Wide"})  # to preview
    session = ok(obs, tbar("begin"))["session"]
    ok(obs, tbar("move", session=session, position=0.5))
    assert ok(obs, tbar("end", session=session, position=1.0))["outcome"] == "complete"
    assert wait_for(lambda: program_scene(websocket) == "Slides Wide", 3)
    assert wait_for(lambda: idle(obs), 1), transition(obs)


def test_cancel_leaves_the_status_idle(obs, websocket):
    resting(obs, websocket)
    session = ok(obs, tbar("begin"))["session"]
    ok(obs, tbar("move", session=session, position=0.4))
    assert wait_for(lambda: transition(obs)["busy"], 1)
    assert ok(obs, tbar("cancel", session=session)) == {"outcome": "cancel", "position": 0}
    assert wait_for(lambda: idle(obs), 1), transition(obs)
    assert wait_for(lambda: at_rest(websocket), 1)


def test_tbar_moved_at_the_computer_is_left_there(obs, websocket):
    if not hosts.current().websocket_moves_tbar_slider:
        # What this OBS does instead: the transition moves, the slider the service watches does not.
        session = ok(obs, tbar("begin"))["session"]
        ok(obs, tbar("move", session=session, position=0.3))
        request(websocket, "SetTBarPosition", {"position": 0.6, "release": False})
        assert wait_for(lambda: abs(transition_cursor(websocket) - 0.6) < 0.01, 2)
        assert transition(obs)["position"] == 307 / TBAR_STEPS
        ok(obs, tbar("cancel", session=session))
        assert wait_for(lambda: not transition(obs)["busy"], 3)
        ok(obs, {"action": "studio", "enabled": False})
        pytest.skip("obs-websocket moves OBS 30.2's transition but not its T-bar slider, so a "
                    "move by another client cannot be seen; an operator's drag moves the slider")
    session = ok(obs, tbar("begin"))["session"]
    ok(obs, tbar("move", session=session, position=0.3))

    # The operator takes the T-bar: obs-websocket's own server moves it without releasing it.
    request(websocket, "SetTBarPosition", {"position": 0.6, "release": False})
    assert wait_for(lambda: abs(transition(obs)["position"] - 0.6) < 0.002, 2), \
        (transition(obs), transition_cursor(websocket))
    assert refused(obs, tbar("move", session=session, position=0.35)) == \
        "This manual transition ended or changed. Move the T-bar again."
    time.sleep(0.5)  # several polls: nothing moves it back
    assert abs(transition(obs)["position"] - 0.6) < 0.002
    assert abs(transition_cursor(websocket) - 0.6) < 0.01

    # The operator lets go near the start: OBS cancels.
    request(websocket, "SetTBarPosition", {"position": 0.0, "release": True})
    assert wait_for(lambda: transition(obs)["position"] == 0 and not transition(obs)["busy"], 3)
    assert transition_cursor(websocket) == 0
    ok(obs, {"action": "studio", "enabled": False})
