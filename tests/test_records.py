"""MessageParser.feed: one ordered list of what each chunk completed.

Every record is checked against the channels it must agree with: the message
callback's texts, the log records of the module's loggers and the items of a
stream of the same parser, all taken in the same run.
"""

from __future__ import annotations

import asyncio
import gc
import logging
import re
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import runbelt_sdk as rb
from conftest import dfu_payload, frame_v2, make_frame

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# The stable problem words and the log text each one stands for: the first
# line of the record's text.
WORDS = [
    ("foreign_bytes", r"Found header at index: \d+, unexpected_data: "),
    ("no_header", r"Proto header is mismatch, drop the message, buffer: "),
    ("checksum", r"CRC(16|32) verification failed, expected: "),
    ("overflow", r"Buffer is out of space\. "),
    ("empty_chunk", r"Data should not be empty$"),
    ("decrypt", r"Failed to parse message, error: DecryptError\("),
    ("decode", r"Decoding error for type runbelt_sdk::generated::treadmill_proto::SensorApp: "),
    ("dfu_record", r"Failed to parse message, error: ContentError\("),
    ("unsupported", r"Failed to parse message, error: (UnknownProtoType|UnsupportedHeaderVersion)\("),
    ("invalid_gait", r"invalid gait result: "),
    ("callback", r"Error calling callback: "),
]
# The second log record of a problem the log tells in two.
SECOND_LINE = {
    "no_header": r"header_prefix: \[4b, 56, 52, 58, 02, 13\]$",
    "checksum": r"CRC verification failed$",
    "decode": r"Failed to parse message, error: DecodingError\(",
}


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, timeout=30))


class Seen:
    """What the callbacks and the module's loggers receive, in one arrival order."""

    def __init__(self) -> None:
        self.events: list[tuple[str, str]] = []

    def message(self, _device: str, text: str) -> None:
        self.events.append(("message", text))

    def abnormal(self, *args: int) -> None:
        raise ValueError(f"abnormal {args[3]}")


class Logged(logging.Handler):
    def __init__(self, seen: Seen) -> None:
        super().__init__(logging.WARNING)
        self.seen = seen

    def emit(self, record: logging.LogRecord) -> None:
        self.seen.events.append(("log", record.getMessage()))


@pytest.fixture
def seen():
    s = Seen()
    handler = Logged(s)
    logger = logging.getLogger("runbelt_sdk")
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)
    rb.set_msg_resp_callback(s.message)
    rb.set_abnormal_event_callback(s.abnormal)
    rb.set_gait_data_callback(lambda *_: None)
    yield s
    logger.removeHandler(handler)
    logger.setLevel(old_level)
    for set_callback in (rb.set_msg_resp_callback, rb.set_abnormal_event_callback):
        set_callback(lambda *_: None)


def sensor(pb, msg_id, **fields):
    return make_frame(pb.SensorApp(msg_id=msg_id, **fields).SerializeToString())


def damaged_capture(pb):
    """Chunks with good messages, stray bytes, a chunk without any header, a
    damaged frame, payloads that do not open or do not decode, firmware-update
    records good and malformed, gait results that call back or report nothing,
    and a message that decodes but cannot be rendered; and the record kinds
    (problem words for problems) that feeding them chunk by chunk yields."""
    damaged = bytearray(sensor(pb, 3))
    damaged[14] ^= 0x40
    gait = pb.GaitAnalysisResult(msg_id=7, timestamp=70, abnormal_gait=2)
    chunks = [
        sensor(pb, 1),
        b"junk" + sensor(pb, 2),
        b"no frame header in here",
        bytes(damaged) + sensor(pb, 4),
        frame_v2(b"\x00" * 40),
        make_frame(b"\xff\xff\xff"),
        frame_v2(dfu_payload(0x24, b"\x01\x02"), dst=0x10),
        frame_v2(b"DG\x24", dst=0x10),
        sensor(pb, 7, ga_result=gait),
        sensor(pb, 8, ga_result=pb.GaitAnalysisResult(msg_id=8)),
        sensor(pb, 9, device_evt=99),
        b"",
        sensor(pb, 10),
    ]
    kinds = [
        "message", "foreign_bytes", "message", "no_header", "checksum", "message", "decrypt", "decode",
        "firmware", "dfu_record", "message", "callback", "message", "invalid_gait", "unrenderable",
        "empty_chunk", "message",
    ]
    return chunks, kinds


def shipped_capture():
    from runbelt import captures

    with captures.open_capture(EXAMPLES / "data" / "session.btsnoop") as capture:
        return [note.data for note in capture]


def feed_all(parser, chunks):
    return [record for chunk in chunks for record in parser.feed(chunk)]


def stream_items(stream, n):
    """The next `n` outcomes of a stream (bytes or the error raised), then
    checks that nothing more is waiting."""

    async def main():
        out = []
        for _ in range(n):
            try:
                out.append(await stream.__anext__())
            except RuntimeError as e:
                out.append(e)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.2)
        return out

    return run(main())


def kind_of(record):
    return record.problem if record.kind == "problem" else record.kind


def check_against_peers(records, seen, stream):
    """The records are what the callback, the logs and the stream saw, in order."""
    # Callback texts and log texts, in arrival order: each problem record
    # carries the log texts of its problem, one per line.
    expected_events = []
    for r in records:
        if r.kind == "message":
            expected_events.append(("message", r.text))
        elif r.kind == "unrenderable":
            expected_events.append(("message", ""))
        elif r.kind == "problem":
            expected_events += [("log", line) for line in r.text.split("\n")]
    assert seen.events == expected_events

    # The stream has one item per message or firmware record, in the same order.
    outcomes = [r for r in records if r.kind != "problem"]
    items = stream_items(stream, len(outcomes))
    for r, item in zip(outcomes, items):
        if r.kind == "firmware":
            assert item == r.text.encode()
        elif r.kind == "unrenderable":
            assert isinstance(item, RuntimeError) and str(item) == r.text
        else:
            assert isinstance(item, bytes) and b'"DfuFrame"' not in item

    for r in records:
        assert isinstance(r, rb.Record) and r.kind in ("message", "unrenderable", "firmware", "problem")
        if r.kind != "problem":
            assert (r.problem, r.data) == (None, None)
            continue
        first, *more = r.text.split("\n")
        assert re.match(dict(WORDS)[r.problem], first), r
        assert [bool(re.match(SECOND_LINE[r.problem], m)) for m in more] == [True] * len(more)
        assert len(more) == (1 if r.problem in SECOND_LINE else 0), r


def test_damaged_capture_records_agree_with_callbacks_logs_and_stream(pb, seen):
    chunks, kinds = damaged_capture(pb)
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    stream = p.subscribe()
    records = feed_all(p, chunks)
    assert [kind_of(r) for r in records] == kinds
    check_against_peers(records, seen, stream)

    by_word = {r.problem: r for r in records if r.kind == "problem"}
    assert by_word["foreign_bytes"].data == b"junk"
    assert by_word["no_header"].data == b"no frame header in here"
    # The damaged frame, as the log quotes it.
    assert len(by_word["checksum"].data) == len(sensor(pb, 3)) and chunks[3].startswith(by_word["checksum"].data)
    assert [by_word[w].data for w in ("decrypt", "decode", "dfu_record", "callback", "empty_chunk")] == [None] * 5
    assert by_word["callback"].text == "Error calling callback: ValueError: abnormal 2"
    assert [r.text for r in records if r.kind == "unrenderable"] == [
        "internal error: message cannot be rendered as JSON: Invalid variant 99"]


def test_shipped_capture_records_agree_with_callbacks_logs_and_stream(seen):
    rb.set_abnormal_event_callback(lambda *_: None)
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    stream = p.subscribe()
    records = feed_all(p, shipped_capture())
    assert {kind_of(r) for r in records} == {"message", "firmware", "foreign_bytes", "checksum"}
    check_against_peers(records, seen, stream)


@pytest.mark.parametrize(
    "family,frame,word",
    [
        (rb.MsgType.Ivo, frame_v2(b"\x01\x02", project_id=0x0C), "unsupported"),
        (rb.MsgType.Kavrin, b"KVRX\x00\x00\x00\x08" + b"\x00" * 4, "checksum"),
    ],
)
def test_other_families_report_their_problems(seen, family, frame, word):
    records = rb.MessageParser("dev", family).feed(frame)
    assert [kind_of(r) for r in records] == [word]
    assert seen.events == [("log", line) for line in records[0].text.split("\n")]


def test_records_do_not_depend_on_logging(pb, seen):
    """The texts are made for the records even when no log handler wants them."""
    chunks, _ = damaged_capture(pb)
    with_logs = feed_all(rb.MessageParser("dev", rb.MsgType.Treadmill), chunks)
    logger = logging.getLogger("runbelt_sdk")
    logger.setLevel(logging.CRITICAL + 1)
    seen.events.clear()
    without_logs = feed_all(rb.MessageParser("dev", rb.MsgType.Treadmill), chunks)
    assert not [e for e in seen.events if e[0] == "log"]
    assert without_logs == with_logs


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(cuts=st.sets(st.integers(min_value=1, max_value=700), max_size=40))
def test_any_chunking_gives_the_same_records(pb, seen, cuts):
    """Only which bytes count as foreign or header-less depends on where the
    chunks end: a stretch of stray bytes may be dropped in pieces, or after a
    damaged frame without a record of its own. Everything else is the same."""
    chunks, _ = damaged_capture(pb)
    data = b"".join(chunks)
    whole = rb.MessageParser("dev", rb.MsgType.Treadmill).feed(data)
    bounds = [0, *sorted(c for c in cuts if c < len(data)), len(data)]
    pieces = [data[a:b] for a, b in zip(bounds, bounds[1:])]
    chunked = feed_all(rb.MessageParser("dev", rb.MsgType.Treadmill), pieces)

    def steady(records):
        return [r for r in records if r.problem not in ("foreign_bytes", "no_header")]

    assert steady(chunked) == steady(whole)


def test_feed_inside_a_callback(pb, seen):
    """A callback may feed another parser (its records are its own call's) but
    not the parser that is calling it."""
    outer = rb.MessageParser("outer", rb.MsgType.Treadmill)
    inner = rb.MessageParser("inner", rb.MsgType.Treadmill)
    inside = []

    def message(_device, text):
        if text != '{"msgId":1}':
            return
        inside.append(inner.feed(b"x" + sensor(pb, 50)))
        try:
            outer.feed(sensor(pb, 60))
        except RuntimeError as e:
            inside.append(str(e))
        rb.did_receive_data(b"y" + sensor(pb, 70))

    rb.set_msg_resp_callback(message)
    records = outer.feed(sensor(pb, 1))
    assert [(r.kind, r.text) for r in records] == [("message", '{"msgId":1}')]
    assert [(kind_of(r), r.text) for r in inside[0]] == [
        ("foreign_bytes", "Found header at index: 1, unexpected_data: [120]"), ("message", '{"msgId":50}')]
    assert inside[1] == "Already borrowed"


@pytest.mark.parametrize(
    "args,kwargs",
    [((), {}), ((None,), {}), (("text",), {}), ((3,), {}), ((b"", b""), {}), ((), {"chunk": b""}),
     (([1, 2],), {}), (([256],), {}), ((memoryview(b"ab")[::2],), {})],
)
def test_feed_takes_and_refuses_what_receive_data_does(args, kwargs):
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    outcomes = []
    for method in (p.receive_data, p.feed):
        try:
            method(*args, **kwargs)
            outcomes.append("taken")
        except Exception as e:  # noqa: BLE001 - the two must fail alike, whatever the failure
            outcomes.append((type(e), str(e).replace("receive_data", "feed")))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("wrap", [bytes, bytearray, lambda b: memoryview(b"..." + b)[3:]])
def test_feed_takes_any_bytes_like_chunk(wrap):
    records = rb.MessageParser("dev", rb.MsgType.Treadmill).feed(wrap(b"junk" * 4))
    assert [(r.problem, r.data) for r in records] == [("no_header", b"junk" * 4)]


def test_records_are_immutable_and_typed():
    (record,) = rb.MessageParser("dev", rb.MsgType.Treadmill).feed(b"")
    assert (record.kind, record.text, record.problem, record.data) == (
        "problem", "Data should not be empty", "empty_chunk", None)
    with pytest.raises(AttributeError):
        record.kind = "message"
    assert type(record).__module__ == "runbelt_sdk" and type(record).__name__ == "Record"


def test_lagging_stream_raises_stream_lagged(pb):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        p.receive_data(b"".join(sensor(pb, i) for i in range(1, 16384 + 4)))
        with pytest.raises(rb.StreamLagged) as info:
            await stream.__anext__()
        return info.value

    error = run(main())
    assert isinstance(error, RuntimeError) and not isinstance(error, rb.StreamEnded)
    assert (error.missed, str(error), error.args) == (3, "Lagged(3)", ("Lagged(3)",))


def test_stream_of_a_parser_gone_raises_stream_ended():
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        del p
        gc.collect()
        with pytest.raises(rb.StreamEnded) as info:
            await stream.__anext__()
        return info.value

    error = run(main())
    assert isinstance(error, RuntimeError) and not isinstance(error, rb.StreamLagged)
    assert str(error) == "Stream ended unexpectedly"
