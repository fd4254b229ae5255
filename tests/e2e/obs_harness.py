"""Runs the system's OBS (Debian 12's OBS 29, or OBS 30.2 inside the Debian 13 root) with the
plug-in in a throwaway configuration.

The plug-in's files are the package's (tests/e2e/lay_out_package): installed where OBS loads
system plug-ins from, or unpacked under a prefix of their own, which the harness links into a
temporary XDG_CONFIG_HOME as a user plug-in. The harness writes a profile and a scene collection
there, starts Xvfb and OBS, waits until the tablet service answers, and at the end closes OBS's
window and checks its log.
It expects to run inside a private network namespace (scripts/netns-run).
"""

import datetime
import json
import math
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import wave
from pathlib import Path

from Xlib import display as xdisplay

import hosts
from window_close import request_close

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
LOAD_LINE = "[Tavlo] OBS plugin loaded; tablet service starts with OBS"
LEAK_LINE = "Number of memory leaks: 0"
# What OBS logs once every module is loaded and its window is up.
STARTED_LINE = "==== Startup complete"
# What OBS logs for a frontend call made after its frontend has gone.
FRONTEND_GONE = re.compile(r"Tried to call obs_frontend_\w+ with no callbacks!")
# A large screen gives OBS's main window room for every dock: with a crowded scene list, OBS 29
# sometimes crashes while closing (a layout event reaches its half-destroyed main window).
SCREEN = "3840x2160x24"
# OBS 29 also crashes now and then when it is closed within seconds of starting (a posted event
# reaches its main window while that is being torn down); instances live at least this long.
MIN_UPTIME = 8.0
# How long a close request through the window may take before it is repeated, as a user would
# click again (now and then OBS 29 drops the first one), and how many are made before SIGINT.
CLOSE_REQUEST_PATIENCE = 10.0
CLOSE_REQUESTS = 3


def plugin_files(prefix):
    """The module and the data folder under an install prefix laid out as the package lays them
    out (lib/<multiarch>/obs-plugins/tavlo.so, share/obs/obs-plugins/tavlo), or None for each
    that is not there."""
    prefix = Path(prefix)
    modules = sorted(prefix.glob("lib/*/obs-plugins/tavlo.so")) + sorted(
        prefix.glob("lib/obs-plugins/tavlo.so"))
    data = prefix / "share" / "obs" / "obs-plugins" / "tavlo"
    return (modules[0] if modules else None), (data if data.is_dir() else None)


def obs_prefix():
    """The prefix OBS itself is installed under, where it looks for system plug-ins."""
    executable = shutil.which(hosts.OBS_EXECUTABLE) or hosts.OBS_EXECUTABLE
    return Path(executable).resolve().parent.parent


def write_sine_wav(path, seconds=2.0, frequency=440.0, amplitude=0.5, rate=48000):
    """A stereo 16-bit sine, so the media input has real audio."""
    frames = int(seconds * rate)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        data = bytearray()
        for i in range(frames):
            sample = int(amplitude * 32767 * math.sin(2 * math.pi * frequency * i / rate))
            data += struct.pack("<hh", sample, sample)
        out.writeframes(bytes(data))


def _allow_core_dump():
    # A crash leaves a core file in the instance's folder, for crash_report().
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class VirtualDisplay:
    """An Xvfb of the test's own, on a display number that Xvfb's lock file in /tmp makes its
    alone on the machine. (Left to choose, an Xvfb in a fresh network namespace always takes :0
    and replaces the socket file /tmp/.X11-unix/X0 of every other such Xvfb; OBS reaches its own
    through the namespace's abstract socket, but python-xlib, which closes OBS's window, prefers
    the file and would talk to another test's X server.)"""

    def __init__(self):
        for number in random.sample(range(100, 1000), 20):
            process = subprocess.Popen(
                ["Xvfb", f":{number}", "-screen", "0", SCREEN, "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            if self._answers(process, number):
                self.process = process
                self.display = f":{number}"
                return
            process.kill()
            process.wait()
        raise RuntimeError("Xvfb did not start")

    @staticmethod
    def _answers(process, number, timeout=15):
        """Whether this Xvfb holds the number's lock and answers on it (False when another
        holds the number)."""
        lock = Path(f"/tmp/.X{number}-lock")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if process.poll() is not None:
                return False
            try:
                owner = int(lock.read_text().strip())
            except (OSError, ValueError):
                owner = None
            if owner == process.pid:
                try:
                    xdisplay.Display(f":{number}").close()
                    return True
                except Exception:  # not listening yet
                    pass
            time.sleep(0.05)
        return False

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class ObsInstance:
    """One OBS process with the plug-in; use as a context manager or call start() and stop()."""

    def __init__(self, stage, collection="foundation", settings=None, keep=False, root=None,
                 display=None, plugin=True, extra_plugins=(), environment=None):
        """`stage` is the install prefix the plug-in's files are under (OBS's own prefix when the
        package is installed); `root` is the XDG_CONFIG_HOME to use (a new temporary one by
        default; a given one is kept, and the plug-in's settings in it survive); `display` an X
        display to show OBS on instead of a private Xvfb; `plugin` False runs the same OBS
        without the plug-in, to tell what OBS does by itself; `extra_plugins` are module files
        (NAME.so) OBS loads besides it, as user plug-ins named NAME; `environment` holds variables
        OBS gets besides the caller's own (GST_REGISTRY, for one, names GStreamer's registry file:
        without it GStreamer keeps its registry under HOME, which is the instance's throwaway
        folder when the harness runs its own Xvfb, so each such OBS scans the plug-ins afresh)."""
        self.stage = Path(stage)
        # OBS loads an installed package's module by itself: nothing is copied, and a run without
        # the plug-in hides it.
        self.installed = self.stage.resolve() == obs_prefix()
        self.plugin = plugin
        self.extra_plugins = [Path(path) for path in extra_plugins]
        self.environment = dict(environment or {})
        self.collection = collection
        self.settings = settings
        self.keep = keep or root is not None or bool(os.environ.get("TAVLO_E2E_KEEP"))
        self.root = Path(root) if root else Path(tempfile.mkdtemp(prefix="tavlo-e2e-"))
        self.display_name = display
        self.config = self.root / "obs-studio"
        self.log_path = self.root / "obs.log"
        self.process = None
        self.display = None
        self.exit_code = None
        self.started_at = 0.0
        self.hang_report = ""
        self.close_path = ""

    # Layout ----------------------------------------------------------------------------------

    @property
    def settings_path(self):
        return self.config / "plugin_config" / "tavlo" / "settings.json"

    @property
    def recordings(self):
        return self.root / "recordings"

    def _prepare(self):
        module, data = plugin_files(self.stage)
        if (self.plugin or self.installed) and (module is None or data is None):
            raise RuntimeError(f"the plug-in's module and data are not installed under {self.stage}")
        # Everything but the plug-in's own settings is laid out afresh.
        for stale in ("plugins", "basic", "global.ini"):
            path = self.config / stale
            if path.is_dir():
                shutil.rmtree(path)
            elif path.exists():
                path.unlink()
        for stale in ("recordings", "media"):
            shutil.rmtree(self.root / stale, ignore_errors=True)
        self.config.mkdir(parents=True, exist_ok=True)
        if self.plugin and not self.installed:
            binaries = self.config / "plugins" / "tavlo" / "bin" / "64bit"
            binaries.mkdir(parents=True)
            shutil.copy2(module, binaries / "tavlo.so")
            shutil.copytree(data, self.config / "plugins" / "tavlo" / "data")
        for module in self.extra_plugins:
            binaries = self.config / "plugins" / module.stem / "bin" / "64bit"
            binaries.mkdir(parents=True)
            shutil.copy2(module, binaries / module.name)

        # obs-websocket's own server (inside the namespace, without a password) lets the tests
        # change OBS the way another client would.
        (self.config / "global.ini").write_text(
            "[General]\nFirstRun=true\nLastVersion=486539266\n\n"
            "[Basic]\nProfile=Tavlo\nProfileDir=Tavlo\n"
            "SceneCollection=Tavlo\nSceneCollectionFile=Tavlo\n\n"
            "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=4455\n"
            "AlertsEnabled=false\nAuthRequired=false\nServerPassword=\n")
        profile = self.config / "basic" / "profiles" / "Tavlo"
        profile.mkdir(parents=True)
        self.recordings.mkdir()
        # A profile as OBS writes it once its settings window was applied: OBS 32.2.2 crashes
        # opening its settings after a profile switch when the profile lacks these keys (it does
        # so without the plug-in too, through its own Profile menu).
        (profile / "basic.ini").write_text(
            "[General]\nName=Tavlo\n\n"
            "[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\nFPSCommon=30\n"
            "ScaleType=bicubic\nFPSType=0\nFPSInt=30\nFPSNum=30\nFPSDen=1\nColorFormat=NV12\n"
            "ColorSpace=709\nColorRange=Partial\nSdrWhiteLevel=300\nHdrNominalPeakLevel=1000\n\n"
            "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\nMonitoringDeviceId=default\n"
            "MonitoringDeviceName=Default\n\n"
            "[Output]\nMode=Simple\nFilenameFormatting=%CCYY-%MM-%DD %hh-%mm-%ss\n"
            "DelayEnable=false\nReconnect=true\nBindIP=default\nIPFamily=IPv4+IPv6\n"
            "NewSocketLoopEnable=false\nLowLatencyEnable=false\n\n"
            "[Stream1]\nIgnoreRecommended=false\nEnableMultitrackVideo=false\n\n"
            f"[SimpleOutput]\nFilePath={self.recordings}\nRecFormat=mkv\nRecFormat2=mkv\n"
            "RecQuality=Stream\nRecEncoder=x264\nStreamEncoder=x264\nVBitrate=2500\n"
            "ABitrate=160\nPreset=veryfast\nNVENCPreset2=p5\nUseAdvanced=false\n"
            "RecRBPrefix=Replay\nRecRBSuffix=\nRecRBTime=20\nRecRBSize=512\n"
            "RecAudioEncoder=aac\nStreamAudioEncoder=aac\nMuxerCustom=\n"
            "FileNameWithoutSpace=false\nx264Settings=\n\n"
            f"[AdvOut]\nRecType=Standard\nRecFilePath={self.recordings}\nRecFormat2=mkv\n"
            "Encoder=obs_x264\nRecEncoder=none\nAudioEncoder=ffmpeg_aac\n"
            "RecAudioEncoder=ffmpeg_aac\nTrackIndex=1\nRecTracks=1\nFLVTrack=1\n"
            f"FFOutputToFile=true\nFFFilePath={self.recordings}\nFFExtension=mp4\n"
            "FFVBitrate=2500\nFFVGOPSize=250\nFFABitrate=160\nFFAudioMixes=1\n"
            "RecSplitFileType=Time\n")

        media = self.root / "media"
        media.mkdir()
        wav = media / "tone.wav"
        write_sine_wav(wav)
        # A fixture's name, or the path of a collection file.
        collection = Path(self.collection)
        if collection.suffix != ".json":
            collection = FIXTURES / f"{self.collection}.json"
        text = collection.read_text()
        text = text.replace("@TONE_WAV@", str(wav))
        scenes = self.config / "basic" / "scenes"
        scenes.mkdir(parents=True)
        (scenes / "Tavlo.json").write_text(text)

        if self.settings is not None:
            self.settings_path.parent.mkdir(parents=True, exist_ok=True)
            self.settings_path.write_text(json.dumps(self.settings))

    # Process ---------------------------------------------------------------------------------

    def start(self, timeout=90):
        self._prepare()
        if self.display_name is None:
            self.display = VirtualDisplay()
        env = dict(os.environ)
        env.update({
            "XDG_CONFIG_HOME": str(self.root),
            "DISPLAY": self.display.display if self.display else self.display_name,
            "QT_QPA_PLATFORM": "xcb",
            # OBS renders in software here and lags; video previews would be refused.
            "TAVLO_MONITORING_IGNORES_DROPPED_FRAMES": "1",
        })
        if self.display:
            env.update({"LIBGL_ALWAYS_SOFTWARE": "1", "HOME": str(self.root)})
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.environment)
        self.started_at = time.monotonic()
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                self._command(),
                cwd=str(self.root), env=env, stdout=log, stderr=subprocess.STDOUT,
                # Its own session: a Ctrl+C meant for the caller must not reach OBS as well (OBS 29
                # crashes on a second SIGINT while it shuts down); stop() sends exactly one.
                start_new_session=True, preexec_fn=_allow_core_dump)
        try:
            self._wait_until_serving(timeout)
        except BaseException:
            self.stop(timeout=10)  # never leave an OBS behind
            raise
        return self

    def _command(self):
        if self.plugin or not self.installed:
            return [hosts.OBS_EXECUTABLE]
        # OBS without the installed plug-in: in a mount namespace of its own, the folder of system
        # modules is covered by an overlay in which the module is deleted. The namespace, and with
        # it the overlay, ends with OBS; unshare and the shell exec OBS in the same process.
        module, _ = plugin_files(self.stage)
        hidden = self.root / "hidden-plugin"
        (hidden / "upper").mkdir(parents=True)
        (hidden / "work").mkdir()
        script = ('mount -t overlay tavlo-hidden -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work"'
                  ' "$1" && rm "$1/tavlo.so" && shift 2 && exec "$@"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                str(module.parent), str(hidden), hosts.OBS_EXECUTABLE]

    def _wait_until_serving(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"OBS exited early ({self.process.returncode}):\n{self.log_tail()}")
            if self._ready():
                return
            time.sleep(0.2)
        raise RuntimeError(f"OBS was not ready within {timeout} s:\n{self.log_tail()}")

    def _ready(self):
        if not self.plugin:
            return STARTED_LINE in self.log()
        return LOAD_LINE in self.log() and self.port_answers()

    @property
    def port(self):
        try:
            value = json.loads(self.settings_path.read_text()).get("port", 4456)
        except (OSError, ValueError):
            return 4456
        return value if isinstance(value, int) else 4456

    def port_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as conn:
                conn.sendall(b"GET /health HTTP/1.1\r\n\r\n")
                return conn.recv(16).startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def stop(self, timeout=60):
        """Closes OBS as its window's close button does (SIGINT when there is no window to ask)
        and returns its exit code."""
        if self.process is not None and self.process.poll() is None:
            time.sleep(max(0.0, self.started_at + MIN_UPTIME - time.monotonic()))
            display = self.display.display if self.display else self.display_name
            for attempt in range(1, CLOSE_REQUESTS + 1):
                if not request_close(display, self.process.pid):
                    break
                self.close_path = "window" if attempt == 1 else f"window x{attempt}"
                try:
                    self.process.wait(timeout=CLOSE_REQUEST_PATIENCE)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if self.process.poll() is None:
                self.close_path = "SIGINT" if not self.close_path else self.close_path + ", SIGINT"
                self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.hang_report = self._thread_stacks()
                self.process.kill()
                self.process.wait()
                self.exit_code = "killed after timeout"
        if self.process is not None and self.exit_code is None:
            self.exit_code = self.process.returncode
        if self.display is not None:
            self.display.close()
            self.display = None
        return self.exit_code

    def finish(self):
        """Closes OBS if it still runs, removes the instance's folder and returns what was wrong
        with how OBS ended (printing its log tail and stacks when anything was)."""
        self.stop()
        problems = self.shutdown_problems()
        if problems:
            print(self.log_tail(80))
            print(self.crash_report())
        self.cleanup()
        return problems

    def cleanup(self):
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            self.cleanup()

    # Log -------------------------------------------------------------------------------------

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def logged_at(self, text):
        """Wall-clock time (time.time()) of the first line of OBS's own log file that holds text,
        or None. That file stamps every line with the time of day to the millisecond."""
        for path in sorted((self.config / "logs").glob("*.txt")):
            for line in path.read_text(errors="replace").splitlines():
                stamp, _, message = line.partition(": ")
                if text not in message:
                    continue
                try:
                    clock = datetime.datetime.strptime(stamp, "%H:%M:%S.%f").time()
                except ValueError:
                    continue
                now = datetime.datetime.now()
                moment = datetime.datetime.combine(now.date(), clock)
                if moment > now:  # logged before midnight, read after it
                    moment -= datetime.timedelta(days=1)
                return moment.timestamp()
        return None

    def log_tail(self, lines=60):
        return "\n".join(self.log().splitlines()[-lines:])

    def _debug_information(self):
        """gdb's options that find the plug-in's debug information: the package's dbgsym, unpacked
        beside the module or installed."""
        folders = [str(self.stage / "lib" / "debug"), "/usr/lib/debug"]
        return ["-iex", "set debug-file-directory " + ":".join(folders)]

    def _thread_stacks(self):
        if shutil.which("gdb") is None:
            return ""
        result = subprocess.run(
            ["gdb", "-batch", *self._debug_information(), "-p", str(self.process.pid),
             "-ex", "thread apply all bt 12"],
            capture_output=True, text=True, check=False, timeout=60)
        return "\n".join(line for line in result.stdout.splitlines()
                         if line.startswith(("#", "Thread")))

    def crash_report(self):
        """The crashed thread's stack from OBS's core file, or every thread's stack when OBS hung
        while closing."""
        if self.hang_report:
            return self.hang_report
        cores = sorted(self.root.glob("core*"))
        if not cores or shutil.which("gdb") is None:
            return ""
        result = subprocess.run(
            ["gdb", "-batch", *self._debug_information(), "-ex", "bt 25", "-ex", "frame 1",
             "-ex", "x/s *(char**)((char*)(*((void***)$rbx))[-1] + 8)", "obs", str(cores[-1])],
            capture_output=True, text=True, check=False)
        return "\n".join(line for line in result.stdout.splitlines() if line.startswith(("#", "0x")))

    def frontend_complaints(self):
        """Every line in which OBS says a frontend call came after its frontend had gone."""
        return FRONTEND_GONE.findall(self.log())

    def shutdown_problems(self):
        """What is wrong with how OBS ended, as a list of sentences (empty when clean)."""
        problems = []
        text = self.log()
        if self.exit_code != 0:
            problems.append(f"OBS exit code {self.exit_code} (closed by {self.close_path or '-'})")
        if self.plugin and LOAD_LINE not in text:
            problems.append("the plug-in's load line is missing")
        if not self.plugin and LOAD_LINE in text:
            problems.append("the plug-in loaded in a run without it")
        complaints = self.frontend_complaints()
        expected = hosts.current().frontend_warnings_without_plugin
        if self.plugin and len(complaints) != expected:
            problems.append(f"{len(complaints)} calls to OBS's frontend after it had gone "
                            f"(OBS alone makes {expected}): {sorted(set(complaints))}")
        if LEAK_LINE not in text:
            leaks = [line for line in text.splitlines() if "Number of memory leaks" in line]
            problems.append("leaks reported: " + (leaks[-1] if leaks else "no leak line (crash?)"))
        # OBS names what a plug-in still held when it cleared the collection, and what was left
        # when libobs shut down.
        for line in text.splitlines():
            if "Not all sources were cleared" in line or "were remaining" in line:
                problems.append(f"OBS logged: {line.strip()}")
        for marker in ("Segmentation fault", "Crash", "terminate called", "Aborted"):
            if marker in text:
                problems.append(f"log mentions '{marker}'")
        return problems
