"""`runbelt monitor --jsonl` under a burst: every message written, in bounded memory?

    python bench/monitor_burst.py               # 50 MB of the shipped session, sent at once
    python bench/monitor_burst.py --mb 5

A TCP server sends the shipped session, repeated to the size, in one go to
the monitor and closes; the monitor (`--jsonl --retries 0`, its own process)
writes its lines into a pipe that this script counts. Reported: the
messages the bytes hold (bare `did_receive_data`), the lines written, any
gap lines, the time, and the monitor's peak resident set (wait4).
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

from replay import repeated


def payload(megabytes: float) -> bytes:
    size = int(megabytes * 1_000_000)
    parts: list[bytes] = []
    total = 0
    for _, value in repeated():
        parts.append(value)
        total += len(value)
        if total >= size:
            break
    return b"".join(parts)


def messages_in(data: bytes) -> int:
    import logging

    import runbelt_sdk

    count = [0]

    def seen(_device: str, _text: str) -> None:
        count[0] += 1

    logging.getLogger("runbelt_sdk").setLevel(logging.CRITICAL + 1)
    runbelt_sdk.set_msg_resp_callback(seen)
    runbelt_sdk.did_receive_data(data)
    runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)
    return count[0]


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=float, default=50.0, help="burst size in MB (default 50)")
    args = ap.parse_args(argv)
    server = socket.create_server(("127.0.0.1", 0))
    cmd = [sys.executable, "-m", "runbelt", "monitor", "--tcp", f"127.0.0.1:{server.getsockname()[1]}", "--jsonl",
           "--retries", "0"]
    # Started before the burst is built: a child forked from a process that
    # holds it would count its pages in its own peak resident set.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data = payload(args.mb)
    expected = messages_in(data)

    def serve() -> None:
        conn, _ = server.accept()
        with conn:
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(600)
            while conn.recv(65536):
                pass
        server.close()

    started = time.perf_counter()
    threading.Thread(target=serve, daemon=True).start()
    assert proc.stdout is not None
    lines = gaps = missed = 0
    for raw in proc.stdout:
        lines += 1
        if b'"lagged":' in raw:
            gaps += 1
            missed += json.loads(raw)["lagged"]
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - started
    written = lines - gaps
    print(f"burst {len(data) / 1e6:.1f} MB holding {expected} messages (and their firmware-update records): "
          f"{written} lines written, {gaps} gap lines ({missed} events dropped), {elapsed:.1f} s, "
          f"peak RSS {usage.ru_maxrss / 1024:.0f} MB, exit {os.waitstatus_to_exitcode(status)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
