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
    """The install prefix the plug-in's files are under: TAVLO_PLUGIN_STAGE, or the one the
    package's lay-out (lay_out_package, TAVLO_PLUGIN_PACKAGE) wrote down."""
    stage = os.environ.get("TAVLO_PLUGIN_STAGE")
    if stage:
        return stage
    package = os.environ.get("TAVLO_PLUGIN_PACKAGE")
    if not package:
        pytest.exit("TAVLO_PLUGIN_PACKAGE must name the folder the package was laid out in, or "
                    "TAVLO_PLUGIN_STAGE an install prefix", 2)
    try:
        return (Path(package) / "prefix").read_text().strip()
    except OSError as error:
        pytest.exit(f"the package is not laid out in {package} ({error})", 2)


def build_dir():
    """The build folder, where the test doubles the end-to-end tests load are built."""
    build = os.environ.get("TAVLO_TEST_BUILD")
    if not build:
        pytest.exit("TAVLO_TEST_BUILD must name the build folder", 2)
    return Path(build)


@pytest.fixture(scope="session")
def stage():
    """Where the plug-in was installed, for tests that run an OBS of their own."""
    return stage_dir()


@pytest.fixture(scope="session")
def build():
    """The build folder (build_dir)."""
    return build_dir()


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
