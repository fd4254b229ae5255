"""Asks OBS to close the way its window's close button does: a WM_DELETE_WINDOW message to the
main window. OBS then shuts down from its event loop. (Debian's OBS 29 runs its SIGINT handling
inside the signal handler, interrupting whatever the UI thread was doing, which now and then
crashes or deadlocks it.)"""

from Xlib import X, display as xdisplay
from Xlib.protocol import event


def _main_windows(connection, pid):
    """OBS's top-level windows that accept WM_DELETE_WINDOW, the main window first."""
    delete = connection.intern_atom("WM_DELETE_WINDOW")
    pid_atom = connection.intern_atom("_NET_WM_PID")
    found = []
    for window in connection.screen().root.query_tree().children:
        try:
            if delete not in (window.get_wm_protocols() or []):
                continue
            owner = window.get_full_property(pid_atom, X.AnyPropertyType)
            if owner is None or owner.value[0] != pid:
                continue
            attributes = window.get_attributes()
            if attributes.map_state != X.IsViewable:
                continue
            geometry = window.get_geometry()
            found.append((geometry.width * geometry.height, window))
        except Exception:  # windows come and go
            continue
    return [window for _, window in sorted(found, key=lambda pair: -pair[0])]


def request_close(display_name, pid):
    """Sends WM_DELETE_WINDOW to OBS's largest window; False when there was none to ask."""
    try:
        connection = xdisplay.Display(display_name)
    except Exception:
        return False
    try:
        windows = _main_windows(connection, pid)
        if not windows:
            return False
        window = windows[0]
        message = event.ClientMessage(
            window=window, client_type=connection.intern_atom("WM_PROTOCOLS"),
            data=(32, [connection.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        connection.flush()
        return True
    finally:
        connection.close()
