"""Whole messages from the module's callback, placed by the parser's stream: what
`runbelt monitor --jsonl` writes when its reader fell behind and the stream
skipped items (a replay reads after every chunk and does not fall that far behind).
"""

from __future__ import annotations

import io
import json

from test_device import FAST, MemoryLink, _ready, message_frame, run

from runbelt.cli.monitor import _Lines
from runbelt.device import Device, Disconnected, GaitResult, Lagged, Message
from runbelt.session import DfuRecord, wire


def frame(i: int) -> bytes:
    if i % 3 == 0:
        return message_frame(i, ga_result={"msg_id": i, "foot": "LEFT_FOOT", "pattern": "WALK", "gait_duration": 700})
    return message_frame(i, tm_data={"st": "ST_RUN", "target_speed": 1 + i % 100})


def test_after_a_lag_each_line_is_the_whole_message_of_its_item():
    total = 16384 + 100

    async def main():
        out = io.StringIO()
        lines = _Lines(out)
        lines.pairing.install()
        try:
            link = MemoryLink()
            device = await Device(lambda: _ready(link), backoff=FAST, on_chunk=lines.on_chunk).open()
            # More messages in one chunk than the stream holds, then a firmware-update
            # record and a message of their own chunks.
            link.incoming.put_nowait(b"".join(frame(i) for i in range(1, total + 1)))
            link.incoming.put_nowait(wire.device_frame(DfuRecord(0, 0x24, b"\x01\x02")))
            link.incoming.put_nowait(frame(total + 1))
            link.incoming.put_nowait(None)
            events = []
            async for event in device:
                events.append(event)
                lines.write(event)
                if isinstance(event, Disconnected):
                    break
            await device.close()
            lines.close()
        finally:
            lines.pairing.uninstall()
        return events, [json.loads(line) for line in out.getvalue().splitlines()]

    events, written = run(main(), 120)
    lost = sum(e.missed for e in events if isinstance(e, Lagged))
    assert lost > 0
    messages = [o["SensorApp"] for o in written if "SensorApp" in o]
    # The items the stream kept, each written as the whole message it came from.
    kept = [e.body["msgId"] for e in events if isinstance(e, Message | GaitResult)]
    assert len(kept) == total + 1 - lost and kept[-1] == total + 1
    assert [m["msgId"] for m in messages] == kept
    for m in messages:
        if m["msgId"] % 3 == 0:
            assert m["gaResult"] == {"msgId": m["msgId"], "foot": "LEFT_FOOT", "pattern": "WALK", "gaitDuration": 700}
        else:
            assert m["tmData"] == {"st": "ST_RUN", "targetSpeed": 1 + m["msgId"] % 100}
    assert {o["n"] for o in written[:-2]} == {1}
    # The record came between the chunks of the messages around it.
    assert [(o["n"], o.get("n_from"), "DfuFrame" in o) for o in written[-2:]] == [(3, 1, True), (3, None, False)]
