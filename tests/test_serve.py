"""`runbelt serve` without a browser: who may see it, its error pages, recorded sessions, the
broker source against a real mosquitto and the hub's treatment of slow clients."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import time

import pytest

pytest.importorskip("starlette")
pytest.importorskip("httpx")

from starlette.testclient import TestClient  # noqa: E402

from runbelt.mqtt import topics  # noqa: E402
from runbelt.web import hub as hub_module  # noqa: E402
from runbelt.web.app import COOKIE, Reports, create_app  # noqa: E402
from runbelt.web.hub import Hub  # noqa: E402
from runbelt.web.state import BeltView  # noqa: E402

TOKEN = "correct-horse-battery-staple"


def client(tmp_path=None, *, token=None, belts=("left",)):
    hub = Hub()
    for name in belts:
        hub.add(BeltView(name))
    reports = Reports(tmp_path) if tmp_path is not None else None
    return TestClient(create_app(hub, token=token, reports=reports), raise_server_exceptions=False)


@pytest.mark.parametrize("headers, cookie, status", [
    ({}, None, 401),
    ({"Authorization": f"Bearer {TOKEN}"}, None, 200),
    ({"Authorization": f"bearer {TOKEN}"}, None, 200),
    ({"Authorization": "Bearer not-the-token-at-all"}, None, 401),
    ({"Authorization": f"Bearer {TOKEN}x"}, None, 401),
    ({"Authorization": f"Basic {TOKEN}"}, None, 400),
    ({"Authorization": "Bearer "}, None, 400),
    ({"Authorization": "Bearer \u00e9\u00e9".encode()}, None, 401),
    ({}, "0" * 64, 401),
])
@pytest.mark.parametrize("path", ["/", "/belt/left", "/api/history/left", "/sessions", "/static/overview.js"])
def test_a_token_guards_every_page(headers, cookie, status, path):
    with client(token=TOKEN) as c:
        if cookie is not None:
            c.cookies.set(COOKIE, cookie)
        r = c.get(path, headers=headers)
    assert r.status_code == status
    if status != 200:
        assert "text/html" in r.headers["content-type"] and "Traceback" not in r.text


def test_the_login_page_sets_a_strict_httponly_cookie_that_lets_the_browser_in():
    with client(token=TOKEN) as c:
        assert c.get("/login").status_code == 200
        wrong = c.post("/login", data={"token": "guess"}, follow_redirects=False)
        assert wrong.status_code == 401 and COOKIE not in wrong.cookies
        garbage = c.post("/login", content=b"\xff" * 10000, follow_redirects=False,
                         headers={"content-type": "application/x-www-form-urlencoded"})
        assert garbage.status_code == 400
        r = c.post("/login", data={"token": TOKEN}, follow_redirects=False)
        assert r.status_code == 303
        cookie = r.headers["set-cookie"].lower()
        assert "httponly" in cookie and "samesite=strict" in cookie
        assert TOKEN not in r.headers["set-cookie"]  # the cookie is not the token itself
        assert c.get("/belt/left").status_code == 200


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/nothing/here", 404),
    ("GET", "/belt/nobody", 404),
    ("GET", "/belt/..%2F..%2Fetc%2Fpasswd", 404),
    ("GET", "/belt/%00", 404),
    ("GET", "/belt/" + "a" * 65, 404),
    ("GET", "/api/history/nobody", 404),
    ("GET", "/stream?belt=%3Cscript%3E", 404),
    ("GET", "/static/../app.py", 404),
    ("GET", "/sessions/nothing.hex", 404),
    ("POST", "/", 405),
    ("POST", "/belt/left", 405),
    ("GET", "/login", 404),  # no token, no login
])
def test_a_bad_address_gets_an_error_page_not_a_traceback(tmp_path, method, path, status):
    with client(tmp_path) as c:
        r = c.request(method, path)
    assert r.status_code == status
    assert "text/html" in r.headers["content-type"] or r.headers["content-type"] == "application/json"
    assert "Traceback" not in r.text and "File \"" not in r.text


def test_pages_forbid_scripts_from_anywhere_else():
    with client() as c:
        r = c.get("/")
    assert "default-src 'self'" in r.headers["content-security-policy"]
    assert "http" not in r.text.replace('rel="stylesheet"', "")  # nothing from the network


@pytest.fixture(scope="module")
def capture_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("captures")
    subprocess.run([sys.executable, "-m", "runbelt", "simulate", "--out", str(folder / "walk.hex"),
                    "--duration", "20", "-q"], check=True, timeout=120)
    (folder / "notes.md").write_text("not a capture")
    (folder / "broken.btsnoop").write_bytes(b"btsnoop\0" + b"\xff" * 40)
    (folder / "sub.hex").mkdir()
    return folder


@pytest.mark.no_sanitizer  # the report draws with matplotlib
def test_recorded_sessions_list_the_folders_captures_and_open_their_reports(capture_folder):
    with client(capture_folder) as c:
        page = c.get("/sessions").text
        assert "walk.hex" in page and "broken.btsnoop" in page
        assert "notes.md" not in page and "sub.hex" not in page
        first = c.get("/sessions/walk.hex")
        assert first.status_code == 200 and "<title>Session report: walk.hex</title>" in first.text
        assert c.get("/sessions/walk.hex").text == first.text
        broken = c.get("/sessions/broken.btsnoop")
        assert broken.status_code == 422 and "Traceback" not in broken.text


@pytest.mark.parametrize("name", ["notes.md", "..%2Fwalk.hex", "%2Fetc%2Fpasswd", "sub.hex", "WALK.HEX",
                                  "walk.hex%00", "%2E%2E", "%2E"])
def test_a_capture_name_is_looked_up_never_joined(capture_folder, name):
    with client(capture_folder) as c:
        assert c.get(f"/sessions/{name}").status_code == 404


def test_a_slow_client_is_dropped_without_holding_up_the_others(monkeypatch):
    monkeypatch.setattr(hub_module, "QUEUE", 4)

    async def main():
        hub = Hub()
        hub.add(BeltView("left"))
        slow, fast = hub.subscribe("left"), hub.subscribe(None)
        got = []
        for _ in range(10):
            hub.tick()
            while not fast.queue.empty():
                got.append(json.loads(fast.queue.get_nowait())["type"])
        return hub, slow, fast, got

    hub, slow, fast, got = asyncio.run(main())
    assert slow.dropped and slow not in hub.clients and hub.dropped == 1
    assert not fast.dropped and got == ["overview"] * 10


# --------------------------------------------------------------------------
# The gateway's topics on a real broker


def _sensor(belt, session, seq, body):
    line = f'"n":{seq},"time":"2026-12-13T15:01:09.214031Z"'
    return topics.records(belt, "sensor"), topics.envelope(belt, session, seq, line, "SensorApp", json.dumps(body))


async def _until(check, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("not reached within the timeout")
        await asyncio.sleep(0.05)


def test_the_broker_source_shows_the_gateways_belts_and_survives_an_outage(mosquitto):
    from runbelt.mqtt.broker import BrokerSettings
    from runbelt.web.sources import MqttSource

    settings = BrokerSettings("127.0.0.1", mosquitto.port)

    async def main():
        hub = Hub(broker=str(settings))
        source = MqttSource(settings, hub, BeltView("x").profile)
        task = asyncio.create_task(source.run())
        try:
            await _until(lambda: hub.broker_link == "connected")
            async with settings.client() as pub:
                await pub.publish(topics.status("left"), b"online", qos=1, retain=True)
                await pub.publish(topics.info("left"), b'{"belt":"left","session":"s1","serial":"SN-9","firmware":"3.4.1"}', qos=1)
                step = {"gaResult": {"pattern": "HEEL", "foot": "RIGHT_FOOT", "gaitDuration": 700,
                                     "stepLoad": 61.5}}
                for seq, body in [(1, {"tmData": {"st": "ST_RUN", "realSpeed": 42, "gradient": 3}}),
                                  (2, step), (2, step),  # a resend of the same record
                                  (3, {"gaResult": {"abnormalGait": "LIMP"}})]:
                    await pub.publish(*_sensor("left", "s1", seq, body), qos=1)
                await pub.publish(topics.records("left", "sensor"), b"{not json", qos=1)
                await pub.publish(topics.records("left", "sensor"), b'{"belt":"left","session":"s1","seq":4,'
                                                                    b'"SensorApp":{"tmData":[1,2]}}', qos=1)
                await pub.publish("runbelt/..%2F/status", b"online", qos=1)
                await pub.publish(topics.status("right"), b"offline", qos=1, retain=True)
                await pub.publish(*_sensor("nostatus", "s9", 1, {"tmData": {"st": "ST_RUN"}}), qos=1)
            await _until(lambda: "nostatus" in hub.belts and hub.belts["left"].problems >= 2)
            left = hub.belts["left"].overview(time.time())
            assert (left["link"], left["state"], left["speed"], left["gradient"]) == ("connected", "RUN", 42, 3)
            assert (left["serial"], left["firmware"]) == ("SN-9", "3.4.1")
            assert left["abnormal"]["kind"] == "LIMP" and left["abnormal_total"] == 1
            assert len(hub.belts["left"].steps.rows) == 1  # the resend is shown once
            assert left["problems"] == 2  # not JSON; a tmData of the wrong shape
            assert hub.belts["right"].link == "offline" and set(hub.belts) == {"left", "right", "nostatus"}
            assert hub.belts["nostatus"].link == "connected"  # its records flow, though no status was kept

            mosquitto.stop()
            await _until(lambda: hub.broker_link == "unreachable")
            assert {v.link for v in hub.belts.values()} == {"unreachable"}
            mosquitto.start()
            await _until(lambda: hub.broker_link == "connected")
            async with settings.client() as pub:
                await pub.publish(topics.status("left"), b"online", qos=1, retain=True)
            await _until(lambda: hub.belts["left"].link == "connected")
        finally:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)

    asyncio.run(main())


# --------------------------------------------------------------------------
# The command line


@pytest.mark.parametrize("argv, env, says", [
    (["--host", "0.0.0.0", "--belt", "a=tcp:127.0.0.1:1"], {}, "needs a token"),
    (["--host", "0.0.0.0", "--belt", "a=tcp:127.0.0.1:1", "--token-env", "RB_TOKEN"], {"RB_TOKEN": "short"},
     "at least 16"),
    (["--host", "0.0.0.0", "--belt", "a=tcp:127.0.0.1:1", "--token-env", "RB_UNSET"], {}, "is not set"),
    ([], {}, "nothing to show"),
    (["--belt", "a=tcp:127.0.0.1:1", "--belt", "a=tcp:127.0.0.1:2"], {}, "named twice"),
    (["--belt", "a=tcp:127.0.0.1:1", "--captures", "/nonexistent/folder"], {}, "not a folder"),
])
def test_the_command_refuses_what_it_cannot_serve_safely(argv, env, says):
    import os

    r = subprocess.run([sys.executable, "-m", "runbelt", "serve", "--port", "0", *argv], capture_output=True,
                       text=True, timeout=60, env={**os.environ, **env})
    assert r.returncode == 2 and says in r.stderr and "Traceback" not in r.stderr


# --------------------------------------------------------------------------
# Belts read directly


def test_a_belt_that_falls_silent_is_shown_lost_and_one_that_only_hangs_up_never_connected():
    import signal

    from runbelt.belts import parse_belt
    from runbelt.web.sources import direct

    sim = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", "--tcp", "127.0.0.1:0", "--duration", "600",
                            "-q"], stdout=subprocess.PIPE, text=True)

    async def main():
        async def rude(reader, writer):
            writer.close()  # a bridge whose belt is off: it accepts, then hangs up

        server = await asyncio.start_server(rude, "127.0.0.1", 0)
        rude_port = server.sockets[0].getsockname()[1]
        views = {"sim": BeltView("sim"), "rude": BeltView("rude")}
        links = {"rude": set()}
        address = sim.stdout.readline().split()[1]
        tasks = [asyncio.create_task(direct(parse_belt(f"sim=tcp:{address}"), views["sim"])),
                 asyncio.create_task(direct(parse_belt(f"rude=tcp:127.0.0.1:{rude_port}"), views["rude"]))]

        def rude_seen():
            links["rude"].add(views["rude"].link)
            return False

        try:
            await _until(lambda: rude_seen() or views["sim"].link == "connected")
            sim.send_signal(signal.SIGSTOP)  # frozen: the connection stays open and says nothing
            # A belt reports every second: two seconds of silence is a lost belt.
            await _until(lambda: rude_seen() or views["sim"].link == "reconnecting", timeout=5.0)
            sim.send_signal(signal.SIGCONT)
            await _until(lambda: rude_seen() or views["sim"].link == "connected")
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            server.close()
            await server.wait_closed()
        assert links["rude"] <= {"connecting", "unreachable"} and "unreachable" in links["rude"]

    try:
        asyncio.run(main())
    finally:
        sim.kill()
        sim.wait()
        sim.stdout.close()


def test_values_go_to_the_page_in_the_profiles_units():
    from runbelt import profile
    from runbelt.device import GaitResult, Message, Received

    units = profile.parse('[speed]\nscale = 0.1\nunit = "km/h"\n[gradient]\nscale = 0.5\nunit = "%"\n'
                          '[step_load]\nunit = "kg"\n')
    hub = Hub()
    view = hub.add(BeltView("left", units))
    view.feed([Message("left", '{"tmData":{"st":"ST_RUN","realSpeed":42,"gradient":3}}', Received(1, 100.0)),
               GaitResult("left", '{"gaResult":{"pattern":"HEEL","foot":"LEFT_FOOT","gaitDuration":700,'
                                  '"stepLoad":61.5}}', Received(2, 100.5))])
    row = hub.overview(101.0)["belts"][0]
    assert (row["speed"], row["gradient"]) == pytest.approx((4.2, 1.5))
    assert row["units"] == {"speed": "km/h", "gradient": "%", "step_duration": "device units", "step_load": "kg"}
    history = hub.history("left")
    assert history["speed"] == [[100.0], [pytest.approx(4.2)], [1.5]]
    assert history["steps"] == [[100.5], [0], [700.0], [61.5]]


@pytest.mark.parametrize("missing, argv, says", [
    ("starlette", ["--belt", "a=tcp:127.0.0.1:1"], "pip install 'runbelt_sdk[web]'"),
    ("aiomqtt", ["--broker", "127.0.0.1:1"], "pip install 'runbelt_sdk[mqtt]'"),
])
def test_a_missing_extra_breaks_only_serve_saying_what_to_install(missing, argv, says):
    code = (f"import sys; sys.modules[{missing!r}] = None; from runbelt.cli import main; "
            f"status = main(['serve', '--port', '0', *{argv!r}]); "
            "sys.exit(status)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 10 and says in r.stderr and len(r.stderr.strip().splitlines()) == 1
