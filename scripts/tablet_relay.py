"""Serves the demo page and relays its requests to the plug-in, as a tablet app would send them.

Browsers put an Origin header on every POST, and the plug-in takes commands only from the Tavlo
app, which sends none; this relay stands in for the app: it forwards /command, /state, /health
and /events to the plug-in without the Origin header and streams the replies back unchanged.
It is tooling for the demo and the browser tests, not part of the plug-in.
    tablet_relay.py --plugin HOST:PORT [--listen HOST:PORT]
"""

import argparse
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PAGE = Path(__file__).resolve().parent / "demo_page" / "index.html"
RELAYED = ("/command", "/state", "/health", "/events")
DROPPED_HEADERS = {"origin", "referer", "connection", "keep-alive"}


class Relay(BaseHTTPRequestHandler):
    plugin = ("127.0.0.1", 0)
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path in ("/", "/index.html"):
            body = PAGE.read_bytes()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.relay()

    def do_POST(self):
        self.relay()

    def relay(self):
        self.close_connection = True
        if self.path.split("?")[0] not in RELAYED:
            self.send_error(404)
            return
        # Only the page this relay serves may use it: a page of another site would otherwise
        # reach the plug-in through it.
        origin = self.headers.get("Origin")
        if origin is not None and origin != f"http://{self.headers.get('Host', '')}":
            self.send_error(403, "Requests from other pages are not relayed")
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        head = [f"{self.command} {self.path} HTTP/1.1"]
        head += [f"{name}: {value}" for name, value in self.headers.items()
                 if name.lower() not in DROPPED_HEADERS]
        head.append("Connection: close")
        raw = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
        try:
            upstream = socket.create_connection(self.plugin, timeout=10)
        except OSError:
            self.send_error(502, "The plug-in does not answer")
            return
        with upstream:
            upstream.settimeout(None)
            upstream.sendall(raw)
            try:
                while True:
                    chunk = upstream.recv(65536)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except OSError:
                pass  # the browser or the plug-in went away


def address(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def serve(plugin, listen=("127.0.0.1", 0)):
    """Starts the relay on a thread; returns the server (its port: server.server_address[1])."""
    handler = type("BoundRelay", (Relay,), {"plugin": plugin})
    server = ThreadingHTTPServer(listen, handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plugin", required=True, type=address)
    parser.add_argument("--listen", default="127.0.0.1:8466", type=address)
    args = parser.parse_args()
    server = serve(args.plugin, args.listen)
    host, port = server.server_address
    print(f"Demo page: http://{host}:{port}/", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
