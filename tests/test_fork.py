"""A process forked while the module is busy.

Each scenario runs in a fresh interpreter that forks: the child must be able
to use the module (the threads that held or awaited its parts stayed behind
in the parent) and exits through os._exit with the status it reports. A child
that hangs is killed and fails the scenario.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = str(Path(__file__).resolve().parent)

PRELUDE = f"""
import asyncio, os, sys, threading, time
sys.path.insert(0, {TESTS!r})
import runbelt_sdk as rb
from conftest import make_frame

FRAME = make_frame(bytes([8, 1]))

def fork_and_wait(child, *, exit=os._exit, limit=20):
    pid = os.fork()
    if pid == 0:
        try:
            status = child()
        except BaseException:
            import traceback
            traceback.print_exc()
            status = 3
        exit(status)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            sys.exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.exit(f"the child was not done after {{limit}} s")
"""

SCENARIOS = {
    "a thread inside did_receive_data": """
        inside, leave = threading.Event(), threading.Event()
        def callback(device, text):
            if threading.current_thread() is not threading.main_thread():
                inside.set()
                leave.wait()  # lets the interpreter lock go, keeps the parser
        rb.set_msg_resp_callback(callback)
        t = threading.Thread(target=rb.did_receive_data, args=(FRAME,), daemon=True)
        t.start()
        inside.wait()
        # Another thread waits for its turn as well.
        threading.Thread(target=rb.did_receive_data, args=(FRAME,), daemon=True).start()
        time.sleep(0.05)

        def child():
            seen = []
            rb.set_msg_resp_callback(lambda device, text: seen.append(text))
            rb.did_receive_data(FRAME)
            return 0 if seen == ['{"msgId":1}'] else 1

        try:
            fork_and_wait(child)
        finally:
            leave.set()
    """,
    "the worker threads": """
        async def read_one():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            stream = p.subscribe()
            pending = stream.__anext__()  # waits in the background: a worker delivers it
            await asyncio.sleep(0.01)
            p.receive_data(FRAME)
            return await asyncio.wait_for(pending, 10)

        asyncio.run(read_one())  # the workers exist now

        def child():
            return 0 if asyncio.run(read_one()) == b'{"Treadmill":{"SensorApp":{"msgId":1}}}' else 1

        fork_and_wait(child)
    """,
    "a worker inside a log handler": """
        import logging
        inside, leave = threading.Event(), threading.Event()

        class Slow(logging.Handler):
            def emit(self, record):
                if threading.current_thread() is not threading.main_thread():
                    inside.set()
                    leave.wait()

        logger = logging.getLogger("runbelt_sdk.proto.enums")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Slow())

        async def start():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            await p.start_message_stream()
            p.receive_data(FRAME)
            return p

        keep = asyncio.run(start())
        inside.wait()
        try:
            # The child's own exit waits for the threads inside the module,
            # at most 5 s: none of them is in the child.
            fork_and_wait(lambda: 0, exit=sys.exit, limit=4)
        finally:
            leave.set()
    """,
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_forked_child_can_use_the_module(scenario):
    code = PRELUDE + textwrap.dedent(SCENARIOS[scenario])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
