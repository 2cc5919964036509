"""Interpreter exit while the module is busy: threads inside callbacks,
worker threads logging, futures pending on open and closed loops.

Each scenario runs in a fresh interpreter, several times in a row, and must
end with exit status 0 and without a fatal error from the interpreter or the
C++ runtime. A hang fails through the subprocess timeout.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = str(Path(__file__).resolve().parent)

PRELUDE = f"""
import asyncio, gc, logging, sys, threading, time
sys.path.insert(0, {TESTS!r})
import runbelt_sdk as rb
from conftest import make_frame

def sensor(msg_id):
    return make_frame(bytes([8, msg_id % 127 + 1]))

GAIT = make_frame(bytes([0x22, 0x04, 0x20, 0x01, 0x50, 0x01]))  # pattern 1, abnormal_gait 1

class SlowFinaliser:
    # Collected by the interpreter's last garbage collection, after it has
    # started finalising: sleeping there hands the interpreter lock to any
    # thread that still wants it, at the worst possible moment.
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

def slow_finalisation():
    gc.set_threshold(0)
    c = SlowFinaliser()
    c.cycle = c
"""


def run_scenario(body: str, times: int) -> None:
    code = PRELUDE + textwrap.dedent(body) + '\nprint("done", flush=True)\n'
    for attempt in range(times):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        fatal = [line for line in proc.stderr.splitlines() if "Fatal" in line or "FATAL" in line]
        assert (proc.returncode, fatal) == (0, []), f"run {attempt}: rc={proc.returncode}\n{proc.stderr[-3000:]}"
        assert proc.stdout.strip().endswith("done")


# A daemon thread that is inside the module when the interpreter finalises is
# stopped by the interpreter the moment it asks for the interpreter lock
# again, wherever that is: in a callback, in a logging handler, in a sleep.
ENTRY_PATHS = {
    "did_receive_data-callback": """
        rb.set_msg_resp_callback(lambda d, t: (inside.set(), time.sleep(0.2)))
        target = lambda: rb.did_receive_data(sensor(1))
    """,
    "receive_data-callback": """
        rb.set_msg_resp_callback(lambda d, t: (inside.set(), time.sleep(0.2)))
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        target = lambda: p.receive_data(sensor(1))
    """,
    "gait-callback": """
        rb.set_gait_data_callback(lambda *a: (inside.set(), time.sleep(0.2)))
        target = lambda: rb.did_receive_data(GAIT)
    """,
    "logging-handler": """
        class SlowHandler(logging.Handler):
            def emit(self, record):
                inside.set()
                time.sleep(0.2)
        logging.getLogger("runbelt_sdk.proto.msg_parser").addHandler(SlowHandler())
        logging.getLogger("runbelt_sdk.proto.msg_parser").setLevel(logging.WARNING)
        target = lambda: rb.did_receive_data(b"no frame here at all")
    """,
}


@pytest.mark.parametrize("path", ENTRY_PATHS)
def test_exit_with_a_daemon_thread_inside_the_module(path):
    run_scenario(
        "inside = threading.Event()\n"
        + textwrap.dedent(ENTRY_PATHS[path])
        + """
slow_finalisation()
threading.Thread(target=target, daemon=True).start()
inside.wait(30)
""",
        times=2,
    )


def test_exit_with_a_completion_waiting_for_a_loop_that_never_runs_again():
    run_scenario(
        """
        keep = []

        async def main():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            keep.extend([p, p.subscribe().__anext__()])

        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        keep[0].receive_data(sensor(1))
        time.sleep(0.2)  # the read completes; its outcome waits for the loop
        """,
        times=2,
    )


def test_exit_while_everything_is_busy():
    run_scenario(
        """
        logging.basicConfig(level=logging.DEBUG, stream=open("/dev/null", "w"))
        stop = False

        def rearm(*args):
            # Gives the lock away and registers itself again.
            time.sleep(0)
            rb.set_msg_resp_callback(rearm)

        rb.set_msg_resp_callback(rearm)
        rb.set_gait_data_callback(lambda *a: time.sleep(0.001))

        def feeder(n):
            p = rb.MessageParser(f"dev-{n}", rb.MsgType.Treadmill)
            i = 0
            while not stop:
                i += 1
                p.receive_data(sensor(i) + GAIT)
                rb.did_receive_data(sensor(i)[:7])
                rb.did_receive_data(sensor(i)[7:])

        def reader(n):
            async def main():
                p = rb.MessageParser(f"reader-{n}", rb.MsgType.Treadmill)
                await p.start_message_stream()
                streams = [p.subscribe() for _ in range(8)]
                pending = [s.__anext__() for s in streams]
                pending[0].cancel()
                for i in range(200):
                    p.receive_data(sensor(i))
                await asyncio.gather(*pending[1:], return_exceptions=True)
                more = [s.__anext__() for s in streams]  # left pending
                del p  # the channel ends under the pending reads
                await asyncio.sleep(0.05)
                keep.extend(more)
                await asyncio.sleep(10)

            asyncio.run(main())

        keep = []
        for n in range(3):
            threading.Thread(target=feeder, args=(n,), daemon=True).start()
        for n in range(2):
            threading.Thread(target=reader, args=(n,), daemon=True).start()
        time.sleep(0.3)
        slow_finalisation()
        """,
        times=8,
    )


def test_exit_with_futures_pending_on_open_and_closed_loops():
    run_scenario(
        """
        logging.basicConfig(level=logging.DEBUG, stream=open("/dev/null", "w"))
        keep = []

        async def main():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            for _ in range(3):
                await p.start_message_stream()
            keep.extend(p.subscribe().__anext__() for _ in range(20))
            for i in range(500):
                p.receive_data(sensor(i))
            keep.append(p)

        closed = asyncio.new_event_loop()
        closed.run_until_complete(main())
        closed.close()  # futures of a closed loop, and more items on their way
        for i in range(500):
            keep[-1].receive_data(sensor(i))
        left_open = asyncio.new_event_loop()
        left_open.run_until_complete(main())
        for i in range(500):
            keep[-1].receive_data(sensor(i))
        """,
        times=8,
    )


def test_exit_waits_for_a_worker_inside_a_slow_handler():
    run_scenario(
        """
        started = threading.Event()

        class SlowHandler(logging.Handler):
            def emit(self, record):
                started.set()
                time.sleep(0.3)

        enums = logging.getLogger("runbelt_sdk.proto.enums")
        enums.addHandler(SlowHandler())
        enums.setLevel(logging.DEBUG)

        async def main():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            await p.start_message_stream()
            for i in range(50):
                p.receive_data(sensor(i))
            return p

        keep = asyncio.run(main())
        started.wait(30)
        """,
        times=3,
    )


def test_ctrl_c_stops_a_replay_at_once(tmp_path):
    # Under asyncio.run the first Ctrl-C cancels the task, which takes effect
    # only where the task suspends; a second one raises KeyboardInterrupt at
    # the next function entry, nearly always a callback inside the module.
    import os
    import signal
    import time

    sys.path.insert(0, TESTS)
    from conftest import make_frame

    capture = tmp_path / "long.raw"
    capture.write_bytes(make_frame(bytes([8, 1])) * 400_000)
    out = tmp_path / "out.jsonl"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(TESTS).parent / "src"), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.Popen(
        [sys.executable, "-m", "runbelt", "replay", "--format", "raw", "--no-progress", str(capture), "-o", str(out)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        deadline = time.monotonic() + 60
        while (not out.exists() or out.stat().st_size < 100_000) and proc.poll() is None:
            assert time.monotonic() < deadline, "the replay never got going"
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    with out.open("rb") as f:
        written = sum(1 for _ in f)
    assert written < 400_000, "the replay went on to the end of the capture"
