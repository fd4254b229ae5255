import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import hosts  # noqa: E402
from obs_harness import ObsInstance  # noqa: E402


def pytest_report_header(config):
    return f"host: OBS {'.'.join(map(str, hosts.obs_version()))} ({hosts.OBS_EXECUTABLE})"


def stage_dir():
    stage = os.environ.get("TAVLO_PLUGIN_STAGE")
    if not stage:
        pytest.exit("TAVLO_PLUGIN_STAGE must name the directory the plug-in was installed to", 2)
    return stage


@pytest.fixture(scope="session")
def stage():
    """Where the plug-in was installed, for tests that run an OBS of their own."""
    return stage_dir()


@pytest.fixture(scope="session")
def host():
    """What the OBS these tests run in does differently from the other hosts (hosts.py)."""
    return hosts.current()


@pytest.fixture(scope="module")
def obs(request):
    """The system's OBS with the plug-in, shared by the tests of one module (its scene collection
    named by the module's OBS_COLLECTION, "foundation" by default). When the module is done OBS is
    closed as its window's close button does and must end cleanly, without leaks."""
    collection = getattr(request.module, "OBS_COLLECTION", "foundation")
    instance = ObsInstance(stage_dir(), collection=collection)
    try:
        instance.start()
        yield instance
    finally:
        problems = instance.finish()
    assert not problems, "; ".join(problems)
