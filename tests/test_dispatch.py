"""Callback slots and the dispatch of decoded messages."""

import logging
import sys
import threading
import time

import pytest

import runbelt_sdk as rb
from conftest import make_frame


class Recorder:
    """Registers all three callbacks and records their calls in order."""

    def __init__(self):
        self.calls = []
        rb.set_msg_resp_callback(lambda *a: self.calls.append(("msg", a)))
        rb.set_abnormal_event_callback(lambda *a: self.calls.append(("abnormal", a)))
        rb.set_gait_data_callback(lambda *a: self.calls.append(("gait", a)))


@pytest.fixture
def calls():
    rec = Recorder()
    yield rec.calls
    for setter in (rb.set_msg_resp_callback, rb.set_abnormal_event_callback, rb.set_gait_data_callback):
        setter(lambda *a: None)


def feed(payload: bytes) -> None:
    rb.MessageParser("dev", rb.MsgType.Treadmill).receive_data(make_frame(payload))


def gait(pb, **fields):
    m = pb.SensorApp()
    m.ga_result.SetInParent()
    for k, v in fields.items():
        setattr(m.ga_result, k, v)
    return m


def callback_errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "runbelt_sdk.python.callback"]


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "runbelt_sdk.encrypt.callback"]


def test_message_without_gait_result_makes_one_call(pb, calls):
    feed(pb.SensorApp(msg_id=3).SerializeToString())
    assert calls == [("msg", ("", '{"msgId":3}'))]


@pytest.mark.parametrize(
    "fields,expected",
    [
        ({"abnormal_gait": 2, "timestamp": 10, "sport_id": 4, "sport_runtime": 99},
         [("abnormal", (10, 99, 4, 2))]),
        ({"abnormal_gait": 1, "pattern": 1, "foot": 2, "gait_duration": 5, "step_load": 12.9,
          "timestamp": 1, "sport_id": 2, "sport_runtime": 3},
         [("abnormal", (1, 3, 2, 1)), ("gait", (1, 3, 2, 2, 1, 5, 12))]),
        ({"gait_duration": 7}, [("gait", (0, 0, 0, 0, 0, 7, 0))]),
        ({"pattern": 2, "step_load": -3.5}, [("gait", (0, 0, 0, 0, 2, 0, 0))]),
        ({"pattern": 2, "step_load": float("nan")}, [("gait", (0, 0, 0, 0, 2, 0, 0))]),
        ({"pattern": 2, "step_load": 5e9}, [("gait", (0, 0, 0, 0, 2, 0, 4294967295))]),
        ({"pattern": 1, "foot": 300}, [("gait", (0, 0, 0, 44, 1, 0, 0))]),
        ({"pattern": 1, "timestamp": 4294967295, "gait_duration": 4294967295},
         [("gait", (4294967295, 0, 0, 0, 1, 4294967295, 0))]),
        ({"abnormal_gait": -1, "pattern": 1}, [("gait", (0, 0, 0, 0, 1, 0, 0))]),
        ({"abnormal_gait": 258, "pattern": -5, "gait_duration": 1},
         [("abnormal", (0, 0, 0, 2)), ("gait", (0, 0, 0, 0, 251, 1, 0))]),
    ],
)
def test_gait_callbacks_by_content(pb, calls, records, fields, expected):
    feed(gait(pb, **fields).SerializeToString())
    assert calls[0][0] == "msg"
    assert calls[1:] == expected
    assert warnings(records) == []


@pytest.mark.parametrize("fields", [{}, {"abnormal_gait": -3, "timestamp": 8}])
def test_gait_result_without_a_due_call_is_reported_invalid(pb, calls, records, fields):
    feed(gait(pb, **fields).SerializeToString())
    assert [c[0] for c in calls] == ["msg"]
    expected = '{"timestamp":8,"abnormalGait":-3}' if fields else "{}"
    assert [r.levelno for r in records.records if r.name == "runbelt_sdk.encrypt.callback"] == [30]
    # An abnormal_gait without a row cannot be rendered: the warning's JSON is then empty.
    assert warnings(records) == ["invalid gait result: " + ("" if fields else expected)]


def test_failing_callbacks_are_logged_or_silent_and_never_stop_dispatch(pb, records):
    order = []

    def bad_msg(*a):
        order.append("msg")
        raise RuntimeError("silent")

    def bad_abnormal(*a):
        order.append("abnormal")
        raise ValueError("x")

    rb.set_msg_resp_callback(bad_msg)
    rb.set_abnormal_event_callback(bad_abnormal)
    rb.set_gait_data_callback(None)
    try:
        feed(gait(pb, abnormal_gait=1, pattern=1).SerializeToString())
        feed(pb.SensorApp(msg_id=1).SerializeToString())
    finally:
        for setter in (rb.set_msg_resp_callback, rb.set_abnormal_event_callback, rb.set_gait_data_callback):
            setter(lambda *a: None)
    assert order == ["msg", "abnormal", "msg"]
    assert callback_errors(records) == [
        "Error calling callback: ValueError: x",
        "Error calling callback: TypeError: 'NoneType' object is not callable",
    ]
    assert all(r.levelno == logging.ERROR for r in records.records if r.name == "runbelt_sdk.python.callback")


def test_decode_failure_is_logged_and_calls_nothing(calls, records):
    feed(b"\x08")  # a varint cut short
    assert calls == []
    decoding = [r for r in records.records if r.name == "runbelt_sdk.proto.enums"]
    assert len(decoding) == 1 and decoding[0].levelno == logging.ERROR
    assert decoding[0].getMessage().startswith(
        "Decoding error for type runbelt_sdk::generated::treadmill_proto::SensorApp: ")
    assert "invalid varint" in decoding[0].getMessage()


def test_payload_that_fails_authentication_calls_nothing(calls, records):
    frame = bytearray(make_frame(b"\x08\x01"))
    frame[12] ^= 1
    import binascii, struct

    frame[-2:] = struct.pack("<H", binascii.crc_hqx(bytes(frame[:-2]), 0))
    rb.MessageParser("dev", rb.MsgType.Treadmill).receive_data(bytes(frame))
    assert calls == []
    assert not [r for r in records.records if r.name != "runbelt_sdk.proto.msg_parser"]


def test_registering_again_releases_the_previous_object():
    class Callback:
        def __call__(self, *a):
            pass

    first, second = Callback(), Callback()
    before = sys.getrefcount(first)
    rb.set_gait_data_callback(first)
    assert sys.getrefcount(first) == before + 1
    rb.set_gait_data_callback(second)
    assert sys.getrefcount(first) == before
    rb.set_gait_data_callback(lambda *a: None)


def test_callback_may_replace_its_own_slot(pb):
    seen = []

    def first(device, text):
        seen.append("first")
        rb.set_msg_resp_callback(lambda d, t: seen.append("second"))

    rb.set_msg_resp_callback(first)
    feed(pb.SensorApp(msg_id=1).SerializeToString())
    feed(pb.SensorApp(msg_id=1).SerializeToString())
    rb.set_msg_resp_callback(lambda *a: None)
    assert seen == ["first", "second"]


def test_reentrant_did_receive_data_is_deferred_not_lost(pb):
    seen = []
    inner = make_frame(pb.SensorApp(msg_id=2).SerializeToString())

    def callback(device, text):
        seen.append(text)
        if text == '{"msgId":1}':
            rb.did_receive_data(inner)
            seen.append("returned")

    rb.set_msg_resp_callback(callback)
    try:
        rb.did_receive_data(make_frame(pb.SensorApp(msg_id=1).SerializeToString()))
    finally:
        rb.set_msg_resp_callback(lambda *a: None)
    assert seen == ['{"msgId":1}', "returned", '{"msgId":2}']


def test_reentrant_message_parser_call_is_refused(pb):
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    errors = []

    def callback(device, text):
        try:
            p.receive_data(b"\x00")
        except RuntimeError as e:
            errors.append(str(e))

    rb.set_msg_resp_callback(callback)
    try:
        p.receive_data(make_frame(pb.SensorApp(msg_id=1).SerializeToString()) * 2)
    finally:
        rb.set_msg_resp_callback(lambda *a: None)
    assert errors == ["Already borrowed", "Already borrowed"]


def test_threads_that_release_the_gil_in_callbacks_take_turns_without_deadlock(pb):
    frame = make_frame(pb.SensorApp(msg_id=1).SerializeToString())
    count = 0
    inside = 0
    overlaps = 0
    lock = threading.Lock()

    def callback(device, text):
        nonlocal count, inside, overlaps
        with lock:
            inside += 1
            overlaps += inside > 1
        time.sleep(0.001)  # gives the interpreter lock away mid-dispatch
        rb.set_msg_resp_callback(callback)  # and re-registers meanwhile
        with lock:
            inside -= 1
            count += 1

    rb.set_msg_resp_callback(callback)

    def worker():
        for _ in range(25):
            rb.did_receive_data(frame)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    rb.set_msg_resp_callback(lambda *a: None)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert count == 100
    assert overlaps == 0, "two threads inside the module-level parser at once"


def test_a_thread_feeding_in_a_loop_does_not_starve_another(pb):
    # The looping thread's callback lets the interpreter lock go inside every
    # call, so the other thread always finds the parser taken when it gets
    # the lock; it must still get its turns.
    frame = make_frame(pb.SensorApp(msg_id=1).SerializeToString())
    stop = threading.Event()

    def callback(device, text):
        if threading.current_thread() is looper:
            time.sleep(0.0002)

    def loop():
        while not stop.is_set():
            rb.did_receive_data(frame)

    rb.set_msg_resp_callback(callback)
    looper = threading.Thread(target=loop)
    looper.start()
    other = threading.Thread(target=lambda: [rb.did_receive_data(frame) for _ in range(20)])
    try:
        time.sleep(0.05)
        other.start()
        other.join(timeout=30)
        starved = other.is_alive()
    finally:
        stop.set()
        looper.join(timeout=30)
        other.join(timeout=30)
        rb.set_msg_resp_callback(lambda *a: None)
    assert not starved, "a thread calling in a loop kept the module-level parser to itself"


class RaisingHandler(logging.Handler):
    def __init__(self, exc):
        super().__init__(logging.DEBUG)
        self.exc = exc
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
@pytest.mark.parametrize("entry", ["did_receive_data", "receive_data"])
@pytest.mark.parametrize("where", ["msg", "gait", "abnormal", "log handler"])
def test_interrupt_in_python_code_the_module_calls_is_raised_when_the_call_returns(pb, exc, entry, where):
    # The chunk holds two messages: the second is still dispatched (the
    # module's own path is not cut short), then the call raises.
    seen = []

    def callback(*args):
        seen.append(args)
        raise exc

    handler = RaisingHandler(exc)
    logger = logging.getLogger("runbelt_sdk")
    if where == "log handler":
        payload = b"\x08"  # a varint cut short: logged as a decoding error on this thread
        logger.addHandler(handler)
        old_level, logger.level = logger.level, logging.DEBUG
    else:
        rb.set_msg_resp_callback(callback if where == "msg" else lambda *a: None)
        rb.set_gait_data_callback(callback if where == "gait" else None)
        rb.set_abnormal_event_callback(callback if where == "abnormal" else None)
        payload = gait(pb, abnormal_gait=1, pattern=1).SerializeToString()
    call = rb.did_receive_data if entry == "did_receive_data" else rb.MessageParser("dev", rb.MsgType.Treadmill).receive_data
    try:
        with pytest.raises(type(exc)) as raised:
            call(make_frame(payload) * 2)
    finally:
        logger.removeHandler(handler)
        if where == "log handler":
            logger.level = old_level
        for setter in (rb.set_msg_resp_callback, rb.set_abnormal_event_callback, rb.set_gait_data_callback):
            setter(lambda *a: None)
    assert raised.value is exc
    assert raised.traceback[-1].name in ("callback", "emit"), "the traceback leads to where it was raised"
    if where == "log handler":
        seen = [m for m in handler.messages if m.startswith("Decoding error")]
    assert len(seen) == 2
    # Nothing is left over for the next call.
    rb.did_receive_data(make_frame(pb.SensorApp(msg_id=1).SerializeToString()))


def test_ordinary_failures_of_callbacks_and_handlers_stay_out_of_the_call(pb):
    handler = RaisingHandler(ValueError("handler"))
    logger = logging.getLogger("runbelt_sdk")
    logger.addHandler(handler)

    def callback(*args):
        raise LookupError("callback")

    rb.set_msg_resp_callback(callback)
    try:
        rb.did_receive_data(make_frame(b"\x08") + make_frame(pb.SensorApp(msg_id=1).SerializeToString()))
    finally:
        logger.removeHandler(handler)
        rb.set_msg_resp_callback(lambda *a: None)
    assert any(m.startswith("Decoding error") for m in handler.messages)


def test_interrupt_while_converting_a_data_item_is_not_turned_into_a_type_error():
    class Byte:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        rb.did_receive_data([1, Byte()])


def test_a_second_thread_feeding_a_busy_parser_is_refused_not_queued(pb):
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    inside, leave = threading.Event(), threading.Event()

    def callback(device, text):
        inside.set()
        leave.wait(10)  # lets the interpreter lock go while the parser is busy

    rb.set_msg_resp_callback(callback)
    t = threading.Thread(target=p.receive_data, args=(make_frame(pb.SensorApp(msg_id=1).SerializeToString()),))
    t.start()
    try:
        assert inside.wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            p.receive_data(b"\x00")
    finally:
        leave.set()
        t.join(10)
        rb.set_msg_resp_callback(lambda *a: None)
