"""Streaming setup from a tablet in the real OBS: the provider catalog from the services file
Debian's OBS ships, the profile catalog, details without secrets, a save that goes through OBS's
own settings window into a new provider profile, switching profiles back, and a stream start to a
local RTMP server (Debian's nginx with its RTMP module, run by this test inside the test's network
namespace) that the plug-in confirms. A stored key stays with its server, and a passphrase in an
SRT address is shown masked. No reply, event or log line may carry a key or a passphrase."""

import configparser
import json
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import stage_dir
from obs_harness import ObsInstance
from tablet_client import EventStream, command, get, wait_for

SERVICES_FILE = Path("/usr/share/obs/obs-plugins/rtmp-services/services.json")
RTMP_MODULE = Path("/usr/lib/nginx/modules/ngx_rtmp_module.so")
STREAM_KEY = "tavlo-e2e-key-5c1f9a7e"
YOUTUBE_KEY = "tavlo-e2e-youtube-key-93b2"  # stored in the first profile
YOUTUBE_SERVER = "rtmps://a.rtmps.youtube.com:443/live2"
OTHER_KEY = "tavlo-e2e-other-key-27d4"
SRT_PASSPHRASE = "tavlo-e2e-passphrase-8c4e"
SRT_STREAM_ID = "tavlo-e2e-streamid-3d61"
CUSTOM_PROFILE = "Tavlo · Custom"
DETAIL_KEYS = {"provider", "selected", "servers", "dashboard", "server", "hasKey", "useAuth",
               "username", "hasPassword", "keyLabel", "accountConfigured",
               "broadcastManagement", "revision"}

replies = []  # every body the plug-in answered, searched for the key at the end


def streaming_setup(obs, operation, **fields):
    reply = command(obs.port, {"action": "streamingSetup", "operation": operation, **fields})
    replies.append(reply.body)
    return reply


def section(obs, timeout=10.0):
    """The state document once it has the streaming setup's section: OBS 30.2 may start the
    service before its first rebuild, and the document served until then has no such section."""
    deadline = time.monotonic() + timeout
    while True:
        body = get(obs.port, "/state").body
        replies.append(body)
        document = json.loads(body)
        if "streamingSetup" in document or time.monotonic() > deadline:
            return document
        time.sleep(0.1)


def finished_job(obs, timeout=20.0):
    def job():
        record = streaming_setup(obs, "status").json()["job"]
        return record if record.get("status") != "running" else None
    record = wait_for(job, timeout)
    assert record, "the operation never finished"
    return record


def profile_folder(obs, name):
    for ini in (obs.config / "basic" / "profiles").glob("*/basic.ini"):
        parser = configparser.ConfigParser(interpolation=None, strict=False)
        parser.optionxform = str
        parser.read(ini, encoding="utf-8")
        if parser.get("General", "Name", fallback=None) == name:
            return ini.parent
    return None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RtmpServer:
    """nginx with its RTMP module, in a folder of its own, a child of this test."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tavlo-rtmp-"))
        self.rtmp_port = free_port()
        self.http_port = free_port()
        for folder in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (self.root / folder).mkdir()
        (self.root / "nginx.conf").write_text(f"""
load_module {RTMP_MODULE};
daemon off;
master_process off;
pid {self.root}/nginx.pid;
error_log {self.root}/error.log info;
events {{ worker_connections 64; }}
rtmp {{
    access_log {self.root}/rtmp-access.log;
    server {{
        listen 127.0.0.1:{self.rtmp_port};
        application live {{ live on; record off; }}
    }}
}}
http {{
    access_log {self.root}/http-access.log;
    client_body_temp_path {self.root}/body;
    proxy_temp_path {self.root}/proxy;
    fastcgi_temp_path {self.root}/fastcgi;
    uwsgi_temp_path {self.root}/uwsgi;
    scgi_temp_path {self.root}/scgi;
    server {{
        listen 127.0.0.1:{self.http_port};
        location /stat {{ rtmp_stat all; }}
    }}
}}
""")
        self.process = subprocess.Popen(
            ["nginx", "-p", str(self.root), "-e", str(self.root / "error.log"),
             "-c", str(self.root / "nginx.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        assert wait_for(self.answers, 10), (self.root / "error.log").read_text()

    @property
    def address(self):
        return f"rtmp://127.0.0.1:{self.rtmp_port}/live"

    def answers(self):
        try:
            return self.stat() is not None
        except OSError:
            return False

    def stat(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/stat", timeout=2) as page:
            return page.read().decode()

    def publishing(self):
        return "<publishing/>" in self.stat()

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def rtmp():
    if not RTMP_MODULE.exists() or not shutil.which("nginx"):
        pytest.fail("nginx with its RTMP module is needed (scripts/install-deps --tests)")
    server = RtmpServer()
    yield server
    server.close()


@pytest.fixture(scope="module")
def events(obs):
    stream = EventStream(obs.port)
    yield stream
    stream.close()


class YouTubeProfileObs(ObsInstance):
    """OBS whose profile streams to YouTube with a stored key."""

    def _prepare(self):
        super()._prepare()
        service = {"type": "rtmp_common",
                   "settings": {"service": "YouTube - RTMPS", "server": YOUTUBE_SERVER,
                                "key": YOUTUBE_KEY}}
        (self.config / "basic" / "profiles" / "Tavlo" / "service.json").write_text(
            json.dumps(service))


@pytest.fixture(scope="module")
def obs():
    instance = YouTubeProfileObs(stage_dir())
    try:
        instance.start()
        yield instance
    finally:
        problems = instance.finish()
    assert not problems, "; ".join(problems)


def services_in_file():
    services = json.loads(SERVICES_FILE.read_text())["services"]
    return ({entry["name"] for entry in services},
            {entry["name"] for entry in services if entry.get("common")})


def test_catalog_lists_obs_providers_and_profiles(obs, events):
    reply = streaming_setup(obs, "catalog")
    assert reply.status == 200, reply.body
    catalog = reply.json()
    ids = [entry["id"] for entry in catalog["providers"]]
    every, common = services_in_file()
    assert common <= set(ids)
    assert set(ids) - {"Custom"} <= every
    # OBS 29 has no WHIP service: the custom server comes last.
    assert catalog["providers"][-1] == {"id": "Custom", "name": "Custom server"}
    summary = catalog["summary"]
    assert summary["available"] is True
    assert summary["profile"] == "Tavlo"
    assert summary["provider"] == "YouTube - RTMPS"
    assert summary["broadcastManagement"] is False  # Debian's OBS has no broadcast dialog
    assert summary["broadcastState"] == "none"
    assert catalog["profiles"] == [
        {"name": "Tavlo", "provider": summary["provider"], "current": True}]
    assert catalog["job"] == {}


def test_details_carry_no_secret(obs):
    provider = section(obs)["streamingSetup"]["provider"]
    for name in {provider, "Custom", "YouTube - RTMPS"}:
        reply = streaming_setup(obs, "details", provider=name)
        assert reply.status == 200, reply.body
        assert set(reply.json()) == DETAIL_KEYS
    youtube = streaming_setup(obs, "details", provider="YouTube - RTMPS").json()
    assert youtube["keyLabel"] == "Stream key"
    assert any(server["id"].startswith("rtmp") for server in youtube["servers"])


def test_save_goes_through_obs_settings_window_into_a_provider_profile(obs, rtmp):
    summary = section(obs)["streamingSetup"]
    assert summary["provider"] == "YouTube - RTMPS"
    reply = streaming_setup(obs, "saveService", revision=summary["revision"], provider="Custom",
                  server=rtmp.address, key=STREAM_KEY, useAuth=False)
    assert reply.status == 200, reply.body
    assert reply.json()["operation"]["status"] == "running"
    job = finished_job(obs)
    assert job["status"] == "complete", job
    assert job["previousProfile"] == "Tavlo"

    summary = section(obs)["streamingSetup"]
    assert summary["profile"] == CUSTOM_PROFILE
    assert summary["provider"] == "Custom"
    folder = profile_folder(obs, CUSTOM_PROFILE)
    assert folder is not None, "OBS made no provider profile"
    stored = wait_for(lambda: json.loads((folder / "service.json").read_text())
                      if (folder / "service.json").exists() else None, 10)
    assert stored["type"] == "rtmp_custom"
    assert stored["settings"]["server"] == rtmp.address
    assert stored["settings"]["key"] == STREAM_KEY
    # The old profile keeps its own setup.
    old = json.loads((profile_folder(obs, "Tavlo") / "service.json").read_text())
    assert old["settings"]["service"] == "YouTube - RTMPS"
    assert old["settings"]["key"] == YOUTUBE_KEY

    details = streaming_setup(obs, "details", provider="Custom").json()
    assert details["selected"] is True and details["hasKey"] is True
    assert details["server"] == rtmp.address
    # OBS's settings window was closed after the save.
    assert streaming_setup(obs, "saveService", revision=details["revision"], provider="Custom",
                 server=rtmp.address, key=STREAM_KEY, useAuth=False).json() == {"ok": True}


def test_use_profile_switches_back_and_forth(obs):
    catalog = streaming_setup(obs, "catalog").json()
    names = {entry["name"]: entry for entry in catalog["profiles"]}
    assert names[CUSTOM_PROFILE] == {"name": CUSTOM_PROFILE, "provider": "Custom",
                                     "current": True}
    assert names["Tavlo"] == {"name": "Tavlo", "provider": "YouTube - RTMPS", "current": False}
    for name, provider in (("Tavlo", "YouTube - RTMPS"), (CUSTOM_PROFILE, "Custom")):
        revision = section(obs)["streamingSetup"]["revision"]
        reply = streaming_setup(obs, "useProfile", revision=revision, profile=name,
                                provider=provider)
        assert reply.status == 200, reply.body
        assert finished_job(obs)["status"] == "complete"
        summary = section(obs)["streamingSetup"]
        assert (summary["profile"], summary["provider"]) == (name, provider)


def test_stream_start_to_a_local_rtmp_server_is_confirmed(obs, rtmp):
    reply = command(obs.port, {"action": "stream", "enabled": True})
    replies.append(reply.body)
    assert reply.status == 200, reply.body
    assert wait_for(rtmp.publishing, 30), rtmp.stat()
    assert wait_for(lambda: section(obs)["streaming"] is True, 10)
    confirmed = wait_for(lambda: section(obs)["streamingSetup"]["starting"] is False, 10)
    assert confirmed
    summary = section(obs)["streamingSetup"]
    assert summary["error"] == "" and summary["canChangeDestination"] is False

    reply = command(obs.port, {"action": "stream", "enabled": False})
    replies.append(reply.body)
    assert reply.status == 200, reply.body
    assert wait_for(lambda: not rtmp.publishing(), 20), rtmp.stat()
    assert wait_for(lambda: section(obs)["streaming"] is False, 10)
    assert wait_for(lambda: section(obs)["streamingSetup"]["canChangeDestination"] is True, 10)


# A provider that OBS 29's window lists only after "Show All..." (Loola.tv, for one) is saved
# there too, but OBS's own list popup then stalls its X connection under Xvfb and OBS no longer
# closes: that path stays in the unit tier.
@pytest.mark.parametrize("provider, server", [
    ("YouTube - RTMPS", "rtmps://b.rtmps.youtube.com:443/live2?backup=1"),
])
def test_save_to_a_listed_provider_picks_it_and_its_server_in_obs_window(obs, provider, server):
    summary = section(obs)["streamingSetup"]
    reply = streaming_setup(obs, "saveService", revision=summary["revision"], provider=provider,
                            server=server, key=STREAM_KEY)
    assert reply.status == 200, reply.body
    job = finished_job(obs)
    assert job["status"] == "complete", job
    assert job["previousProfile"] == summary["profile"]
    summary = section(obs)["streamingSetup"]
    assert summary["provider"] == provider
    assert summary["profile"].startswith(f"Tavlo · {provider}")
    stored = json.loads((profile_folder(obs, summary["profile"]) / "service.json").read_text())
    assert stored["type"] == "rtmp_common"
    assert (stored["settings"]["service"], stored["settings"]["server"]) == (provider, server)
    assert stored["settings"]["key"] == STREAM_KEY


def stored_service(obs, profile):
    return json.loads((profile_folder(obs, profile) / "service.json").read_text())


def save_custom(obs, server, **fields):
    revision = section(obs)["streamingSetup"]["revision"]
    return streaming_setup(obs, "saveService", revision=revision, provider="Custom",
                           server=server, useAuth=False, **fields)


def test_the_stored_key_does_not_follow_a_changed_server(obs, rtmp):
    revision = section(obs)["streamingSetup"]["revision"]
    reply = streaming_setup(obs, "useProfile", revision=revision, profile=CUSTOM_PROFILE,
                            provider="Custom")
    assert reply.status == 200, reply.body
    assert finished_job(obs)["status"] == "complete"

    # Another host, port or scheme without a key is refused, and OBS's file stays as it was.
    for server in ("rtmp://stream.invalid/live", f"rtmp://127.0.0.1:{rtmp.rtmp_port + 1}/live",
                   f"rtmps://127.0.0.1:{rtmp.rtmp_port}/live"):
        reply = save_custom(obs, server)
        assert reply.status == 400, reply.body
        assert reply.json()["error"] == "Paste the stream key before saving this provider."
        stored = stored_service(obs, CUSTOM_PROFILE)["settings"]
        assert (stored["server"], stored["key"]) == (rtmp.address, STREAM_KEY)

    # Another path on the same server keeps the key.
    same_host = f"rtmp://127.0.0.1:{rtmp.rtmp_port}/live/other"
    reply = save_custom(obs, same_host)
    assert reply.status == 200, reply.body
    assert finished_job(obs)["status"] == "complete"
    stored = wait_for(lambda: (lambda settings: settings if settings["server"] == same_host
                               else None)(stored_service(obs, CUSTOM_PROFILE)["settings"]), 10)
    assert stored and stored["key"] == STREAM_KEY

    # Another host with its own key takes that key.
    reply = save_custom(obs, "rtmp://stream.invalid/live", key=OTHER_KEY)
    assert reply.status == 200, reply.body
    assert finished_job(obs)["status"] == "complete"
    stored = wait_for(lambda: (lambda settings: settings if settings["key"] == OTHER_KEY
                               else None)(stored_service(obs, CUSTOM_PROFILE)["settings"]), 10)
    assert stored and stored["server"] == "rtmp://stream.invalid/live"


def test_an_srt_passphrase_is_stored_but_shown_masked(obs):
    address = f"srt://127.0.0.1:9000?streamid={SRT_STREAM_ID}&passphrase={SRT_PASSPHRASE}"
    reply = save_custom(obs, address, key=STREAM_KEY)
    assert reply.status == 200, reply.body
    job = finished_job(obs)
    assert job["status"] == "complete", job
    stored = wait_for(lambda: (lambda settings: settings if settings["server"] == address
                               else None)(stored_service(obs, CUSTOM_PROFILE)["settings"]), 10)
    assert stored, "OBS did not store the SRT address"

    details = streaming_setup(obs, "details", provider="Custom").json()
    assert set(details) == DETAIL_KEYS
    assert details["server"] == "srt://127.0.0.1:9000?streamid=********&passphrase=********"
    # What the tablet was shown, sent back, changes nothing.
    assert save_custom(obs, details["server"]).json() == {"ok": True}
    # Sent to another host, the mask is no passphrase.
    reply = save_custom(obs, "srt://127.0.0.2:9000?streamid=x&passphrase=********",
                        key=STREAM_KEY)
    assert reply.status == 400, reply.body
    assert reply.json()["error"] == "Enter a valid streaming server address."
    assert stored_service(obs, CUSTOM_PROFILE)["settings"]["server"] == address


def test_the_key_is_in_no_reply_event_or_log_line(obs, events):
    # The stream never falls silent (state pushes, keep-alives): read what came for a while.
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and events.read_some(0.5):
        pass
    assert events.events("state"), "no state event was heard"
    for key in (STREAM_KEY, YOUTUBE_KEY, OTHER_KEY, SRT_PASSPHRASE, SRT_STREAM_ID):
        for text in replies + [events.buffer]:
            assert key.encode() not in text
        assert key not in obs.log()
