"""The OBS versions the end-to-end tier runs in, and everything in which they differ that a test
has to know. The host is recognised from the OBS that the harness actually starts (its version),
so a run inside the Debian 13 root needs no flag.

  Debian 12: OBS 29.0.2, built with Qt 5, obs-websocket 5.1.0.
  Debian 13: OBS 30.2.3, built with Qt 6, obs-websocket 5.5.2.
  Debian forky: OBS 32.2.2, built with Qt 6, obs-websocket 5.6 or later; the version the plug-in
  is made for.
"""

import functools
import os
import re
import subprocess
from dataclasses import dataclass

# The OBS that CMake found (and registered the tier for), else the one on PATH.
OBS_EXECUTABLE = os.environ.get("TAVLO_OBS") or "obs"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


@dataclass(frozen=True)
class Host:
    name: str
    # obs-websocket reports input UUIDs, so the state document's source ids are UUIDs; without
    # them the ids are the input names.
    source_ids_are_uuids: bool
    # obs-websocket accepts the in-process event callback: its events are one of the ways the
    # service hears of changes made elsewhere (OBS's frontend events and libobs signals are the
    # others, on every host).
    websocket_events: bool
    # libobs can run an encoder at a fraction of OBS's frame rate (monitoring at 15 fps); without
    # it the monitoring encoder runs at OBS's own rate.
    encoder_frame_rate_divisor: bool
    # The dynamic property and value that mark OBS's T-bar slider (it exists only in Studio
    # Mode): "themeID" up to OBS 30, "class" from OBS 31 on.
    tbar_marker: tuple
    # obs-websocket's SetTBarPosition moves OBS's T-bar slider as well as its transition. On OBS
    # 30.2 it moves only the transition: the slider, which an operator drags and the service
    # watches, stays where it was, so another client's T-bar move cannot be told apart there.
    websocket_moves_tbar_slider: bool
    # "Tried to call obs_frontend_... with no callbacks!" lines OBS logs at shutdown without any
    # third-party plug-in (OBS 30.2's own obs-websocket removes its frontend callback at unload,
    # after the frontend has gone; OBS 32.2.2 logs two). The plug-in must add none.
    frontend_warnings_without_plugin: int

    def source_id_of(self, name, source_id):
        """Whether `source_id` has the form this host gives the source named `name`."""
        if self.source_ids_are_uuids:
            return bool(UUID.match(source_id))
        return source_id == name


OBS_29 = Host(name="OBS 29", source_ids_are_uuids=False, websocket_events=False,
              encoder_frame_rate_divisor=False, tbar_marker=("themeID", "tBarSlider"),
              websocket_moves_tbar_slider=True, frontend_warnings_without_plugin=0)
OBS_30 = Host(name="OBS 30", source_ids_are_uuids=True, websocket_events=True,
              encoder_frame_rate_divisor=True, tbar_marker=("themeID", "tBarSlider"),
              websocket_moves_tbar_slider=False, frontend_warnings_without_plugin=1)
# OBS 31 and later mark the T-bar with the "class" property.
OBS_32 = Host(name="OBS 32", source_ids_are_uuids=True, websocket_events=True,
              encoder_frame_rate_divisor=True, tbar_marker=("class", "slider-tbar"),
              websocket_moves_tbar_slider=False, frontend_warnings_without_plugin=2)
# OBS 32.2.2 by itself (no plug-in) now and then logs "Not all sources were cleared when clearing
# scene data" as it closes and may then crash when libobs frees the source at shutdown (its
# destruction thread still releases a scene's items): about 1 close in 5 under load with the
# foundation collection. scripts/test runs its end-to-end modules up to twice there.
# It also crashes opening its settings window after a profile switch when the profile lacks the
# keys that window writes; the harness's profiles carry them (obs_harness.py).
HOSTS = {29: OBS_29, 30: OBS_30, 32: OBS_32}


@functools.lru_cache(maxsize=None)
def obs_version():
    """The (major, minor, patch) of the OBS the harness starts, from `obs --version`
    ("OBS Studio - 30.2.3.1-3")."""
    output = subprocess.run([OBS_EXECUTABLE, "--version"], capture_output=True, text=True,
                            check=True, timeout=30).stdout
    match = re.search(r"(\d+)\.(\d+)\.(\d+)", output)
    if not match:
        raise RuntimeError(f"cannot read the OBS version from {output!r}")
    return tuple(int(part) for part in match.groups())


@functools.lru_cache(maxsize=None)
def current():
    version = obs_version()
    host = HOSTS.get(version[0])
    if host is None:
        raise RuntimeError(f"OBS {'.'.join(map(str, version))} is not a host the tests know")
    return host
