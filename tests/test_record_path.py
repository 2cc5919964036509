"""One record path: a device's buffer when the application falls behind, the one
JSON-lines writer, and `runbelt monitor --jsonl` under a burst."""

from __future__ import annotations

import io
import json
import socket
import subprocess
import sys
import threading

import pytest

from test_device import FAST, MemoryLink, _ready, message_frame, run

from runbelt.device import (
    Device,
    GaitResult,
    Lagged,
    Message,
    Problem,
    Received,
    member_text,
)
from runbelt.records import LineWriter
from runbelt.session import DfuRecord, wire


def frame(i: int) -> bytes:
    if i % 3 == 0:
        return message_frame(i, ga_result={"msg_id": i, "foot": "LEFT_FOOT", "pattern": "WALK", "gait_duration": 700})
    return message_frame(i, tm_data={"st": "ST_RUN", "target_speed": 1 + i % 100})


def frames(ids) -> bytes:
    return b"".join(frame(i) for i in ids)


def shape(events):
    """Each event as its message id, or its kind with its count where it has one."""
    out = []
    for e in events:
        if isinstance(e, Message | GaitResult):
            out.append(json.loads(e.text if isinstance(e, Message) else e.message)["msgId"])
        elif isinstance(e, Lagged):
            out.append(("Lagged", e.missed))
        else:
            out.append(type(e).__name__)
    return out


async def settle(device: Device, chunks: int) -> None:
    import asyncio

    while device.counters.chunks < chunks:
        await asyncio.sleep(0.005)


@pytest.mark.parametrize("buffer,expected", [
    # The first connection's messages are dropped; the link's news stays, in its place.
    (100, [("Lagged", 50), "Disconnected", "Reconnected", *range(101, 201)]),
    # Dropping runs on past the reconnect: a gap on each side of it.
    (60, [("Lagged", 50), "Disconnected", "Reconnected", ("Lagged", 40), *range(141, 201)]),
    (1000, [*range(1, 51), "Disconnected", "Reconnected", *range(101, 201)]),
], ids=["gap-before-reconnect", "gap-on-both-sides", "no-gap"])
def test_a_reader_that_falls_behind_gets_gaps_where_they_were_and_every_link_event(buffer, expected):
    async def main():
        links = [MemoryLink("a"), MemoryLink("b")]
        opened = iter(links)
        device = await Device(lambda: _ready(next(opened)), backoff=FAST, buffer=buffer).open()
        links[0].incoming.put_nowait(frames(range(1, 51)))
        links[0].incoming.put_nowait(None)
        links[1].incoming.put_nowait(frames(range(101, 201)))
        await settle(device, 2)
        await device.close()
        return [e async for e in device], device.counters

    events, counters = run(main())
    assert shape(events) == expected
    missed = sum(e.missed for e in events if isinstance(e, Lagged))
    assert counters.lagged == missed and counters.messages == 150 - missed


def test_the_writer_marks_a_gap_as_a_line_and_places_firmware_records_between_messages():
    async def main():
        out = io.StringIO()
        link = MemoryLink()
        device = await Device(lambda: _ready(link), backoff=FAST, buffer=1000).open()
        writer = LineWriter(out, lambda received: (None, None))
        link.incoming.put_nowait(frames(range(1, 1501)))  # more than the buffer holds, in one chunk
        link.incoming.put_nowait(wire.device_frame(DfuRecord(0, 0x24, b"\x01\x02")))
        link.incoming.put_nowait(frame(1501))
        await settle(device, 3)
        await device.close()
        async for event in device:
            writer.write(event)
        writer.close(Received(3))
        return [json.loads(line) for line in out.getvalue().splitlines()]

    written = run(main(), 120)
    # The buffer holds the last 1000 events: the record, the last message and 998 of the first chunk.
    assert written[0] == {"n": 1, "lagged": 502}
    ids = [o["SensorApp"]["msgId"] for o in written if "SensorApp" in o]
    # Every message not in the gap, once, in order, each whole (gait ones too).
    assert ids == list(range(503, 1502))
    assert all("gaResult" in o["SensorApp"] for o in written if "SensorApp" in o and o["SensorApp"]["msgId"] % 3 == 0)
    assert [(o["n"], o.get("n_from"), next(k for k in o if k in ("SensorApp", "DfuFrame"))) for o in written[-2:]] == [
        (3, 1, "DfuFrame"), (3, None, "SensorApp")]


def test_problems_come_as_values_with_the_bytes_they_name():
    async def main():
        link = MemoryLink()
        device = await Device(lambda: _ready(link), backoff=FAST, problems=True).open()
        link.incoming.put_nowait(b"junk" + message_frame(1))
        link.incoming.put_nowait(BAD)
        await settle(device, 2)
        await device.close()
        return [e async for e in device], device.counters

    BAD = wire.flip_bit(message_frame(2), 8 * 20 + 2)
    events, counters = run(main())
    assert [(type(e).__name__, getattr(e, "kind", None), getattr(e, "data", None)) for e in events] == [
        ("Problem", "foreign_bytes", b"junk"), ("Message", None, None), ("Problem", "checksum", BAD)]
    assert [e.received.n for e in events] == [1, 1, 2]
    problem = events[2]
    assert isinstance(problem, Problem) and problem.text.startswith("CRC")
    assert counters.problems == {"foreign_bytes": 1, "checksum": 1} and counters.foreign_bytes == 4


@pytest.mark.parametrize("text,key,member", [
    ('{"msgId":3,"gaResult":{"foot":"LEFT_FOOT"}}', "gaResult", '{"foot":"LEFT_FOOT"}'),
    ('{"gaResult":{"a":[1,{"b":2}],"c":3},"x":1}', "gaResult", '{"a":[1,{"b":2}],"c":3}'),
    # Braces and escaped quotes inside strings do not end the member.
    ('{"gaResult":{"s":"}{\\"}"},"d":{}}', "gaResult", '{"s":"}{\\"}"}'),
])
def test_a_members_text_is_cut_out_as_written(text, key, member):
    assert member_text(text, key) == member
    assert json.loads(member) == json.loads(text)[key]


# --------------------------------------------------------------------------
# The monitor under a burst


def burst_server(payload: bytes):
    """A TCP server that sends `payload` at once to its first client, then waits for it to go."""
    server = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = server.accept()
        with conn:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(60)
            while conn.recv(65536):
                pass
        server.close()

    threading.Thread(target=serve, daemon=True).start()
    return server.getsockname()[1]


def test_monitor_jsonl_writes_every_message_of_a_burst():
    total = 40_000  # several times what a device buffers
    port = burst_server(frames(range(1, total + 1)))
    result = subprocess.run([sys.executable, "-m", "runbelt", "monitor", "--tcp", f"127.0.0.1:{port}", "--jsonl",
                             "--retries", "0"], capture_output=True, text=True, timeout=300)
    written = [json.loads(line) for line in result.stdout.splitlines()]
    assert not [o for o in written if "lagged" in o], result.stderr
    assert [o["SensorApp"]["msgId"] for o in written] == list(range(1, total + 1))
    assert result.stderr.splitlines()[-2].endswith("closed by the other end")


@pytest.mark.parametrize("n,t,wall,n_from", [
    (3, None, None, None),
    (3, 0.277, 1_700_000_000.277, None),
    (49, 41.1004, None, 45),
    (5, 1e-7, 0.5, 5),  # n_from equal to n is not written
    (7, 123456.1234567, 253402300799.0, None),  # the last second a date can hold
])
def test_a_lines_stamp_text_is_what_its_members_would_write(n, t, wall, n_from):
    from runbelt import jsonl

    assert jsonl.stamp_text(n, t, wall, n_from=n_from) == jsonl.head(jsonl.stamp(n, t, wall, n_from=n_from))
