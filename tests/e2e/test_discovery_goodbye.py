"""Closing OBS withdraws the service: python-zeroconf sees it removed. OBS 29 refuses to start
a second instance beside another in the same network namespace, so this runs on its own."""

from obs_harness import ObsInstance
from test_meters_discovery import Browser


def test_closing_obs_says_goodbye(stage):
    instance = ObsInstance(stage)
    browser = None
    try:
        instance.start()
        browser = Browser()
        assert browser.added.wait(10)
        instance.stop()
        assert browser.removed.wait(5), "no goodbye was seen"
    finally:
        if browser:
            browser.close()
        problems = instance.finish()
    assert not problems, "; ".join(problems)
