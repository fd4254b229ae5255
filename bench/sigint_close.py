"""How Debian's OBS 29 ends when it is closed with one SIGINT (a terminal's Ctrl+C) while tablets
keep the plug-in busy, against the same OBS with a do-nothing module named "tavlo" in its place.

OBS 29 runs its whole close (saving, clearing the scene data, the exit event) inside its SIGINT
handler, on whichever code the UI thread was running at that moment. Each round starts OBS with
the studio collection, puts it under load (tablets reading the event stream, commands in a loop,
discovery queries, the meters running), sends exactly one SIGINT to that OBS's process after a
random delay, and records how it ended: exit code or signal, the log's leak line, the seconds the
close took, and for a crash the backtrace of the crashing thread from its core file (gdb). With
`--close window` the round closes OBS through its main window instead, as a user's click does.

Modes: "plug-in"; "control", the do-nothing module under the same tablet load (refused); and
"control-obsws", the do-nothing module while the same scene, mute and volume changes (and list
reads for "refresh") go through obs-websocket's own server, so OBS's own work matches.

Run it inside a private network namespace, one OBS at a time:

    scripts/netns-run /usr/bin/python3 bench/sigint_close.py --stage build/qt5/bench-stage \
        --stub build/qt5/tests/stub-module/tavlo.so --rounds 20
"""

import argparse
import json
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from obs_harness import MIN_UPTIME, ObsInstance, plugin_files  # noqa: E402
from obs_websocket_client import ObsWebSocketClient  # noqa: E402
from window_close import request_close  # noqa: E402

STARTUP_LINE = "==== Startup complete"
SHUTDOWN_LINE = "==== Shutting down"
CLOSE_RETRY = 5.0
LEAKS = re.compile(r"Number of memory leaks: (\d+)")
EXIT_PATIENCE = 60.0
EVENT_STREAMS = 6
COMMAND_LOOPS = 2
# Busy, but within what OBS can keep up with on a small machine: without pauses the commands'
# scene switches saturate OBS's UI thread, which then does not even get to a window's close
# request within a minute.
COMMAND_PAUSE = 0.2
DISCOVERY_INTERVAL = 0.01
SERVICE_PTR = "_quorvel._tcp.local."
COMMANDS = [
    {"action": "refresh"},
    {"action": "mute", "name": "Tone", "muted": True},
    {"action": "volume", "name": "Tone", "db": -12.5},
    {"action": "scene", "name": "Red Only", "direct": True},
    {"action": "mute", "name": "Tone", "muted": False},
    {"action": "volume", "name": "Tone", "db": 0},
    {"action": "scene", "name": "Main", "direct": True},
]


class Instance(ObsInstance):
    """The harness's OBS; ready once OBS says its start-up is complete (and, with the plug-in,
    once the tablet service answers)."""

    def __init__(self, stage, control):
        super().__init__(stage, collection="studio")
        self.control = control

    def _wait_until_serving(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"OBS exited early ({self.process.returncode})")
            if STARTUP_LINE in self.log() and (self.control or self.port_answers()):
                return
            time.sleep(0.2)
        raise RuntimeError(f"OBS did not finish starting within {timeout} s")


# Load ------------------------------------------------------------------------------------------


class Load:
    """Tablets and a discovery browser hammering the service from threads until stopped. Against
    the do-nothing module every connection is refused, and the threads simply keep trying."""

    def __init__(self, port, through_obs_websocket=False):
        self.port = port
        self.stopping = threading.Event()
        self.counts = Counter()
        self.threads = [threading.Thread(target=self._event_stream, daemon=True)
                        for _ in range(EVENT_STREAMS)]
        self.threads += [threading.Thread(target=self._commands, args=(i,), daemon=True)
                         for i in range(COMMAND_LOOPS)]
        if through_obs_websocket:
            self.threads += [threading.Thread(target=self._obs_websocket, args=(i,), daemon=True)
                             for i in range(COMMAND_LOOPS)]
        self.threads.append(threading.Thread(target=self._discovery, daemon=True))

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=5)

    def _pause_after_refusal(self):
        self.counts["refused"] += 1
        self.stopping.wait(0.2)

    def _event_stream(self):
        while not self.stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as conn:
                    conn.sendall(b"GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n")
                    conn.settimeout(0.5)
                    while not self.stopping.is_set():
                        try:
                            chunk = conn.recv(65536)
                        except socket.timeout:
                            continue
                        if not chunk:
                            break
                        self.counts["event bytes"] += len(chunk)
            except OSError:
                self._pause_after_refusal()

    def _commands(self, offset):
        step = offset
        while not self.stopping.is_set():
            body = json.dumps(COMMANDS[step % len(COMMANDS)]).encode()
            step += 1
            raw = (b"POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                   b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as conn:
                    conn.settimeout(5)
                    conn.sendall(raw)
                    while conn.recv(65536):
                        pass
                self.counts["commands"] += 1
                self.stopping.wait(COMMAND_PAUSE)
                # Every fourth request reads the whole state document as well.
                if step % 4 == 0:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=2) as conn:
                        conn.settimeout(5)
                        conn.sendall(b"GET /state HTTP/1.1\r\n\r\n")
                        while conn.recv(65536):
                            pass
            except OSError:
                self._pause_after_refusal()

    def _obs_websocket(self, offset):
        """The tablet commands' changes, made through obs-websocket's own server."""
        requests = {
            "refresh": lambda c: [("GetSceneList", {}), ("GetInputList", {})],
            "mute": lambda c: [("SetInputMute", {"inputName": c["name"], "inputMuted": c["muted"]})],
            "volume": lambda c: [("SetInputVolume", {"inputName": c["name"],
                                                     "inputVolumeDb": c["db"]})],
            "scene": lambda c: [("SetCurrentProgramScene", {"sceneName": c["name"]})],
        }
        step = offset
        client = None
        while not self.stopping.is_set():
            try:
                client = client or ObsWebSocketClient(timeout=5)
                command = COMMANDS[step % len(COMMANDS)]
                step += 1
                for request_type, data in requests[command["action"]](command):
                    client.request(request_type, data)
                self.counts["obs-websocket changes"] += 1
                self.stopping.wait(COMMAND_PAUSE)
            except Exception:  # not up yet, or closing
                client = None
                self._pause_after_refusal()
        if client is not None:
            try:
                client.close()
            except Exception:
                pass

    def _discovery(self):
        name = b"".join(bytes([len(label)]) + label.encode()
                        for label in SERVICE_PTR.split(".") if label) + b"\0"
        query_id = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind(("0.0.0.0", 0))
            sock.settimeout(0.02)
            while not self.stopping.is_set():
                query_id = (query_id + 1) & 0xFFFF
                message = struct.pack(">HHHHHH", query_id, 0, 1, 0, 0, 0) + name + \
                    struct.pack(">HH", 12, 1)
                try:
                    sock.sendto(message, ("10.77.0.1", 5353))
                    sock.recvfrom(9000)
                    self.counts["discovery answers"] += 1
                except OSError:
                    pass
                self.stopping.wait(DISCOVERY_INTERVAL)


# One round -------------------------------------------------------------------------------------


def crashing_thread_backtrace(instance, core):
    """The crashing thread's stack, with the plug-in's symbols (its .so is still in place)."""
    result = subprocess.run(
        ["gdb", "-batch", "-ex", "set pagination off",
         "-ex", f"set solib-search-path {instance.config / 'plugins' / 'tavlo' / 'bin' / '64bit'}",
         "-ex", "bt 60", "obs", str(core)],
        capture_output=True, text=True, check=False, timeout=300)
    frames = [line for line in result.stdout.splitlines() if line.startswith("#")]
    # gdb prints the current frame once on loading the core, then the whole stack.
    starts = [i for i, line in enumerate(frames) if line.startswith("#0 ")]
    return frames[starts[-1]:] if starts else frames


def every_thread_stack(pid):
    result = subprocess.run(
        ["gdb", "-batch", "-p", str(pid), "-ex", "set pagination off",
         "-ex", "thread apply all bt 40"],
        capture_output=True, text=True, check=False, timeout=120)
    return [line for line in result.stdout.splitlines() if line.startswith(("#", "Thread"))]


def frame_name(frame):
    if "<signal handler called>" in frame:
        return "<signal handler>"
    match = re.search(r" in (\S+?)(?:\(| \()", frame) or re.match(r"#\d+\s+(\S+?)(?:\(| \()", frame)
    return match.group(1) if match and match.group(1) != "??" else None


def where(frames):
    """A short place: the first named frames, what the SIGINT handler interrupted (when the
    handler is on the stack) and the plug-in's first frame (when it is on the stack)."""
    names = [frame_name(frame) for frame in frames]
    named = [name for name in names if name and not name.startswith(
        ("__", "futex", "lll_", "___pthread", "raise", "abort"))]
    text = " < ".join(named[:3])
    if "<signal handler>" in names:
        below = [name for name in names[names.index("<signal handler>") + 1:]
                 if name and not name.startswith(("__", "futex"))]
        text += f"  [interrupted: {' < '.join(below[:3])}]"
    own = [name for name in names if name and "tavlo::" in name]
    if own:
        text += f"  [plug-in: {own[0]}]"
    return text


def main_thread(stacks):
    frames, inside = [], False
    for line in stacks:
        if line.startswith("Thread"):
            inside = line.startswith("Thread 1 ")
        elif inside:
            frames.append(line)
    return frames


def ask_to_close(instance, outcome):
    """Asks through the window, again every few seconds until OBS begins to shut down: under load
    the window lookup or OBS's handling of the request sometimes misses one."""
    deadline = time.monotonic() + EXIT_PATIENCE / 2
    requests = 0
    next_request = time.monotonic()
    while time.monotonic() < deadline and instance.process.poll() is None:
        if SHUTDOWN_LINE in instance.log():
            break
        if time.monotonic() >= next_request:
            if request_close(instance.display.display, instance.process.pid):
                requests += 1
            next_request = time.monotonic() + CLOSE_RETRY
        time.sleep(0.1)
    outcome["close requests"] = requests


def run_round(args, stage, control, close):
    instance = Instance(stage, control)
    outcome = {"mode": args.mode_name, "close": close}
    load = None
    try:
        instance.start()
        # Past the harness's minimum uptime, then a random share of the load before the close, so
        # the close lands on whatever the UI thread happens to be doing.
        load = Load(instance.port, through_obs_websocket=args.obs_websocket_load).start()
        load_started = time.monotonic()
        settle = max(0.0, instance.started_at + MIN_UPTIME - time.monotonic())
        time.sleep(settle + random.uniform(args.min_load, args.max_load))
        pid = instance.process.pid
        sent = time.monotonic()
        outcome["load seconds"] = round(sent - load_started, 1)
        outcome["load"] = dict(load.counts)  # up to the close
        if close == "sigint":
            instance.process.send_signal(signal.SIGINT)
        else:
            ask_to_close(instance, outcome)
        try:
            instance.process.wait(timeout=max(1.0, sent + EXIT_PATIENCE - time.monotonic()))
        except subprocess.TimeoutExpired:
            outcome["stacks"] = every_thread_stack(pid)
            instance.process.kill()
            instance.process.wait()
        outcome["seconds"] = round(time.monotonic() - sent, 1)
        load.stop()
        load = None
        code = instance.process.returncode
        if "stacks" in outcome and SHUTDOWN_LINE not in instance.log():
            outcome["result"] = "no close"  # the close never began: not a shutdown problem
            outcome["where"] = where(main_thread(outcome["stacks"]))
        elif "stacks" in outcome:
            outcome["result"] = "hang"
            outcome["where"] = where(main_thread(outcome["stacks"]))
        elif code < 0:
            outcome["result"] = "crash"
            outcome["signal"] = signal.Signals(-code).name
        else:
            outcome["exit code"] = code
        leaks = LEAKS.findall(instance.log())
        outcome["leaks"] = int(leaks[-1]) if leaks else None
        if "result" not in outcome:
            outcome["result"] = "clean" if code == 0 and outcome["leaks"] == 0 else "unclean"
        cores = sorted(instance.root.glob("core*"))
        if cores:
            frames = crashing_thread_backtrace(instance, cores[-1])
            outcome["backtrace"] = frames
            outcome["where"] = where(frames)
            if args.keep_cores:
                kept = Path(args.out) / f"core-{outcome['mode']}-{int(time.time())}"
                shutil.copy(cores[-1], kept)
                outcome["core"] = str(kept)
        outcome["log tail"] = instance.log().splitlines()[-25:]
    finally:
        if load is not None:
            load.stop()
        if instance.process is not None and instance.process.poll() is None:
            instance.process.kill()
            instance.process.wait()
        if instance.display is not None:
            instance.display.close()
            instance.display = None
        instance.cleanup()
    return outcome


def control_stage(stage, stub, folder):
    """The installed layout with the do-nothing module in the plug-in's place."""
    target = Path(folder) / "control-stage"
    shutil.copytree(Path(stage), target)
    module, _ = plugin_files(target)
    shutil.copy(stub, module)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stage", required=True, help="where the Qt 5 build was installed")
    parser.add_argument("--stub", help="the do-nothing module (tests/stub-module/tavlo.so)")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--modes", default="plug-in,control",
                        help="comma-separated: plug-in, control, control-obsws")
    parser.add_argument("--close", choices=("sigint", "window"), default="sigint")
    parser.add_argument("--min-load", type=float, default=2.0,
                        help="seconds of load at least (after OBS's first seconds)")
    parser.add_argument("--max-load", type=float, default=6.0, help="seconds of load at most")
    parser.add_argument("--out", default=None,
                        help="folder for the JSON record (and cores); a new temporary one by default")
    parser.add_argument("--keep-cores", action="store_true")
    args = parser.parse_args()

    modes = [mode.strip() for mode in args.modes.split(",") if mode.strip()]
    unknown = set(modes) - {"plug-in", "control", "control-obsws"}
    if unknown:
        parser.error(f"unknown modes: {', '.join(sorted(unknown))}")
    if set(modes) - {"plug-in"} and not args.stub:
        parser.error("the controls need --stub")
    work = tempfile.TemporaryDirectory(prefix="tavlo-sigint-")
    args.out = args.out or tempfile.mkdtemp(prefix="tavlo-sigint-record-")
    Path(args.out).mkdir(parents=True, exist_ok=True)
    stages = {"plug-in": Path(args.stage)}
    if set(modes) - {"plug-in"}:
        stages["control"] = stages["control-obsws"] = control_stage(args.stage, args.stub,
                                                                    work.name)

    record = []
    try:
        for mode in modes:
            for number in range(1, args.rounds + 1):
                args.mode_name = mode
                args.obs_websocket_load = mode == "control-obsws"
                outcome = run_round(args, stages[mode], mode != "plug-in", args.close)
                outcome["round"] = number
                record.append(outcome)
                detail = outcome.get("where") or ""
                print(f"{mode:13} {args.close:6} {number:3}: {outcome['result']:8} "
                      f"exit {outcome.get('exit code', outcome.get('signal'))} "
                      f"leaks {outcome['leaks']} in {outcome['seconds']} s {detail}", flush=True)
                with open(Path(args.out) / "sigint_close.json", "w") as out:
                    json.dump(record, out, indent=1)
    finally:
        work.cleanup()
        print(f"record: {Path(args.out) / 'sigint_close.json'}")

    print()
    print(f"Closing Debian's OBS 29 by {'one SIGINT' if args.close == 'sigint' else 'its window'}"
          f" under load ({EVENT_STREAMS} event streams, {COMMAND_LOOPS} command loops, "
          "discovery queries, meters)")
    for mode in modes:
        rounds = [o for o in record if o["mode"] == mode]
        results = Counter(o["result"] for o in rounds)
        seconds = sorted(o["seconds"] for o in rounds if o["result"] != "hang")
        median = seconds[len(seconds) // 2] if seconds else float("nan")
        print(f"  {mode:13} {len(rounds):3} closes: clean {results['clean']}, "
              f"unclean exit {results['unclean']}, crash {results['crash']}, "
              f"hang {results['hang']}; median close {median} s"
              + (f"; close never began {results['no close']}" if results["no close"] else ""))
        load_time = sum(o.get("load seconds", 0) for o in rounds) or float("nan")
        totals = Counter()
        for o in rounds:
            totals.update(o.get("load", {}))
        print("      load per second: " + ", ".join(
            f"{name} {totals[name] / load_time:.0f}" for name in sorted(totals)))
        for place, count in Counter(o["where"] for o in rounds if o.get("where")).items():
            print(f"      {count} x {place}")


if __name__ == "__main__":
    main()
