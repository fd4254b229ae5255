"""Runs OBS with the plug-in on the demo configuration until interrupted (see scripts/demo).

By default OBS runs in a private network namespace, so nothing is announced on the real network,
and a port on this computer's loopback (127.0.0.1:4456, or the next free one) is forwarded into
it: curl, a browser or a tablet simulator on this computer reach the demo's plug-in, event stream
included. The forwarding socket is opened here, before the namespace exists, and handed to the
part of the demo that runs inside it. With --lan OBS serves the real network instead.
"""

import argparse
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from obs_harness import ObsInstance  # noqa: E402

sys.path.insert(0, str(REPO / "scripts"))
import tablet_relay  # noqa: E402

FORWARD_FIRST_PORT = 4456
PAGE_FIRST_PORT = 4466
# The namespace's end of its veth pair (scripts/netns-run) and the address this computer gets on
# the other end when that end is moved out to it.
NAMESPACE_ADDRESS = "10.77.0.1"
COMPUTER_ADDRESS = "10.77.0.2/24"


def ipv4_addresses():
    output = subprocess.run(["ip", "-4", "-o", "addr", "show", "up"], capture_output=True,
                            text=True, check=False).stdout
    addresses = []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) > 3 and fields[1] != "lo":
            address = fields[3].split("/")[0]
            if address not in addresses and not address.startswith("127."):
                addresses.append(address)
    return addresses


def loopback_listener(first_port=FORWARD_FIRST_PORT):
    """A listening socket on this computer's loopback: first_port or the next free port."""
    for port in range(first_port, first_port + 10):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", port))
        except OSError:
            listener.close()
            continue
        listener.listen(16)
        return listener
    raise SystemExit(f"no free port on 127.0.0.1 from {first_port} to {first_port + 9} to forward "
                     "the demo to")


def pump(client, target_port):
    """Relays one forwarded connection both ways until either side closes."""
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port), timeout=5)
    except OSError:
        client.close()
        return
    upstream.settimeout(None)
    selector = selectors.DefaultSelector()
    selector.register(client, selectors.EVENT_READ, upstream)
    selector.register(upstream, selectors.EVENT_READ, client)
    try:
        while True:
            for key, _ in selector.select():
                data = key.fileobj.recv(65536)
                if not data:
                    return
                key.data.sendall(data)
    except OSError:
        pass
    finally:
        selector.close()
        client.close()
        upstream.close()


def forward(listener, target_port, stopping):
    listener.settimeout(0.5)
    while not stopping.is_set():
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        client.settimeout(None)
        threading.Thread(target=pump, args=(client, target_port), daemon=True).start()


def link_this_computer():
    """Moves the second end of the namespace's veth pair out to this computer's own network
    namespace (as root only), so that a browser here reaches OBS's own address and the video's
    WebRTC packets flow. Traffic stays on this computer: the link has nothing else on it. The link
    goes away with the namespace. True when it is up."""
    if os.geteuid() != 0:
        return False
    outside = str(os.getppid())  # the demo's own process, which stayed in this computer's namespace
    steps = (["ip", "link", "set", "tavlo1", "netns", outside],
             ["nsenter", "-t", outside, "-n", "ip", "addr", "add", COMPUTER_ADDRESS, "dev", "tavlo1"],
             ["nsenter", "-t", outside, "-n", "ip", "link", "set", "tavlo1", "up"])
    for step in steps:
        if subprocess.run(step, capture_output=True, check=False).returncode != 0:
            return False
    return True


def run_obs(args, listener, page_listener=None):
    home = Path(os.environ.get("TAVLO_DEMO_HOME",
                               Path.home() / ".local" / "state" / "tavlo-demo"))
    home.mkdir(parents=True, exist_ok=True)
    display = None if args.xvfb else os.environ.get("DISPLAY")
    # The page plays the multiview that OBS itself encodes, so the demo serves video through OBS;
    # other settings a user made in the demo's configuration stay.
    settings_file = home / "obs-studio" / "plugin_config" / "tavlo" / "settings.json"
    try:
        settings = json.loads(settings_file.read_text())
    except (OSError, ValueError):
        settings = {}
    if not isinstance(settings, dict):
        settings = {}
    settings["videoRouting"] = "server"
    obs = ObsInstance(args.stage, collection="studio", settings=settings, root=home,
                      display=display)

    stopping = threading.Event()
    # Ctrl+C reaches this process (OBS runs in a session of its own); OBS is then closed through
    # its window, as a user would.
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())

    print(f"Starting OBS with Tavlo (configuration in {home}, log in {obs.log_path}) ...",
          flush=True)
    obs.start(timeout=180)
    settings = json.loads(obs.settings_path.read_text())
    print(f"Tavlo is serving tablets. Helper ID {settings.get('helperID')}")
    if listener is not None:
        threading.Thread(target=forward, args=(listener, obs.port, stopping), daemon=True).start()
        address = f"127.0.0.1:{listener.getsockname()[1]}"
        if link_this_computer():
            relay = tablet_relay.serve(("127.0.0.1", obs.port), (NAMESPACE_ADDRESS, 8466))
            page = f"http://{NAMESPACE_ADDRESS}:8466/"
        else:
            relay = tablet_relay.serve(("127.0.0.1", obs.port))
            threading.Thread(target=forward, args=(page_listener, relay.server_address[1], stopping),
                             daemon=True).start()
            page = (f"http://127.0.0.1:{page_listener.getsockname()[1]}/   (scenes and meters; "
                    "the video needs the demo to run as root)")
        print(f"  Demo page: {page}")
        print("  OBS runs in a private network namespace (nothing is announced on your network);")
        print(f"  this computer reaches it at http://{address}")
        print(f"    curl http://{address}/health")
        print(f"    curl http://{address}/state")
        print(f"    curl -N http://{address}/events        (live state and meters)")
        print(f"    curl -H 'Content-Type: application/json' "
              f"-d '{{\"action\":\"scene\",\"name\":\"Main\",\"direct\":true}}' "
              f"http://{address}/command")
    else:
        relay = tablet_relay.serve(("127.0.0.1", obs.port), ("127.0.0.1", 8466))
        print(f"  Demo page on this computer: http://127.0.0.1:{relay.server_address[1]}/")
        for address in ipv4_addresses():
            print(f"  Tablet address: http://{address}:{obs.port}   "
                  f"(try: curl http://{address}:{obs.port}/health)")
    print("Press Ctrl+C to close OBS.", flush=True)

    while not stopping.is_set() and obs.process.poll() is None:
        time.sleep(0.5)
    stopping.set()
    code = obs.stop()
    problems = obs.shutdown_problems()
    print("OBS closed cleanly." if not problems else "OBS closed: " + "; ".join(problems))
    return 0 if code == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stage", required=True, help="where the plug-in was installed")
    parser.add_argument("--xvfb", action="store_true", help="use a private Xvfb even with $DISPLAY")
    parser.add_argument("--lan", action="store_true", help="serve the real network")
    parser.add_argument("--forward-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--page-fd", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.lan:
        return run_obs(args, None)
    if args.forward_fd is not None:  # inside the namespace
        return run_obs(args, socket.socket(fileno=args.forward_fd),
                       socket.socket(fileno=args.page_fd))

    listener = loopback_listener()
    page_listener = loopback_listener(PAGE_FIRST_PORT)
    command = [str(REPO / "scripts" / "netns-run"), sys.executable, __file__,
               "--stage", args.stage, "--forward-fd", str(listener.fileno()),
               "--page-fd", str(page_listener.fileno())]
    if args.xvfb:
        command.append("--xvfb")
    # The part inside the namespace gets the Ctrl+C too and closes OBS; this one only waits.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    inside = subprocess.Popen(command, pass_fds=(listener.fileno(), page_listener.fileno()))
    listener.close()
    page_listener.close()
    return inside.wait()


if __name__ == "__main__":
    sys.exit(main())
