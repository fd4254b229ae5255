"""NDI in the real OBS, which has neither the NDI runtime nor DistroAV here: the tests' own
stand-in runtime (libndi.so.6, built with the tests) sits in the directory NDI_RUNTIME_DIR_V6 names,
and reports the senders listed in a file the test rewrites while OBS runs. Direct routing then asks
obs-websocket for monitor filters of a kind no loaded plug-in provides."""

import json
import os
import tempfile
from pathlib import Path

import pytest

from obs_harness import ObsInstance
from tablet_client import command, state, wait_for

OBS_COLLECTION = "studio"
READY = "NDI discovery ready"
# obs-websocket's answer to a filter kind that no loaded plug-in registered.
NO_FILTER_KIND = ("Your specified filter kind is not supported by OBS. Check that any necessary "
                  "plugins are loaded.")


def runtime_directory(build):
    """Where the build put the stand-in runtime."""
    directory = Path(os.environ.get("TAVLO_TEST_NDI_DIR") or build / "test-ndi")
    if not (directory / "libndi.so.6").exists():
        pytest.fail(f"the stand-in NDI runtime is not built in {directory}")
    return directory


def write_senders(path, senders):
    """One "name<TAB>url" line per sender; None as the url makes the runtime report a null one."""
    path.write_text("".join(name + ("" if url is None else "\t" + url) + "\n"
                            for name, url in senders))


@pytest.fixture(scope="module")
def senders_file():
    with tempfile.TemporaryDirectory(prefix="tavlo-ndi-") as folder:
        path = Path(folder) / "senders.txt"
        write_senders(path, [("STUDIO-PC (OBS Program)", "10.77.0.1:5961"),
                             ("CAMHOST (Cam 1)", "10.77.0.9:5961"),
                             ("QUIET (No Address)", None)])
        yield path


@pytest.fixture(scope="module")
def obs(stage, build, senders_file):
    saved = {name: os.environ.get(name)
             for name in ("NDI_RUNTIME_DIR_V6", "NDI_RUNTIME_DIR_V5", "TAVLO_TEST_NDI_SENDERS")}
    os.environ.update({"NDI_RUNTIME_DIR_V6": str(runtime_directory(build)),
                       "NDI_RUNTIME_DIR_V5": "",
                       "TAVLO_TEST_NDI_SENDERS": str(senders_file)})
    instance = ObsInstance(stage, collection=OBS_COLLECTION,
                           settings={"videoRouting": "direct", "programNDI": "OBS Program",
                                     "previewNDI": "OBS Preview"})
    try:
        instance.start()
        yield instance
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        problems = instance.finish()
    assert not problems, "; ".join(problems)


def loaded(obs):
    return wait_for(lambda: (lambda d: d if d["scenes"] and d["sources"] else None)(state(obs)))


def test_discovered_senders_are_listed_and_program_resolves_by_suffix(obs):
    document = wait_for(lambda: (lambda d: d if d["ndiSources"] else None)(state(obs)))
    assert document["ndiVersion"] == READY
    assert document["ndiSources"] == [
        {"name": "STUDIO-PC (OBS Program)", "url": "10.77.0.1:5961"},
        {"name": "CAMHOST (Cam 1)", "url": "10.77.0.9:5961"},
        {"name": "QUIET (No Address)", "url": ""},
    ]
    assert document["videoRouting"] == "direct"
    assert document["configuredProgramNDI"] == "OBS Program"
    assert document["programNDI"] == "STUDIO-PC (OBS Program)"


def test_senders_that_change_reach_the_document_within_a_scan(obs, senders_file):
    wait_for(lambda: state(obs)["ndiSources"])
    write_senders(senders_file, [("CAMHOST (Cam 1)", "10.77.0.9:5961"),
                                 ("STUDIO-PC (OBS Program)", "10.77.0.1:5961")])
    # The next 2 s scan sees it; the rebuild follows 100 ms later.
    changed = wait_for(lambda: state(obs)["ndiSources"][0]["name"] == "CAMHOST (Cam 1)", 6.0)
    assert changed, state(obs)["ndiSources"]
    assert len(state(obs)["ndiSources"]) == 2


def test_without_the_filter_plugin_every_source_carries_the_refusal(obs):
    document = loaded(obs)
    assert document["obsConnected"] is True
    assert "error" not in document
    assert document["scenes"] and document["audioInputs"]
    for entry in document["sources"]:
        # No input of this collection is an NDI camera: each needs a monitor filter, which only
        # DistroAV provides.
        assert entry["monitoringError"] == NO_FILTER_KIND, entry
        assert "ndiName" not in entry
    # The renderer is on in direct routing, with nothing to render.
    assert obs.logged_at("[Vantrel] Off-air monitor ready") is not None
    assert obs.logged_at("[Vantrel] Rendering") is None


def test_provision_answers_with_the_refusal(obs):
    document = loaded(obs)
    slides = next(entry for entry in document["sources"] if entry["name"] == "Slides")
    reply = command(obs.port, {"action": "provision", "sourceID": slides["id"]})
    assert reply.status == 400
    assert reply.json() == {"error": NO_FILTER_KIND}
    reply = command(obs.port, {"action": "provision", "sourceID": "no such source"})
    assert reply.status == 400
    assert reply.json() == {"error": "Unknown source"}
    settings = json.loads(obs.settings_path.read_text())
    assert "relayMappings" not in settings


def test_server_routing_clears_ndi_names_and_errors(obs):
    reply = command(obs.port, {"action": "videoRouting", "mode": "server"})
    assert reply.status == 200, reply.body
    document = state(obs)
    assert document["videoRouting"] == "server"
    assert "programNDI" not in document
    assert all("monitoringError" not in entry for entry in document["sources"])
    # Discovery goes on: the list and the status do not depend on the routing.
    assert document["ndiVersion"] == READY and document["ndiSources"]
