"""Short forms of the stress and leak runs, and reference counts.

The long forms are tests/stress/stress.py and tests/stress/leaks.py; here they
run for a few seconds each, in a child interpreter so that a crash or a hang
fails one test instead of the whole session.
"""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
from pathlib import Path

import pytest

import runbelt_sdk as rb
from conftest import make_frame

HERE = Path(__file__).resolve().parent


def run_script(name: str, *args: str) -> tuple[int, dict]:
    proc = subprocess.run([sys.executable, str(HERE / name), *args], capture_output=True, text=True, timeout=300)
    lines = proc.stdout.strip().splitlines()
    assert lines, f"{name} printed nothing (rc={proc.returncode})\n{proc.stderr[-3000:]}"
    return proc.returncode, json.loads(lines[-1])


def test_stress_short_form():
    # At least 3 s, and on until the load did enough to mean something: a
    # machine under emulation or a sanitizer sends fewer frames a second.
    rc, s = run_script("stress.py", "--duration", "3", "--min-frames", "2000")
    assert s["deadlocks"] == 0 and s["errors"] == []
    assert s["frames_sent_total"] >= 2000 and s["read_from_streams"] > 100 and s["churn_cycles"] > 0
    assert s["lost_callbacks"] == s["delivered_twice"] == s["unknown_deliveries"] == 0
    assert s["lost_streams"] == s["lost_churn"] == s["lost_logging_tasks"] == 0
    assert s["hopper_sessions"] > 2 and s["hopper_reads"] > 100 and s["lost_hoppers"] == 0
    assert s["items_lost_to_cancelled_reads"] <= s["cancelled_reads"] or s["lag_reports"] > 0
    assert s["gait_calls"] == s["abnormal_calls"] > 0
    assert rc == 0


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def test_leaks_short_form():
    # Generous: a leak of one object or of 200 bytes per frame still fails it.
    # Under AddressSanitizer freed memory sits in its quarantine, so the
    # resident size says nothing there; the object count still does.
    rss_bound = 1 << 30 if under_address_sanitizer() else 4096
    rc, s = run_script("leaks.py", "--frames", "60000", "--max-rss-growth-kib", str(rss_bound),
                       "--max-object-growth", "50")
    assert s["frames"] >= 55000 and s["callback_calls"]["gait"] > 0 and s["stream_items"] > 0
    assert abs(s["object_growth"]) <= 50, s["objects"]
    assert s["rss_growth_kib"] <= rss_bound, s["rss_kib"]
    assert rc == 0


def refs(obj) -> int:
    return sys.getrefcount(obj)


def extra_refs(items: list) -> set[int]:
    """References to each item beyond the list's own, measured against a
    control object held the same way."""
    control = [object()]
    base = next(sys.getrefcount(c) for c in control)
    return {sys.getrefcount(c) - base for c in items}


def test_reference_counts_of_callbacks_arguments_and_results():
    calls = []

    def msg(device, text):
        calls.append(text)

    def gait(*args):
        calls.append(args)
        raise ValueError("counted")

    abnormal = [].append
    before = {name: refs(f) for name, f in (("msg", msg), ("gait", gait), ("abnormal", abnormal))}
    frame = make_frame(bytes([8, 7]))
    gait_frame = make_frame(b"\x22\x04\x20\x01\x50\x01")
    data = frame + gait_frame
    data_list = list(data)
    data_before, list_before = refs(data), refs(data_list)

    rb.set_msg_resp_callback(msg)
    rb.set_gait_data_callback(gait)
    rb.set_abnormal_event_callback(abnormal)
    try:
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        for _ in range(200):
            rb.did_receive_data(data)
            p.receive_data(data_list)
        registered = {name: refs(f) for name, f in (("msg", msg), ("gait", gait), ("abnormal", abnormal))}
    finally:
        for setter in (rb.set_msg_resp_callback, rb.set_gait_data_callback, rb.set_abnormal_event_callback):
            setter(lambda *a: None)
    after = {name: refs(f) for name, f in (("msg", msg), ("gait", gait), ("abnormal", abnormal))}

    # One reference per slot while registered, none left after.
    assert registered == {k: v + 1 for k, v in before.items()}
    assert after == before
    # Arguments are borrowed, not kept.
    assert (refs(data), refs(data_list)) == (data_before, list_before)
    # What the callbacks received is theirs alone: the list holds the only reference.
    assert len(calls) == 200 * 2 * 3
    assert extra_refs(calls) == {0}

    # Every returned object is new and held only by the caller.
    sealed = rb.encrypt(b"abc")
    results = [sealed, rb.decrypt(sealed[12:]), rb.wrap_message(b"x"), rb.get_device_info(),
               rb.get_sdk_version(), p.subscribe()]
    del sealed
    assert extra_refs(results) == {0}
    errors = []
    for bad in (b"\x00" * 17, b"", "text"):
        try:
            rb.decrypt(bad)
        except (OSError, TypeError) as e:
            errors.append(e)
    assert len(errors) == 3 and extra_refs(errors) == {0}

    async def read():
        s = p.subscribe()
        p.receive_data(frame)
        return await s.__anext__()

    items = [asyncio.run(read())]
    assert items == [b'{"Treadmill":{"SensorApp":{"msgId":7}}}'] and extra_refs(items) == {0}


@pytest.mark.parametrize("script", ["stress.py", "leaks.py"])
def test_long_forms_take_their_size_from_the_command_line(script):
    proc = subprocess.run([sys.executable, str(HERE / script), "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and ("--duration" in proc.stdout or "--frames" in proc.stdout)
