"""The settings window in the real OBS, used the way a person at the computer does: Tools → "Tavlo"
chosen with real key presses, the window read from the screen (zbarimg, a reader nobody here
wrote, decodes the pairing code in a screenshot), and a port typed into the window and applied.

Set TAVLO_SCREENSHOT_DIR to keep the screenshot (docs/settings-window.png is one)."""

import json
import os
import shutil
import socket
import time
from urllib.parse import parse_qsl, urlsplit

import pytest

import x_desktop
from tablet_client import get
from test_meters_discovery import NAMESPACE_ADDRESSES, SERVICE_TYPE, Browser

TITLE = "Tavlo for OBS"
NEW_PORT = 4480


def health_id(port, host="127.0.0.1"):
    return get(port, "/health", host=host).json()["helperID"]


def decode_pairing_url(text):
    """The pairing URL's parts, the query items in their order."""
    parts = urlsplit(text.decode("ascii"))
    return parts.scheme, parts.netloc, parts.path, parse_qsl(parts.query, strict_parsing=True)


def screenshot_code(obs, window, name, accept=lambda items: True, timeout=10):
    """The pairing URL's parts read from a screenshot of the window, once the window shows one
    code whose query items `accept` (a window that is still being drawn, or not yet redrawn,
    is photographed again)."""
    path = obs.root / name
    deadline = time.monotonic() + timeout
    while True:
        x_desktop.screenshot(obs.display.display, window[0], path)
        codes = x_desktop.read_codes(path)
        parts = decode_pairing_url(codes[0]) if len(codes) == 1 else None
        if parts and accept(dict(parts[3])) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    keep = os.environ.get("TAVLO_SCREENSHOT_DIR")
    if keep:
        shutil.copy(path, os.path.join(keep, name))
    assert len(codes) == 1, f"codes found in {name}: {codes}"
    return parts


def port_refuses(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except OSError:
        return True


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


@pytest.fixture(scope="module")
def window(obs):
    """The settings window, opened from OBS's Tools menu with the keyboard: Alt+T opens the menu,
    Up wraps to its last item ("Tavlo", the last plug-in item added), Return chooses it."""
    display = obs.display.display
    pid = obs.process.pid
    windows = x_desktop.windows_of(display, pid)
    assert [window for window in windows if window[1] == TITLE] == []
    assert x_desktop.focus(display, windows[0][0])
    x_desktop.xdotool(display, "key", "alt+t")
    menu = x_desktop.wait_for_new_window(display, pid, {window[0] for window in windows})
    assert menu is not None, "the Tools menu did not open"
    x_desktop.xdotool(display, "key", "--delay", "200", "Up", "Return")
    found = x_desktop.wait_for_window(display, pid, TITLE)
    assert found is not None, f"no window titled {TITLE!r}: {x_desktop.windows_of(display, pid)}"
    return found


def test_tools_menu_opens_the_window_and_its_code_pairs(obs, window):
    assert window[4:] == (620, 720)
    scheme, host, path, query = screenshot_code(obs, window, "settings-window.png")
    assert (scheme, host, path) == ("tavlo", "connect", "")
    assert [key for key, _ in query] == ["address", "id", "name"]
    items = dict(query)
    address = urlsplit(items["address"])
    assert address.scheme == "http" and address.port == obs.port
    assert address.hostname in NAMESPACE_ADDRESSES
    assert items["id"] == health_id(obs.port)
    assert items["name"] == socket.gethostname()
    # The address in the code reaches the service.
    assert health_id(address.port, host=address.hostname) == items["id"]


def test_port_typed_and_applied_moves_the_server(obs, window):
    display = obs.display.display
    old_port = obs.port
    helper = health_id(old_port)
    # Keyboard focus order in the window: Close, Apply, then the rows from the top (routing,
    # Studio Mode, port). Tab into a spin box selects its text, so typing replaces it.
    assert x_desktop.focus(display, window[0])
    x_desktop.xdotool(display, "key", "--delay", "100", *["Tab"] * 5)
    x_desktop.xdotool(display, "type", "--delay", "100", str(NEW_PORT))
    x_desktop.xdotool(display, "key", "--delay", "100", *["shift+Tab"] * 3, "space")

    assert wait_until(lambda: obs.port == NEW_PORT, 10), obs.settings_path.read_text()
    assert wait_until(lambda: obs.port_answers(), 10)
    assert health_id(NEW_PORT) == helper
    assert port_refuses(old_port)
    stored = json.loads(obs.settings_path.read_text())
    assert stored["port"] == NEW_PORT and stored["helperID"] == helper

    # Discovery announces the new port.
    browser = Browser()
    try:
        assert browser.added.wait(10), "the service was not discovered"
        info = browser.zeroconf.get_service_info(SERVICE_TYPE, browser.names[0], timeout=5000)
        assert info is not None and info.port == NEW_PORT
        assert info.properties[b"id"] == helper.encode()
    finally:
        browser.close()

    # The window follows: its code now carries the new port (the list was rebuilt).
    items = dict(screenshot_code(obs, window, "settings-window-after-apply.png",
                                 accept=lambda items: urlsplit(items["address"]).port == NEW_PORT)[3])
    assert urlsplit(items["address"]).port == NEW_PORT
    assert items["id"] == helper
