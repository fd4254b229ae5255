"""Headless Chromium as a second WebRTC peer: it opens the demo page through the tablet relay
(scripts/tablet_relay.py), which plays the multiview and follows the state and meters, and the
test reads what the page decoded."""

import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))

import tablet_relay  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

CHROMEDRIVER = "/usr/bin/chromedriver"


class BrowserPage:
    def __init__(self, plugin_port):
        self.relay = tablet_relay.serve(("127.0.0.1", plugin_port))
        self.profile = tempfile.TemporaryDirectory(prefix="tavlo-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--no-first-run",
                         "--autoplay-policy=no-user-gesture-required",
                         # real host candidates in the answer instead of mDNS names
                         "--disable-features=WebRtcHideLocalIpsWithMdns",
                         f"--user-data-dir={self.profile.name}"):
            options.add_argument(argument)
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception:
            self.relay.shutdown()
            self.profile.cleanup()
            raise

    @property
    def url(self):
        return f"http://127.0.0.1:{self.relay.server_address[1]}/"

    def open(self):
        self.driver.get(self.url)

    def video(self):
        """What the page decoded: frames, width, height, the last error, the connection's state."""
        return self.driver.execute_script(
            "const v = window.tavloVideo;"
            "return {frames: v.frames, width: v.width, height: v.height, error: v.error,"
            "        session: v.session, connection: v.connection};")

    def sample(self, x, y):
        return self.driver.execute_script("return window.tavloSample(arguments[0], arguments[1]);",
                                          x, y)

    def script(self, code, *args):
        return self.driver.execute_script(code, *args)

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.relay.shutdown()
            self.relay.server_close()
            self.profile.cleanup()
