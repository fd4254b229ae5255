"""Cost of one state-document rebuild in Debian's OBS 29 with a large collection.

Generates a collection of 50 scenes of 10 items (9 inputs and, in most scenes, the next scene
nested) over 100 inputs (half of them media inputs with audio), runs OBS with the plug-in on it
(scripts/bench runs this inside a private network namespace) and prints the round trip of
"/health" (the floor), of the "refresh" command (one rebuild) and of a "scene" command (a switch
plus one rebuild), with the number of obs-websocket requests one rebuild issues.
"""

import argparse
import json
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from obs_harness import ObsInstance  # noqa: E402

SCENES = 50
ITEMS = 10
INPUTS = 100
CHAIN = 5  # scene i shows scene i+1 unless i is the last of a chain of five


def generate_collection(path):
    sources = []
    for i in range(INPUTS):
        if i % 2:
            sources.append({"id": "ffmpeg_source", "versioned_id": "ffmpeg_source",
                            "name": f"Clip {i:03}",
                            "settings": {"local_file": "@TONE_WAV@", "is_local_file": True,
                                         "looping": True, "close_when_inactive": True}})
        else:
            sources.append({"id": "color_source_v3", "versioned_id": "color_source_v3",
                            "name": f"Card {i:03}",
                            "settings": {"color": 4278190080 + i, "width": 320, "height": 180}})
    names = [source["name"] for source in sources]
    for s in range(SCENES):
        items = [{"name": names[(s * 7 + k) % INPUTS], "visible": True, "id": k + 1}
                 for k in range(ITEMS - 1)]
        if s % CHAIN != CHAIN - 1 and s + 1 < SCENES:
            items.append({"name": f"Scene {s + 1:02}", "visible": True, "id": ITEMS})
        else:
            items.append({"name": names[(s * 7 + ITEMS) % INPUTS], "visible": True, "id": ITEMS})
        sources.append({"id": "scene", "versioned_id": "scene", "name": f"Scene {s:02}",
                        "settings": {"id_counter": ITEMS, "custom_size": False, "items": items}})
    collection = {"name": "Tavlo", "current_scene": "Scene 00", "current_program_scene": "Scene 00",
                  "scene_order": [{"name": f"Scene {s:02}"} for s in range(SCENES)],
                  "current_transition": "Fade", "transition_duration": 300, "transitions": [],
                  "quick_transitions": [], "groups": [], "sources": sources}
    path.write_text(json.dumps(collection))
    return collection


def requests_per_rebuild(collection):
    """The obs-websocket requests one rebuild issues, walking the collection as the service
    does: three lists, one item list per scene or group reached (each asked for once per
    rebuild), two audio requests and one settings request per input (none here is an audio
    device), three status requests."""
    scenes = {source["name"]: source for source in collection["sources"] if source["id"] == "scene"}
    reached = set()

    def walk(name, path):
        if name in path:
            return
        reached.add(name)
        for item in scenes[name]["settings"]["items"]:
            if item["visible"] and item["name"] in scenes:
                walk(item["name"], path | {name})

    for name in scenes:
        walk(name, frozenset())
    inputs = sum(1 for source in collection["sources"] if source["id"] != "scene")
    return 3 + len(reached) + 3 * inputs + 3, len(reached)


def round_trip(port, raw):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(raw)
        while conn.recv(65536):
            pass
    return (time.perf_counter() - start) * 1000


def command_bytes(body):
    data = json.dumps(body).encode()
    return (b"POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(data)).encode() + b"\r\n\r\n" + data)


def summary(samples):
    ordered = sorted(samples)
    p90 = ordered[int(0.9 * (len(ordered) - 1))]
    return f"median {statistics.median(ordered):8.2f} ms   p90 {p90:8.2f} ms   min {ordered[0]:8.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stage", required=True, help="where the Qt 5 build was installed")
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()

    workdir = tempfile.TemporaryDirectory(prefix="tavlo-bench-")
    fixture = Path(workdir.name) / "large.json"
    collection = generate_collection(fixture)
    total, walks = requests_per_rebuild(collection)
    try:
        with ObsInstance(args.stage, collection=str(fixture)) as obs:
            # Wait for the collection to be in the document (the periodic rebuild picks it up).
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                raw = b""
                with socket.create_connection(("127.0.0.1", obs.port), timeout=30) as conn:
                    conn.sendall(b"GET /state HTTP/1.1\r\n\r\n")
                    while chunk := conn.recv(65536):
                        raw += chunk
                state = json.loads(raw.partition(b"\r\n\r\n")[2])
                if len(state.get("scenes", [])) == SCENES:
                    break
                time.sleep(0.5)
            document_bytes = len(raw.partition(b"\r\n\r\n")[2])
            health = [round_trip(obs.port, b"GET /health HTTP/1.1\r\n\r\n") for _ in range(args.rounds)]
            refresh = [round_trip(obs.port, command_bytes({"action": "refresh"}))
                       for _ in range(args.rounds)]
            scene = [round_trip(obs.port, command_bytes(
                {"action": "scene", "name": f"Scene {i % SCENES:02}", "direct": True}))
                for i in range(args.rounds)]
    finally:
        workdir.cleanup()

    print("State rebuild in Debian's OBS 29 (obs-websocket 5.1, software rendering)")
    print(f"  collection: {SCENES} scenes of {ITEMS} items, {INPUTS} inputs "
          f"({INPUTS // 2} media inputs with audio); state document {document_bytes} bytes")
    print(f"  obs-websocket requests per rebuild: {total} "
          f"({walks} scene item lists, {3 * INPUTS} input requests, 6 lists and status)")
    print(f"  GET /health          {summary(health)}")
    print(f"  refresh (a rebuild)  {summary(refresh)}")
    print(f"  scene + rebuild      {summary(scene)}")
    median_refresh = statistics.median(refresh) - statistics.median(health)
    print(f"  per request          about {1000 * median_refresh / total:.1f} us "
          "(refresh minus the /health floor, over the requests of one rebuild)")


if __name__ == "__main__":
    main()
