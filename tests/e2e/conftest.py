import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from obs_harness import ObsInstance  # noqa: E402


def stage_dir():
    stage = os.environ.get("TAVLO_PLUGIN_STAGE")
    if not stage:
        pytest.exit("TAVLO_PLUGIN_STAGE must name the directory the Qt 5 build was installed to", 2)
    return stage


@pytest.fixture(scope="session")
def stage():
    """Where the plug-in was installed, for tests that run an OBS of their own."""
    return stage_dir()


@pytest.fixture(scope="module")
def obs(request):
    """Debian's OBS 29 with the plug-in, shared by the tests of one module (its scene collection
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
