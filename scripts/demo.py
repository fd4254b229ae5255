"""Runs OBS with the plug-in on the demo configuration until interrupted (see scripts/demo)."""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from obs_harness import ObsInstance  # noqa: E402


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stage", required=True, help="where the plug-in was installed")
    parser.add_argument("--xvfb", action="store_true", help="use a private Xvfb even with $DISPLAY")
    args = parser.parse_args()

    home = Path(os.environ.get("TAVLO_DEMO_HOME",
                               Path.home() / ".local" / "state" / "tavlo-demo"))
    home.mkdir(parents=True, exist_ok=True)
    display = None if args.xvfb else os.environ.get("DISPLAY")
    obs = ObsInstance(args.stage, collection="foundation", root=home, display=display)

    stopping = []
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))

    print(f"Starting OBS with Tavlo (configuration in {home}, log in {obs.log_path}) ...")
    obs.start(timeout=180)
    settings = json.loads(obs.settings_path.read_text())
    print(f"Tavlo is serving tablets. Helper ID {settings.get('helperID')}")
    for address in ipv4_addresses():
        print(f"  Tablet address: http://{address}:{obs.port}   (try: curl http://{address}:{obs.port}/health)")
    health = subprocess.run(["curl", "-s", f"http://127.0.0.1:{obs.port}/health"],
                            capture_output=True, text=True, check=False).stdout
    print(f"  GET /health -> {health}")
    print("Press Ctrl+C to close OBS.")

    while not stopping and obs.process.poll() is None:
        time.sleep(0.5)
    code = obs.stop()
    problems = obs.shutdown_problems()
    print("OBS closed cleanly." if not problems else "OBS closed: " + "; ".join(problems))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
