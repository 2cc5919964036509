"""Replays a recorded treadmill session through runbelt_sdk, twice.

The session ships with the repository (examples/data/session.btsnoop, written
by examples/make_capture.py): a phone's Bluetooth log of a short workout, with
the device's encrypted frames cut into BLE notifications. The demo hands those
notifications to the SDK exactly as an app's notification handler would:

1. through a `MessageParser`'s `feed` and the three callbacks, printing a
   line for each event as it is decoded;
2. through a `MessageParser` and its asyncio `MessageStream`, which also
   carries the firmware-update records that no callback sees.

Problems in the received bytes (stray bytes, a frame damaged on the way) do
not raise: the SDK logs them, and `feed` also returns each as a record with
a fixed word for what happened, which is what is counted here.

    python examples/demo.py [CAPTURE] [--speed 1]

Needs nothing but runbelt_sdk (and the runbelt package beside it in the same
wheel). Speeds and the gradient are printed in the
device's own units.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import time
from collections import Counter
from pathlib import Path
from typing import Any

from runbelt import captures, records

SHIPPED_CAPTURE = Path(__file__).resolve().parent / "data" / "session.btsnoop"

FEET = {1: "left foot", 2: "right foot"}
PATTERNS = {1: "walking", 2: "running"}
ABNORMAL = {1: "no load on the belt", 2: "holding the handrails", 3: "dragging one foot"}
BELT_STATES = {"ST_STOP": "stopped", "ST_RUN": "running", "ST_DECAY": "slowing down"}
DEVICE_EVENTS = {"HARDWARE_ERR": "hardware error", "CALIBRATE_IMU_OK": "IMU calibrated",
                 "CALIBRATE_IMU_FAIL": "IMU calibration failed"}
OTA_STATES = {"DOWNLOADING": "downloading", "DOWNLOAD_FINISHED": "download finished",
              "REBOOTING": "rebooting", "REBOOTED": "rebooted", "ABORT": "aborted"}


class Session:
    """Where the replay is, and what it has seen so far."""

    def __init__(self, capture: captures.Capture, chunks: list[captures.Chunk], quiet: bool) -> None:
        self.capture = capture
        # Read once, replayed twice: the demo's session is small.
        self.chunks = chunks
        self.quiet = quiet
        self.position = 0  # index of the chunk being handed over
        # Off while the stream pass repeats what the callbacks showed; the
        # callbacks are process-wide, so they run for every parser.
        self.first_pass = True
        self.content: Counter[str] = Counter()  # decoded messages by what they carry
        self.calls: Counter[str] = Counter()  # callback calls by callback

    def stamp(self) -> str:
        t = self.capture.relative(self.chunks[self.position].time)
        if t is None:
            return f"#{self.position + 1:>6}"
        return f"{t:7.3f}s"

    def say(self, what: str, text: str) -> None:
        if not self.quiet:
            print(f"  {self.stamp()}  {what:<9} {text}")

    # -- the three callbacks ---------------------------------------------

    def on_message(self, device: str, json_text: str) -> None:
        self.calls["msg_resp"] += 1
        if not self.first_pass:
            return
        if not json_text:
            self.content["unrenderable"] += 1
            self.say("message", "(the SDK could not render this message as JSON)")
            return
        message: dict[str, Any] = json.loads(json_text)
        if info := message.get("deviceInfo"):
            self.content["device info"] += 1
            self.say("device", f"serial {info.get('serialNumber', '?')}, "
                               f"firmware {info.get('firmwareRevision', '?')}")
        if event := message.get("deviceEvt"):
            self.content["device event"] += 1
            self.say("event", DEVICE_EVENTS.get(event, event))
        if belt := message.get("tmData"):
            self.content["belt"] += 1
            state = BELT_STATES.get(belt.get("st", ""), "state unknown")
            if belt.get("st") == "ST_STOP" and not belt.get("realSpeed"):
                self.say("belt", state)
            else:
                self.say("belt", f"{state}: speed {belt.get('realSpeed', 0)} "
                                 f"(target {belt.get('targetSpeed', 0)}), gradient {belt.get('gradient', 0)}")
        if ota := message.get("otaResp"):
            self.content["update status"] += 1
            offset = f", {ota['offset']} bytes" if "offset" in ota else ""
            self.say("update", OTA_STATES.get(ota.get("state", ""), "state unknown") + offset)
        # A gait result ("gaResult") is shown by the gait callbacks below.
        others = set(message) - {"msgId", "deviceInfo", "deviceEvt", "tmData", "otaResp", "gaResult"}
        for key in sorted(others):
            self.content[key] += 1
            self.say("data", f"{key} ({len(json.dumps(message[key]))} bytes of JSON)")

    def on_gait(self, timestamp: int, sport_runtime: int, sport_id: int, foot: int, pattern: int,
                gait_duration: int, step_load: int) -> None:
        self.calls["gait_data"] += 1
        if not self.first_pass:
            return
        self.content["step"] += 1
        self.say("step", f"{FEET.get(foot, 'foot ?')}, {PATTERNS.get(pattern, 'pattern ?')}, "
                         f"{gait_duration} ms, load {step_load}")

    def on_abnormal(self, timestamp: int, sport_runtime: int, sport_id: int, abnormal_gait: int) -> None:
        self.calls["abnormal_event"] += 1
        if not self.first_pass:
            return
        self.content["abnormal gait"] += 1
        self.say("ABNORMAL", f"{ABNORMAL.get(abnormal_gait, f'abnormal gait {abnormal_gait}')} "
                             f"(workout {sport_id}, {sport_runtime} s in)")

    def on_problem(self, kind: str, data: bytes | None) -> None:
        detail = records.label(kind)
        if kind == "foreign_bytes" and data is not None:
            detail = f"{len(data)} {detail}"
        if self.first_pass:
            self.say("problem", detail)


class Problems:
    """The problems the parser reported, by kind, and the foreign bytes among them."""

    def __init__(self) -> None:
        self.counts: Counter[str] = Counter()
        self.foreign_bytes = 0

    def add(self, records_of_a_chunk: list[Any], session: Session | None = None) -> None:
        for record in records_of_a_chunk:
            if record.kind != "problem":
                continue
            self.counts[record.problem] += 1
            if record.problem in ("foreign_bytes", "no_header") and record.data is not None:
                self.foreign_bytes += len(record.data)
            if session is not None:
                session.on_problem(record.problem, record.data)


def replay_with_callbacks(session: Session, speed: float, problems: Problems) -> None:
    import runbelt_sdk

    # The callbacks are process-wide: they run for this parser's messages too.
    parser = runbelt_sdk.MessageParser("demo-belt", runbelt_sdk.MsgType.Treadmill)
    runbelt_sdk.set_msg_resp_callback(session.on_message)
    runbelt_sdk.set_gait_data_callback(session.on_gait)
    runbelt_sdk.set_abnormal_event_callback(session.on_abnormal)
    previous = None
    for session.position, chunk in enumerate(session.chunks):
        if speed and chunk.time is not None and previous is not None:
            time.sleep(max(0.0, chunk.time - previous) / speed)
        previous = chunk.time
        problems.add(parser.feed(chunk.data), session)


async def replay_with_stream(session: Session, speed: float, problems: Problems) -> Counter[str]:
    """Feeds a MessageParser and reads its stream; returns the items by kind."""
    import runbelt_sdk

    parser = runbelt_sdk.MessageParser("demo-belt", runbelt_sdk.MsgType.Treadmill)
    stream = parser.subscribe()
    items: Counter[str] = Counter()

    async def produce() -> None:
        nonlocal parser
        previous = None
        for position, chunk in enumerate(session.chunks):
            if speed and chunk.time is not None and previous is not None:
                await asyncio.sleep(max(0.0, chunk.time - previous) / speed)
            previous = chunk.time
            session.position = position
            problems.add(parser.feed(chunk.data))
            await asyncio.sleep(0)  # let the reader keep up, as a live app would
        # Dropping the parser ends its stream once everything in it is read.
        del parser

    async def consume() -> None:
        while True:
            try:
                item = await anext(stream)
            except RuntimeError as e:
                if str(e) == "Stream ended unexpectedly":
                    return
                # "Lagged(n)": the reader fell n messages behind and lost them.
                items["lost"] += int(str(e).removeprefix("Lagged(").rstrip(")") or 0)
                continue
            ((kind, body),) = json.loads(item)["Treadmill"].items()
            items[kind] += 1
            if kind == "DfuFrame" and not session.quiet:
                # Items arrive a little after the call that published them,
                # so they are numbered, not timed.
                data = bytes(body["data"])
                print(f"  item {sum(items.values()):>3}  firmware  {body['cmd_type']}"
                      + (f" [{data.hex(' ')}]" if data else ""))

    await asyncio.gather(produce(), consume())
    return items


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="Replays a recorded treadmill session through runbelt_sdk.")
    ap.add_argument("capture", nargs="?", type=Path, default=SHIPPED_CAPTURE,
                    help="btsnoop log, hex dump or raw bytes (default: the shipped session)")
    ap.add_argument("--speed", type=float, default=0.0,
                    help="replay at this multiple of real time (default 0: as fast as possible)")
    ap.add_argument("-q", "--quiet", action="store_true", help="print the summary only")
    args = ap.parse_args(argv)

    import runbelt_sdk

    try:
        with captures.open_capture(args.capture) as capture:
            chunks = list(capture)
    except (OSError, captures.CaptureError) as e:
        print(f"demo: {args.capture}: {e}", file=sys.stderr)
        return 2
    if not chunks:
        print(f"demo: {args.capture}: no data found", file=sys.stderr)
        return 1
    session = Session(capture, chunks, args.quiet)
    total = capture.size
    handle = capture.handle if isinstance(capture, captures.BtsnoopCapture) else None
    source = f" on handle 0x{handle:04x}" if handle is not None else ""
    print(f"runbelt_sdk {runbelt_sdk.get_sdk_version()}: replaying {args.capture.name}, "
          f"{len(chunks)} {capture.unit}{source} ({total} bytes)")
    print("(times from the start of the capture; speeds and gradient in the device's units)")

    if not args.quiet:
        print("\n1. MessageParser.feed and the callbacks")
    errors = Problems()
    # Problems are shown and counted from the parser's records: the log would say them twice.
    with records.module_log_quiet():
        replay_with_callbacks(session, args.speed, errors)

        if not args.quiet:
            print("\n2. MessageParser and its asyncio stream (showing what the callbacks cannot)")
        session.first_pass = False
        before = Counter(session.calls)
        stream_errors = Problems()
        items = asyncio.run(replay_with_stream(session, args.speed, stream_errors))
        stream_calls = session.calls - before

    rejected = sum(errors.counts[k] for k in records.REJECTED)
    decoded = before["msg_resp"]
    dfu = items["DfuFrame"]
    print("\nSummary")
    span = f", {capture.span:.1f} s" if capture.span is not None else ""
    print(f"  capture     {len(chunks)} {capture.unit}{source}, {total} bytes{span}")
    print(f"  frames      {decoded + dfu + rejected}: {decoded} messages, {dfu} firmware-update records, "
          f"{rejected} rejected")
    print("  messages    " + _counts(session.content))
    print(f"  callbacks   msg_resp {before['msg_resp']}, gait_data {before['gait_data']}, "
          f"abnormal_event {before['abnormal_event']}")
    same = "the same messages as the callbacks" if (
        items["SensorApp"] + items["AnalysisResult"] == stream_calls["msg_resp"] == decoded) else "MISMATCH"
    print(f"  stream      {_counts(items)} ({same})")
    same_errors = errors.counts == stream_errors.counts
    print(f"  errors      {records.problem_summary(errors.counts, errors.foreign_bytes)}"
          + ("" if same_errors else " (the stream pass logged different errors)"))
    return 0


def _counts(counter: Counter[str]) -> str:
    return ", ".join(f"{k} {n}" for k, n in counter.most_common()) or "none"


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # Piped into head or less and closed early: not a failure.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)
