"""`runbelt serve` in a real browser: Debian's chromium, headless, driven by Selenium.

The belts are real `runbelt simulate` processes on loopback; the server is a
real `runbelt serve` process. Without chromium and chromedriver these tests
are skipped, except under CI, where that is a failure (.ci/run installs them).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.no_sanitizer

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
SHOTS = Path(os.environ.get("RUNBELT_SHOTS", "/tmp/web-shots"))
SIZES = [(1024, 768), (390, 844)]


def need_browser() -> None:
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        if os.environ.get("CI"):
            pytest.fail("chromium or chromedriver is not installed (.ci/run installs them)")
        pytest.skip("chromium or chromedriver is not installed")
    pytest.importorskip("selenium")


def start(argv: list[str]) -> tuple[subprocess.Popen[str], str]:
    """A runbelt subprocess and the first line it prints (where it listens)."""
    proc = subprocess.Popen([sys.executable, "-m", "runbelt", *argv], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    assert proc.stdout is not None
    line = proc.stdout.readline().strip()
    if not line:
        proc.kill()
        raise AssertionError(f"runbelt {argv[0]} did not start")
    return proc, line


def stop(proc: subprocess.Popen[str]) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stdout is not None:
        proc.stdout.close()


@pytest.fixture
def browser():
    need_browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1024,768"):
        options.add_argument(arg)
    # Chromium leaves its singleton-socket folders in TMPDIR; give it one of
    # its own (short: a socket path has a length limit) and remove it after.
    with tempfile.TemporaryDirectory(prefix="rb-chromium-", ignore_cleanup_errors=True) as scratch:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env={**os.environ, "TMPDIR": scratch}),
                                  options=options)
        try:
            yield driver
        finally:
            driver.quit()


@pytest.fixture
def belts():
    """Two simulated belts and a server that reads them and a third that is not there."""
    sims = {}
    try:
        for name in ("left", "right"):
            proc, line = start(["simulate", "--tcp", "127.0.0.1:0", "--duration", "600", "-q"])
            sims[name] = (proc, line.split()[1])
        server, url = start(["serve", "--port", "0", *(f"--belt={n}=tcp:{a}" for n, (_, a) in sims.items()),
                             "--belt", "nowhere=tcp:127.0.0.1:9"])
        try:
            yield url, {name: proc for name, (proc, _) in sims.items()}
        finally:
            stop(server)
    finally:
        for proc, _ in sims.values():
            stop(proc)


def wait_for(driver, script, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script(script)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not true within {timeout} s: {script}")
        time.sleep(0.05)


CARD = "return document.querySelector('[data-belt=\"{}\"]')"


def log_in(driver, token):
    """Sends the login form and waits for the page it leads to to replace it."""
    from selenium.webdriver.support.expected_conditions import staleness_of
    from selenium.webdriver.support.ui import WebDriverWait

    field = driver.find_element("name", "token")
    field.send_keys(token)
    driver.find_element("css selector", "form button").click()
    WebDriverWait(driver, 10).until(staleness_of(field))


def field(driver, belt, name):
    return driver.execute_script(f"return document.querySelector('[data-belt=\"{belt}\"] .{name}').textContent")


def test_the_overview_shows_the_belts_live_and_a_stopped_one_within_two_seconds(browser, belts):
    url, sims = belts
    browser.get(url)
    for name in ("left", "right", "nowhere"):
        wait_for(browser, CARD.format(name))
    wait_for(browser, CARD.format("left") + "?.dataset.link === 'connected'")
    assert wait_for(browser, CARD.format("nowhere") + "?.dataset.link") == "unreachable"
    # A value the simulator sends: the belt state, then speeds as the belt gets going.
    wait_for(browser, "return document.querySelector('[data-belt=\"left\"] .state').textContent === 'RUN'")
    first = field(browser, "left", "speed")
    wait_for(browser, f"return document.querySelector('[data-belt=\"left\"] .speed').textContent !== '{first}'"
                      " || runbeltLive.lags.length > 20")
    # Every value that reached the page did so within a second of arriving from the belt.
    lags = browser.execute_script("return runbeltLive.lags")
    assert lags and max(lags) < 1000, sorted(lags)[-5:]
    assert field(browser, "left", "cadence").endswith("steps/min")

    sims["right"].kill()
    killed = time.monotonic()
    wait_for(browser, CARD.format("right") + "?.dataset.link !== 'connected'", timeout=5)
    assert time.monotonic() - killed < 2.0
    assert field(browser, "right", "link") in ("reconnecting", "unreachable")
    assert field(browser, "left", "link") == "connected"


@pytest.mark.parametrize("width, height", SIZES)
def test_the_pages_fit_a_tablet_and_a_phone(browser, belts, width, height):
    url, _ = belts
    SHOTS.mkdir(parents=True, exist_ok=True)
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    for page, path in (("overview", ""), ("belt", "belt/left")):
        browser.get(url + path)
        wait_for(browser, CARD.format("left") + "?.dataset.link === 'connected'")
        if page == "belt":
            # The charts drew points of both feet.
            wait_for(browser, "return document.querySelectorAll('.uplot').length === 3 && "
                              "runbeltLive.updates > 8", timeout=15)
        sizes = browser.execute_script("return [document.documentElement.scrollWidth, innerWidth]")
        assert sizes[0] <= sizes[1], f"{page} overflows at {width}x{height}: {sizes}"
        browser.save_screenshot(str(SHOTS / f"{page}-{width}x{height}.png"))


def test_text_from_a_belt_is_shown_as_text_never_as_markup(browser, mosquitto):
    """An abnormal-gait kind forged on the broker reaches the page as its characters."""
    import asyncio

    from runbelt.mqtt import topics
    from runbelt.mqtt.broker import BrokerSettings

    server, url = start(["serve", "--port", "0", "--broker", f"127.0.0.1:{mosquitto.port}"])
    forged = '<img src=x onerror="window.pwned=1"><b>LIMP</b>'

    async def send_status():
        async with BrokerSettings("127.0.0.1", mosquitto.port).client() as pub:
            await pub.publish(topics.status("mqttbelt"), b"online", qos=1, retain=True)

    async def send_records():
        async with BrokerSettings("127.0.0.1", mosquitto.port).client() as pub:
            body = json.dumps({"gaResult": {"abnormalGait": forged}})
            line = '"n":1,"time":"2026-12-13T15:01:09.214031Z"'
            for seq in range(1, 40):
                await pub.publish(topics.records("mqttbelt", "sensor"),
                                  topics.envelope("mqttbelt", "s1", seq, line, "SensorApp", body), qos=1)
                await asyncio.sleep(0.1)

    try:
        browser.get(url)
        # The card shows once the server has the retained status: it is reading the broker.
        asyncio.run(send_status())
        wait_for(browser, CARD.format("mqttbelt"), timeout=30)
        asyncio.run(send_records())
        wait_for(browser, "return document.querySelector('[data-belt=\"mqttbelt\"] .abnormal').textContent"
                          ".startsWith('<img')")
        assert browser.execute_script("return document.querySelectorAll('.card img, .card b').length") == 0
        assert browser.execute_script("return window.pwned === undefined")
        browser.get(url + "belt/mqttbelt")
        wait_for(browser, "return document.querySelectorAll('#events li').length > 1")
        assert forged in browser.find_element("id", "events").text
        assert browser.execute_script("return document.querySelectorAll('#events img, #events b').length") == 0
    finally:
        stop(server)


def test_with_a_token_the_browser_logs_in_once_and_then_sees_the_belts(browser, monkeypatch):
    token = "a-token-long-enough-for-the-view"
    monkeypatch.setenv("RB_TEST_TOKEN", token)
    sim, line = start(["simulate", "--tcp", "127.0.0.1:0", "--duration", "600", "-q"])
    server, url = start(["serve", "--port", "0", "--belt", f"left=tcp:{line.split()[1]}",
                         "--token-env", "RB_TEST_TOKEN"])
    try:
        browser.get(url)
        assert "401" in browser.title
        assert browser.execute_script(CARD.format("left")) is None
        log_in(browser, token[:-1] + "x")
        # Refused: the login page again, with its form.
        wait_for(browser, "return document.title.includes('401') && document.getElementsByName('token').length")
        log_in(browser, token)
        wait_for(browser, CARD.format("left") + "?.dataset.link === 'connected'")
        assert all(c["httpOnly"] for c in browser.get_cookies())
        assert browser.execute_script("return document.cookie") == ""  # out of the page's scripts' reach
    finally:
        stop(server)
        stop(sim)
