"""What the other end-to-end tests take as given about the OBS they run in (hosts.py) holds for
the OBS actually installed. OBS refuses a second instance in the same network namespace, so the
run without the plug-in has a file of its own."""

import ctypes
import ctypes.util
from pathlib import Path

from obs_harness import ObsInstance

THEMES = Path("/usr/share/obs/obs-studio/themes")


def test_obs_alone_makes_the_frontend_complaints_every_run_is_measured_against(stage, host):
    instance = ObsInstance(stage, plugin=False)
    try:
        instance.start()
        instance.stop()
        complaints = instance.frontend_complaints()
    finally:
        problems = instance.finish()
    assert not problems, "; ".join(problems)
    assert len(complaints) == host.frontend_warnings_without_plugin, complaints


def test_libobs_has_the_encoder_frame_rate_divisor_where_stated(host):
    libobs = ctypes.CDLL(ctypes.util.find_library("obs") or "libobs.so.0")
    assert hasattr(libobs, "obs_encoder_set_frame_rate_divisor") == host.encoder_frame_rate_divisor


def test_the_themes_style_the_stated_tbar_marker(host):
    name, value = host.tbar_marker
    # OBS 31's themes style a "class" as a class selector.
    selector = f".{value} " if name == "class" else f'QSlider[{name}="{value}"]'
    themes = [path for path in THEMES.iterdir() if path.suffix in (".qss", ".obt")]
    assert themes
    assert any(selector in path.read_text(errors="replace") for path in themes), selector
