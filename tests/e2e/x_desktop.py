"""What a user at OBS's screen does and sees, on the test's X display: real key presses and mouse
clicks through xdotool (sent by the X server's XTEST extension, as from a keyboard), the windows a
process shows, and screenshots of them as PNG files."""

import os
import struct
import subprocess
import time
import zlib

from Xlib import X, Xatom, display as xdisplay


def xdotool(display_name, *arguments):
    """Runs xdotool against the display; its output."""
    env = dict(os.environ, DISPLAY=display_name)
    result = subprocess.run(["xdotool", *map(str, arguments)], env=env, capture_output=True,
                            text=True, timeout=30, check=True)
    return result.stdout


def _title(connection, window):
    utf8 = connection.intern_atom("UTF8_STRING")
    name = window.get_full_property(connection.intern_atom("_NET_WM_NAME"), utf8)
    if name is not None:
        value = name.value
        return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
    name = window.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
    if name is None:
        return ""
    value = name.value
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


def windows_of(display_name, pid):
    """The process's top-level windows on screen, as (window id, title, x, y, width, height),
    largest first."""
    connection = xdisplay.Display(display_name)
    try:
        pid_atom = connection.intern_atom("_NET_WM_PID")
        found = []
        for window in connection.screen().root.query_tree().children:
            try:
                owner = window.get_full_property(pid_atom, X.AnyPropertyType)
                if owner is None or owner.value[0] != pid:
                    continue
                if window.get_attributes().map_state != X.IsViewable:
                    continue
                geometry = window.get_geometry()
                found.append((window.id, _title(connection, window), geometry.x, geometry.y,
                              geometry.width, geometry.height))
            except Exception:  # windows come and go
                continue
        return sorted(found, key=lambda item: -item[4] * item[5])
    finally:
        connection.close()


def focus(display_name, window_id, timeout=10.0):
    """Gives the window the keyboard focus (as a click on it would) and waits until the X server
    reports it there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        xdotool(display_name, "windowfocus", window_id)
        if xdotool(display_name, "getwindowfocus").strip() == str(window_id):
            return True
        time.sleep(0.2)
    return False


def wait_for_new_window(display_name, pid, known, timeout=10.0):
    """The first on-screen window of the process whose id is not in `known` (a menu that opened,
    a dialog); None on timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for window in windows_of(display_name, pid):
            if window[0] not in known:
                return window
        time.sleep(0.1)
    return None


def wait_for_window(display_name, pid, title, timeout=15.0):
    """The first on-screen window of the process with exactly that title; None on timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for window in windows_of(display_name, pid):
            if window[1] == title:
                return window
        time.sleep(0.1)
    return None


def _png(width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rgb_rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def screenshot(display_name, window_id, path):
    """Writes what the window shows on screen to `path` as a PNG (24-bit RGB)."""
    connection = xdisplay.Display(display_name)
    try:
        window = connection.create_resource_object("window", window_id)
        geometry = window.get_geometry()
        width, height = geometry.width, geometry.height
        image = window.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
    finally:
        connection.close()
    # Xvfb at depth 24 stores each pixel as 4 bytes, blue, green, red, unused.
    stride = len(data) // height
    rows = []
    for y in range(height):
        line = data[y * stride:y * stride + width * 4]
        row = bytearray(width * 3)
        row[0::3] = line[2::4]
        row[1::3] = line[1::4]
        row[2::3] = line[0::4]
        rows.append(bytes(row))
    with open(path, "wb") as out:
        out.write(_png(width, height, rows))
    return path


def read_codes(path):
    """Every QR code zbarimg finds in the image, as bytes."""
    result = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable",
                             str(path)], capture_output=True, timeout=60, check=False)
    return [line for line in result.stdout.split(b"\n") if line]
