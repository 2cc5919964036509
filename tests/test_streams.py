"""MessageParser objects, message streams and the background runtime."""

import asyncio
import gc
import json
import logging
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import runbelt_sdk as rb
from conftest import dfu_payload, frame_v2, make_frame


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, timeout=30))


def sensor_frame(pb, msg_id):
    return make_frame(pb.SensorApp(msg_id=msg_id).SerializeToString())


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((5, rb.MsgType.Treadmill), {}, "argument 'device_id': 'int' object cannot be converted to 'PyString'"),
        (("dev-1", 19), {}, "argument 'msg_type': 'int' object cannot be converted to 'MsgType'"),
        (("dev-1",), {}, "MessageParser() missing 1 required positional argument: 'msg_type'"),
        ((), {"device_id": "d", "msg_type": rb.MsgType.Ivo, "x": 1}, "MessageParser() got an unexpected keyword argument 'x'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        rb.MessageParser(*args, **kwargs)
    assert str(info.value) == message


def test_class_surface():
    import inspect

    assert str(inspect.signature(rb.MessageParser)) == "(device_id, msg_type)"
    assert rb.MessageParser.receive_data.__text_signature__ == "($self, data)"
    assert rb.MessageParser.start_message_stream.__text_signature__ == "($self)"
    assert rb.MessageParser.subscribe.__text_signature__ == "($self)"
    assert rb.MessageParser.__module__ == rb.MessageStream.__module__ == "runbelt_sdk"
    assert rb.MessageParser(device_id="dev-1", msg_type=rb.MsgType.Treadmill) is not None
    with pytest.raises(TypeError, match="^No constructor defined for MessageStream$"):
        rb.MessageStream()


def test_stream_yields_every_kind_of_message_as_json_bytes(pb):
    async def main():
        p = rb.MessageParser("dev-1", rb.MsgType.Treadmill)
        stream = p.subscribe()
        assert stream.__aiter__() is stream
        g = pb.SensorApp()
        g.ga_result.pattern = 2
        g.ga_result.step_load = 1.5
        p.receive_data(sensor_frame(pb, 5) + make_frame(g.SerializeToString())
                       + frame_v2(dfu_payload(0x24, b"\x01\x02\x03"), dst=0x10)
                       + frame_v2(dfu_payload(0x41, b""), dst=0x10))
        items = []
        async for item in stream:
            items.append(item)
            if len(items) == 4:
                break
        return items

    assert run(main()) == [
        b'{"Treadmill":{"SensorApp":{"msgId":5}}}',
        b'{"Treadmill":{"AnalysisResult":{"pattern":"RUN","stepLoad":1.5}}}',
        b'{"Treadmill":{"DfuFrame":{"header":18244,"cmd_type":"TransferData","length":3,"data":[1,2,3],"checksum":45}}}',
        b'{"Treadmill":{"DfuFrame":{"header":18244,"cmd_type":"SetDfuMode","length":0,"data":[],"checksum":65}}}',
    ]


@pytest.mark.parametrize(
    "payload,expected",
    [
        (bytes.fromhex("4447240000002400"), ("TransferData", 0, [], 36)),
        (bytes.fromhex("44472300020010205500"), ("StartTransfer", 2, [16, 32], 0x55)),
        (bytes.fromhex("4447237702001020550099"), ("StartTransfer", 2, [16, 32], 0x55)),
        (b"DG\x24\x00" + (300).to_bytes(2, "little") + b"\xff" * 300 + (11300).to_bytes(2, "little"),
         ("TransferData", 300, [255] * 300, 11300)),
        (dfu_payload(0x42, b"\x00" * 3), ("GetFirmwareInfo", 3, [0, 0, 0], 0x45)),
        (dfu_payload(0x25, b"\x07"), ("FinishTransfer", 1, [7], 0x2D)),
    ],
)
def test_dfu_records(payload, expected):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        p.receive_data(frame_v2(payload, dst=0x10))
        return json.loads(await stream.__anext__())

    body = run(main())["Treadmill"]["DfuFrame"]
    assert list(body) == ["header", "cmd_type", "length", "data", "checksum"]
    assert (body["header"], body["cmd_type"], body["length"], body["data"], body["checksum"]) == (18244, *expected)


@pytest.mark.parametrize(
    "payload",
    [
        b"",
        b"D",
        b"DH\x24\x00\x00\x00\x24\x00",  # not "DG"
        b"DG\x24",
        b"DG\x24\x00\x00",
        b"DG\x99\x00\x00\x00\x99\x00",  # no such command
        b"DG\x24\x00\x03\x00\x01\x02",  # ends inside the data
        b"DG\x24\x00\x01\x00\x01\x25",  # ends inside the checksum
        b"DG\x24\x00\x00\x00\x25\x00",  # checksum off by one
        bytes.fromhex("44472300020010215500"),  # a data bit flipped
    ],
)
def test_malformed_dfu_records_are_content_errors(payload, records):
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    p.receive_data(frame_v2(payload, dst=0x10))
    assert [r.getMessage() for r in records.records if r.levelno >= logging.ERROR] == [
        "Failed to parse message, error: ContentError(parse_dfu_frame error)"]


def test_lagging_stream_reports_the_number_missed_then_resumes_at_the_oldest(pb):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        chunk = b"".join(sensor_frame(pb, i) for i in range(1, 16384 + 4))
        p.receive_data(chunk)
        with pytest.raises(RuntimeError) as info:
            await stream.__anext__()
        first = await stream.__anext__()
        return str(info.value), first

    message, first = run(main())
    assert message == "Lagged(3)"
    assert first == b'{"Treadmill":{"SensorApp":{"msgId":4}}}'


def test_stream_ends_when_its_parser_is_gone(pb):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        p.receive_data(sensor_frame(pb, 1))
        del p
        gc.collect()
        first = await stream.__anext__()
        with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
            await stream.__anext__()
        return first

    assert run(main()) == b'{"Treadmill":{"SensorApp":{"msgId":1}}}'


def test_pending_read_completes_when_a_message_arrives_later(pb):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        pending = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0.01)
        assert not pending.done()
        p.receive_data(sensor_frame(pb, 9))
        return await pending

    assert run(main()) == b'{"Treadmill":{"SensorApp":{"msgId":9}}}'


def test_cancelled_read_is_left_alone_and_takes_nothing(pb):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        fut = stream.__anext__()
        fut.cancel()
        await asyncio.sleep(0.02)
        p.receive_data(sensor_frame(pb, 1) + sensor_frame(pb, 2))
        return fut.cancelled(), await stream.__anext__(), await stream.__anext__()

    assert run(main()) == (True, b'{"Treadmill":{"SensorApp":{"msgId":1}}}',
                           b'{"Treadmill":{"SensorApp":{"msgId":2}}}')


def test_concurrent_reads_of_one_stream_are_served_in_order(pb):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        reads = [stream.__anext__() for _ in range(50)]
        p.receive_data(b"".join(sensor_frame(pb, i) for i in range(1, 51)))
        return await asyncio.gather(*reads)

    assert run(main()) == [f'{{"Treadmill":{{"SensorApp":{{"msgId":{i}}}}}}}'.encode() for i in range(1, 51)]


def test_each_subscription_sees_what_was_published_after_it_opened(pb):
    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        early = p.subscribe()
        p.receive_data(sensor_frame(pb, 1))
        late = p.subscribe()
        p.receive_data(sensor_frame(pb, 2))
        return [await early.__anext__(), await early.__anext__(), await late.__anext__()]

    assert [json.loads(b)["Treadmill"]["SensorApp"]["msgId"] for b in run(main())] == [1, 2, 2]


def test_start_message_stream_logs_each_message_once_per_call(pb, records):
    async def main():
        p = rb.MessageParser("dev-1", rb.MsgType.Treadmill)
        assert await p.start_message_stream() == ()
        assert await p.start_message_stream() == ()
        stream = p.subscribe()
        p.receive_data(sensor_frame(pb, 7))
        await stream.__anext__()
        for _ in range(200):
            if len(logged()) >= 2:
                break
            await asyncio.sleep(0.01)

    def logged():
        return [r.getMessage() for r in records.records if r.name == "runbelt_sdk.proto.enums"]

    run(main())
    assert len(logged()) == 2
    for text in logged():
        assert text.startswith("Received message, device_id: dev-1, message: Treadmill(SensorApp(SensorApp {")
        assert "msg_id: 7" in text


def test_asynchronous_calls_need_a_running_loop():
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    with pytest.raises(RuntimeError, match="no running event loop"):
        p.start_message_stream()
    with pytest.raises(RuntimeError, match="no running event loop"):
        p.subscribe().__anext__()


def test_start_message_stream_inside_receive_data_is_refused(pb):
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    errors = []

    def callback(device, text):
        try:
            p.start_message_stream()
        except RuntimeError as e:
            errors.append(str(e))

    rb.set_msg_resp_callback(callback)
    try:
        p.receive_data(sensor_frame(pb, 1))
    finally:
        rb.set_msg_resp_callback(lambda *a: None)
    assert errors == ["Already mutably borrowed"]


def test_parsers_and_streams_across_threads_and_event_loops(pb):
    import threading

    frames = {d: b"".join(sensor_frame(pb, d * 1000 + i) for i in range(1, 201)) for d in range(1, 5)}
    parsers = {d: rb.MessageParser(f"dev-{d}", rb.MsgType.Treadmill) for d in frames}
    results = {}

    def reader(d, stream):
        async def main():
            return [json.loads(await stream.__anext__())["Treadmill"]["SensorApp"]["msgId"] for _ in range(200)]

        results[d] = asyncio.run(asyncio.wait_for(main(), timeout=30))

    streams = {d: p.subscribe() for d, p in parsers.items()}
    readers = [threading.Thread(target=reader, args=(d, s)) for d, s in streams.items()]
    feeders = [threading.Thread(target=lambda d=d: [parsers[d].receive_data(frames[d][i:i + 20])
                                                     for i in range(0, len(frames[d]), 20)])
               for d in frames]
    for t in readers + feeders:
        t.start()
    for t in readers + feeders:
        t.join(timeout=60)
    assert results == {d: [d * 1000 + i for i in range(1, 201)] for d in frames}


def test_interpreter_exits_cleanly_with_work_in_flight():
    code = textwrap.dedent(
        """
        import asyncio, logging, sys
        sys.path.insert(0, TESTS)
        logging.basicConfig(level=logging.DEBUG, stream=open("/dev/null", "w"))
        import runbelt_sdk as rb
        from conftest import make_frame
        keep = []
        async def main():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            await p.start_message_stream()
            streams = [p.subscribe() for _ in range(20)]
            keep.extend(s.__anext__() for s in streams)
            for i in range(2000):
                p.receive_data(make_frame(bytes([8, i % 100 + 1])))
            keep.append(p)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        print("done")
        """
    ).replace("TESTS", repr(str(Path(__file__).parent)))
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == "done"


def test_interrupt_while_a_background_read_is_delivered_reaches_the_loop(pb):
    # Settling the future calls the loop's call_soon, Python code in which a
    # SIGINT handler may run; here it raises as that handler would.
    class Loop(asyncio.SelectorEventLoop):
        armed = False

        def call_soon(self, *args, **kwargs):
            if self.armed:
                self.armed = False
                raise KeyboardInterrupt
            return super().call_soon(*args, **kwargs)

    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        pending = stream.__anext__()
        await asyncio.sleep(0.01)
        loop.armed = True
        p.receive_data(sensor_frame(pb, 1))
        await pending

    loop = Loop()
    loop.call_later(10, loop.stop)  # only against a hang
    try:
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(main())
    finally:
        loop.close()


def test_interrupt_in_a_log_handler_of_the_logging_task_reaches_the_main_thread():
    # The logging task runs on a worker, where no call returns to the
    # program: the interrupt arrives as Ctrl-C would.
    code = textwrap.dedent(
        """
        import asyncio, logging, sys, threading
        sys.path.insert(0, TESTS)
        import runbelt_sdk as rb
        from conftest import make_frame

        class Handler(logging.Handler):
            def emit(self, record):
                if threading.current_thread() is not threading.main_thread():
                    raise KeyboardInterrupt

        logger = logging.getLogger("runbelt_sdk.proto.enums")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Handler())

        async def main():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            await p.start_message_stream()
            p.receive_data(make_frame(b"\\x08\\x01"))
            await asyncio.sleep(20)

        try:
            asyncio.run(main())
        except KeyboardInterrupt:
            sys.exit(130)
        """
    ).replace("TESTS", repr(str(Path(__file__).parent)))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 130, proc.stderr


@pytest.mark.parametrize("order", ["cancel, publish", "publish, cancel"])
def test_item_meant_for_a_read_cancelled_before_it_arrived_goes_to_the_next_read(pb, order):
    # cancel() marks the future at once, but the read learns of it only when
    # the loop runs the future's callbacks: the item may reach it before.
    import time

    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        stream = p.subscribe()
        fut = stream.__anext__()
        await asyncio.sleep(0.01)
        if order == "cancel, publish":
            fut.cancel()
            p.receive_data(sensor_frame(pb, 1))
        else:
            p.receive_data(sensor_frame(pb, 1))
            fut.cancel()
        time.sleep(0.01)  # the worker meets the cancelled future before the loop runs again
        first = await asyncio.wait_for(anext(stream), 5)
        p.receive_data(sensor_frame(pb, 2))
        return fut.cancelled(), first, await asyncio.wait_for(anext(stream), 5)

    assert run(main()) == (True, b'{"Treadmill":{"SensorApp":{"msgId":1}}}',
                           b'{"Treadmill":{"SensorApp":{"msgId":2}}}')
