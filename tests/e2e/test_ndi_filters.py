"""Monitor filters and the off-air renderer in the real OBS. DistroAV is not installed here, so
OBS loads a small test module beside the plug-in that registers the filter kind "ndi_filter" (with
its setting "ndi_filter_ndiname"); it passes the picture through and logs when it first renders.
Filters are read back through obs-websocket's own server, as another client would see them."""

import json
from pathlib import Path

import pytest

from obs_harness import ObsInstance
from obs_websocket_client import ObsWebSocketClient
from tablet_client import command, state, wait_for

OBS_COLLECTION = "studio"
MONITOR = "Vantrel Monitor"


@pytest.fixture(scope="module")
def obs(stage, build):
    module = build / "test-ndi-filter" / "tavlo-test-ndi-filter.so"
    if not module.exists():
        pytest.fail(f"the test filter module is not built: {module}")
    instance = ObsInstance(stage, collection=OBS_COLLECTION, settings={"videoRouting": "direct"},
                           extra_plugins=[module])
    try:
        instance.start()
        yield instance
    finally:
        problems = instance.finish()
    assert not problems, "; ".join(problems)


@pytest.fixture(scope="module")
def websocket(obs):
    client = ObsWebSocketClient()
    yield client
    client.close()


def provisioned(obs):
    """The document once the collection is there and every source has its NDI name."""
    def ready():
        document = state(obs)
        sources = document["sources"]
        return document if sources and all("ndiName" in entry for entry in sources) else None
    document = wait_for(ready)
    assert document, state(obs)
    return document


def monitor_filters(websocket, source_name):
    status, data = websocket.request("GetSourceFilterList", {"sourceName": source_name})
    assert status == 100
    return [entry for entry in data["filters"] if entry["filterName"] == MONITOR]


def test_direct_routing_gives_every_source_a_monitor_filter(obs, websocket):
    document = provisioned(obs)
    for entry in document["sources"]:
        expected = "Multiview-" + entry["id"][:12]
        assert entry["ndiName"] == expected and "monitoringError" not in entry, entry
        filters = monitor_filters(websocket, entry["name"])
        assert len(filters) == 1
        assert filters[0]["filterKind"] == "ndi_filter" and filters[0]["filterEnabled"] is True
        assert filters[0]["filterSettings"]["ndi_filter_ndiname"] == expected


def test_sources_off_air_are_rendered(obs):
    count = len(provisioned(obs)["sources"])
    assert wait_for(lambda: obs.logged_at(f"[Vantrel] Rendering {count} provisioned monitor sources"))
    # "Hidden Card" is shown only by a disabled item: nothing but the off-air view renders it.
    assert wait_for(lambda: obs.logged_at("[test ndi_filter] rendering 'Hidden Card'"))


def test_provision_records_the_filter_name(obs):
    slides = next(entry for entry in provisioned(obs)["sources"] if entry["name"] == "Slides")
    reply = command(obs.port, {"action": "provision", "sourceID": slides["id"]})
    assert reply.status == 200, reply.body
    assert reply.json() == {"ok": True}
    settings = json.loads(obs.settings_path.read_text())
    name = "Multiview-" + slides["id"][:12]
    assert settings["relayMappings"][slides["id"]] == name
    assert settings["mappings"][slides["id"]]["ndiName"] == name


def test_routing_switches_the_filters_and_keeps_them(obs, websocket):
    names = [entry["name"] for entry in provisioned(obs)["sources"]]
    for mode, enabled in (("server", False), ("direct", True), ("server", False), ("direct", True)):
        reply = command(obs.port, {"action": "videoRouting", "mode": mode})
        assert reply.status == 200, reply.body
        for name in names:
            filters = monitor_filters(websocket, name)
            assert [entry["filterEnabled"] for entry in filters] == [enabled], (mode, name)
