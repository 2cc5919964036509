"""The async device API and its links: typed events, lag, clean end, retries,
callbacks that raise, the serial port rules and the Bluetooth LE adapter.

The device side is either a link of our own fed from memory or a real
pseudo-terminal; Bluetooth LE runs against a stand-in for the few bleak and
bleak-retry-connector calls the adapter makes, since these machines have no
Bluetooth hardware.
"""

from __future__ import annotations

import asyncio
import logging
import os
import subprocess
import sys
import time
import tty
from pathlib import Path
from types import SimpleNamespace

import pytest

from runbelt.device import (
    Device,
    DeviceUnreachable,
    Disconnected,
    FirmwareRecord,
    GaitResult,
    Lagged,
    Message,
    Reconnected,
)
from runbelt.session import DfuRecord, schema, wire
from runbelt.session.events import APP, KORVAT
from runbelt.transport import (
    Backoff,
    BleLink,
    BleSettings,
    CannotConnect,
    ConnectFailed,
    Link,
    LinkClosed,
    MissingExtra,
    SerialLink,
    TcpLink,
)
from runbelt.transport.ble import DEFAULT_SERVICE_UUID

FAST = Backoff(initial=0.01, maximum=0.05, attempts=3, connect_timeout=2.0)


def message_frame(msg_id: int, **fields) -> bytes:
    return wire.frame(wire.seal(schema.encode("SensorApp", {"msg_id": msg_id, **fields})), KORVAT, APP)


class MemoryLink(Link):
    """A link whose received chunks the test hands in; None ends it."""

    def __init__(self, name: str = "memory") -> None:
        self.name = name
        self.incoming: asyncio.Queue[bytes | None] = asyncio.Queue()
        self.written: list[bytes] = []
        self.closed = False

    async def read(self) -> bytes:
        chunk = await self.incoming.get()
        if chunk is None:
            raise LinkClosed(f"{self.name}: gone")
        return chunk

    async def write(self, data: bytes) -> None:
        self.written.append(data)

    async def close(self) -> None:
        self.closed = True


def run(coro, timeout: float = 30.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def settle(device: Device, chunks: int) -> None:
    while device.counters.chunks < chunks:
        await asyncio.sleep(0.005)


def test_events_are_typed_and_name_their_device():
    async def main():
        links = [MemoryLink("left"), MemoryLink("right")]
        devices = [await Device(lambda link=link: _ready(link), name=link.name, backoff=FAST).open()
                   for link in links]
        links[0].incoming.put_nowait(message_frame(1, tm_data={"st": "ST_RUN", "target_speed": 30}))
        links[1].incoming.put_nowait(message_frame(2, ga_result={"foot": "LEFT_FOOT", "pattern": "WALK",
                                                                  "gait_duration": 1040, "step_load": 61.25}))
        links[1].incoming.put_nowait(wire.device_frame(DfuRecord(0, 0x24, b"\x01\x02\x03")))
        left = await anext(devices[0])
        right = [await anext(devices[1]), await anext(devices[1])]
        for d in devices:
            await d.close()
        return left, right

    left, right = run(main())
    assert left == Message("left", '{"msgId":1,"tmData":{"st":"ST_RUN","targetSpeed":30}}')
    assert left.body == {"msgId": 1, "tmData": {"st": "ST_RUN", "targetSpeed": 30}}
    assert isinstance(right[0], GaitResult) and right[0].device == "right"
    assert right[0].body == {"foot": "LEFT_FOOT", "pattern": "WALK", "gaitDuration": 1040, "stepLoad": 61.25}
    assert right[0].text == '{"foot":"LEFT_FOOT","pattern":"WALK","gaitDuration":1040,"stepLoad":61.25}'
    assert isinstance(right[1], FirmwareRecord) and right[1].body["cmd_type"] == "TransferData"
    assert right[1].body["data"] == [1, 2, 3]


async def _ready(link: Link) -> Link:
    return link


def test_a_slow_reader_gets_a_typed_lag_with_the_number_missed_then_the_rest():
    total, held = 16384 + 100, 16384

    async def main():
        link = MemoryLink()
        device = await Device(lambda: _ready(link), backoff=FAST).open()
        link.incoming.put_nowait(b"".join(message_frame(i) for i in range(1, total + 1)))
        link.incoming.put_nowait(None)
        await settle(device, 1)
        events = [e async for e in _until_disconnect(device)]
        await device.close()
        return events, device.counters

    events, counters = run(main(), 120)
    assert events[0] == Lagged("device", total - held)
    ids = [e.body.get("msgId") for e in events if isinstance(e, Message)]
    assert ids == list(range(total - held + 1, total + 1))
    assert counters.lagged == total - held and counters.messages == held


async def _until_disconnect(device: Device):
    async for event in device:
        if isinstance(event, Disconnected):
            return
        yield event


def test_close_ends_iteration_after_what_already_arrived():
    async def main():
        link = MemoryLink()
        device = await Device(lambda: _ready(link), backoff=FAST).open()
        link.incoming.put_nowait(b"".join(message_frame(i) for i in range(1, 11)))
        await settle(device, 1)
        await device.close()
        return [e async for e in device], link.closed

    events, closed = run(main())
    assert [e.body["msgId"] for e in events if isinstance(e, Message)] == list(range(1, 11))
    assert all(isinstance(e, Message) for e in events) and closed


def test_reconnect_keeps_order_and_loses_nothing_that_arrived():
    async def main():
        links = [MemoryLink("a"), MemoryLink("b")]
        opened = iter(links)
        device = await Device(lambda: _ready(next(opened)), backoff=FAST).open()
        # The first link dies with half a frame in flight: that frame never arrived.
        half = message_frame(4)
        links[0].incoming.put_nowait(message_frame(1) + message_frame(2) + message_frame(3) + half[:20])
        links[0].incoming.put_nowait(None)
        links[1].incoming.put_nowait(half[20:] + message_frame(5))
        links[1].incoming.put_nowait(message_frame(6))
        events = []
        async for e in device:
            events.append(e)
            if isinstance(e, Message) and e.body["msgId"] == 6:
                break
        await device.close()
        return events, device.counters

    events, counters = run(main())
    shape = [e.body["msgId"] if isinstance(e, Message) else type(e).__name__ for e in events]
    assert shape == [1, 2, 3, "Disconnected", "Reconnected", 5, 6]
    assert events[3] == Disconnected("device", "a: gone") and events[4] == Reconnected("device", 1)
    # The tail of the cut frame is foreign bytes on the new link, not a damaged message.
    assert counters.foreign_bytes == len(message_frame(4)) - 20 and counters.checksum_failures == 0


@pytest.mark.parametrize("chunk, counted", [
    (b"no frame header in here", {"foreign_bytes": 23}),  # the whole chunk is dropped
    (b"xy" + message_frame(1), {"foreign_bytes": 2, "messages": 1}),
    (wire.flip_bit(message_frame(1), 8 * 20 + 2), {"checksum_failures": 1}),
    (wire.frame(bytes(40), KORVAT, APP), {"undecodable": 1}),  # passes its checksum, does not decrypt
], ids=["junk-alone", "junk-before-a-frame", "checksum", "does-not-open"])
def test_each_problem_the_module_logs_lands_in_its_counter(chunk, counted):
    async def main():
        link = MemoryLink()
        device = await Device(lambda: _ready(link), backoff=FAST).open()
        link.incoming.put_nowait(chunk)
        link.incoming.put_nowait(None)
        [e async for e in _until_disconnect(device)]
        await device.close()
        return device.counters

    counters = run(main())
    fields = ("foreign_bytes", "checksum_failures", "undecodable", "messages")
    assert {f: getattr(counters, f) for f in fields} == {f: counted.get(f, 0) for f in fields}


def test_retries_follow_the_backoff_and_give_up_with_one_line():
    attempts = []

    async def refuse() -> Link:
        attempts.append(time.monotonic())
        raise ConnectFailed("tcp 127.0.0.1:9: Connection refused")

    started = time.monotonic()
    with pytest.raises(DeviceUnreachable) as failure:
        run(Device(refuse, backoff=Backoff(initial=0.05, factor=2, maximum=0.1, attempts=3, jitter=0)).open())
    assert str(failure.value) == "tcp 127.0.0.1:9: Connection refused (gave up after 4 attempts)"
    gaps = [round(b - a, 2) for a, b in zip(attempts, attempts[1:])]
    assert len(attempts) == 4 and all(g >= 0.04 for g in gaps) and max(gaps) < 0.5
    assert time.monotonic() - started < 5


def test_backoff_delays_are_bounded():
    b = Backoff(initial=0.5, factor=3, maximum=4, attempts=6, jitter=0.25)
    delays = list(b.delays())
    assert len(delays) == 6 and all(0.375 <= d <= 4 for d in delays) and delays[-1] >= 3
    with pytest.raises(ValueError):
        Backoff(factor=0.5)


def test_a_raising_callback_is_logged_with_its_traceback(caplog):
    def broken(event):
        raise ValueError("boom in the app")

    async def main():
        link = MemoryLink()
        device = await Device(lambda: _ready(link), backoff=FAST, on_event=broken).open()
        link.incoming.put_nowait(message_frame(1) + message_frame(2))
        got = [await anext(device), await anext(device)]
        await device.close()
        return got

    with caplog.at_level(logging.ERROR, logger="runbelt.device"):
        got = run(main())
    assert [e.body["msgId"] for e in got] == [1, 2]
    records = [r for r in caplog.records if r.name == "runbelt.device"]
    assert len(records) == 2 and "broken" in records[0].getMessage()
    assert records[0].exc_info and "boom in the app" in caplog.text and "Traceback" in caplog.text


def test_requests_go_out_as_the_module_frames_them():
    import runbelt_sdk

    async def main():
        link = MemoryLink()
        device = await Device(lambda: _ready(link), backoff=FAST).open()
        await device.get_device_info()
        await device.wrap_message(b"\x08\x2a\x10\x01")
        await device.close()
        return link.written

    info, wrapped = run(main())
    assert wire.parse_frames(bytearray(info))[0][:2] == (1, 3)
    assert schema.decode("AppSensor", wire.parse_frames(bytearray(info))[0][2])["cmd"] == 1
    assert wrapped == runbelt_sdk.wrap_message(b"\x08\x2a\x10\x01")


# --------------------------------------------------------------------------
# Serial ports


@pytest.fixture
def pty_path():
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    yield master, path
    os.close(slave)
    os.close(master)


def test_serial_link_reads_and_writes_a_pty_and_refuses_a_busy_port(pty_path):
    master, path = pty_path

    async def main():
        link = await SerialLink.open(path)
        with pytest.raises(ConnectFailed) as busy:
            await SerialLink.open(path)
        os.write(master, b"KVRX")
        got = await asyncio.wait_for(link.read(), 5)
        await link.write(b"\x01\x02")
        await asyncio.sleep(0.1)
        echoed = os.read(master, 100)
        await link.close()
        return got, echoed, str(busy.value)

    got, echoed, busy = run(main())
    assert got == b"KVRX" and echoed == b"\x01\x02"
    assert busy.startswith(f"serial {path}: Could not exclusively lock port") and "\n" not in busy


def test_a_missing_serial_port_is_one_clear_line():
    with pytest.raises(ConnectFailed) as missing:
        run(SerialLink.open("/dev/no-such-port"))
    assert str(missing.value) == "serial /dev/no-such-port: no such port"


# --------------------------------------------------------------------------
# Bluetooth LE, against a stand-in for bleak and bleak-retry-connector


class FakeClient:
    mtu_size = 23

    def __init__(self, disconnected_callback, service=DEFAULT_SERVICE_UUID):
        self.disconnected_callback = disconnected_callback
        self.services = SimpleNamespace(get_service=lambda uuid: object() if uuid == service else None)
        self.notify = None
        self.writes: list[tuple[str, bytes, bool]] = []
        self.disconnected = False

    async def start_notify(self, uuid, handler):
        self.notify = (uuid, handler)

    async def write_gatt_char(self, uuid, data, response=None):
        self.writes.append((uuid, bytes(data), response))

    async def disconnect(self):
        self.disconnected = True


def fake_ble(present: bool = True, service: str = DEFAULT_SERVICE_UUID):
    clients: list[FakeClient] = []

    async def find_device_by_address(address, timeout):
        return SimpleNamespace(address=address) if present else None

    async def establish_connection(client_class, device, name, disconnected_callback=None, max_attempts=4):
        client = FakeClient(disconnected_callback, service)
        clients.append(client)
        return client

    bleak = SimpleNamespace(BleakScanner=SimpleNamespace(find_device_by_address=find_device_by_address),
                            BleakClient=FakeClient)
    return bleak, SimpleNamespace(establish_connection=establish_connection), clients


def test_ble_link_turns_notifications_into_events_and_reconnects():
    bleak, connector, clients = fake_ble()
    settings = BleSettings(notify_uuid="n-uuid", write_uuid="w-uuid")

    async def main():
        device = await Device(lambda: BleLink.open("AA:BB", settings, bleak=bleak, connector=connector),
                              name="AA:BB", backoff=FAST).open()
        frame = message_frame(1)
        uuid, notify = clients[0].notify
        for i in range(0, len(frame), 20):  # notifications of MTU - 3 bytes
            notify(None, bytearray(frame[i:i + 20]))
        first = await anext(device)
        await device.wrap_message(bytes(range(50)))
        clients[0].disconnected_callback(clients[0])
        events = [await anext(device), await anext(device)]
        clients[1].notify[1](None, bytearray(message_frame(2)))
        events.append(await anext(device))
        await device.close()
        return uuid, first, events

    uuid, first, events = run(main())
    assert uuid == "n-uuid" and first.body == {"msgId": 1}
    assert [type(e).__name__ for e in events] == ["Disconnected", "Reconnected", "Message"]
    assert events[0].reason == "ble AA:BB: disconnected" and events[2].body == {"msgId": 2}
    writes = clients[0].writes
    assert {(u, r) for u, _, r in writes} == {("w-uuid", False)}
    import runbelt_sdk

    assert [len(d) for _, d, _ in writes] == [20, 20, 20, 3]
    assert b"".join(d for _, d, _ in writes) == runbelt_sdk.wrap_message(bytes(range(50)))
    assert clients[1].disconnected


def test_ble_device_not_in_range_is_one_clear_line():
    bleak, connector, _ = fake_ble(present=False)
    with pytest.raises(ConnectFailed) as missing:
        run(BleLink.open("AA:BB", BleSettings(scan_timeout=1.5), bleak=bleak, connector=connector))
    assert str(missing.value) == "ble AA:BB: not found within 1.5 s"


def test_ble_device_without_the_service_is_refused_and_let_go():
    bleak, connector, clients = fake_ble(service="0000180f-0000-1000-8000-00805f9b34fb")
    with pytest.raises(ConnectFailed) as other:
        run(BleLink.open("AA:BB", bleak=bleak, connector=connector))
    assert str(other.value) == f"ble AA:BB: no service {DEFAULT_SERVICE_UUID}: not a belt, or other settings"
    assert clients[0].disconnected


def test_a_connector_that_breaks_on_reconnect_ends_iteration_instead_of_hanging(caplog):
    calls = []

    async def connector() -> Link:
        calls.append(1)
        if len(calls) > 1:
            raise RuntimeError("bug in the connector")
        link = MemoryLink("once")
        link.incoming.put_nowait(message_frame(1))
        link.incoming.put_nowait(None)
        return link

    async def main():
        device = await Device(connector, backoff=FAST).open()
        events = []
        with pytest.raises(DeviceUnreachable) as failure:
            async for event in device:
                events.append(event)
        return events, str(failure.value)

    with caplog.at_level(logging.ERROR, logger="runbelt.device"):
        events, failure = run(main())
    assert [type(e).__name__ for e in events] == ["Message", "Disconnected"]
    assert failure == "device: RuntimeError('bug in the connector')"
    assert "Traceback" in caplog.text


def test_a_cancellation_that_meets_a_finished_connect_is_not_lost():
    """A task cancelled while its link opens ends, even when the link opened in that same moment.

    (A service stopping its belts must not wait on one that went on reading.)
    """
    link = MemoryLink()

    async def main():
        async def connector() -> Link:
            reading.cancel()  # the cancellation arrives just as the connection is made
            return link

        device = Device(connector, backoff=FAST)

        async def read():
            try:
                await device.open()
                await device.batch()
            finally:
                await device.close()

        reading = asyncio.create_task(read())
        await asyncio.wait({reading}, timeout=5)
        ended = reading.cancelled()
        reading.cancel()
        await asyncio.gather(reading, return_exceptions=True)
        return ended

    assert run(main()), "the task went on reading after its cancellation"
    assert link.closed


# --------------------------------------------------------------------------
# Opening: what is retried and what is not


def _missing_extra(monkeypatch, tmp_path):
    # None in sys.modules makes `import bleak` fail as it does without the extra.
    monkeypatch.setitem(sys.modules, "bleak", None)
    return lambda: BleLink.open("AA:BB")


def _other_service(monkeypatch, tmp_path):
    bleak, connector, _ = fake_ble(service="0000180f-0000-1000-8000-00805f9b34fb")
    return lambda: BleLink.open("AA:BB", bleak=bleak, connector=connector)


@pytest.mark.parametrize("opener, line, kind", [
    (lambda mp, tmp: lambda: TcpLink.open("no-such-host.invalid", 5555),
     "tcp no-such-host.invalid:5555: unknown host 'no-such-host.invalid'", CannotConnect),
    (lambda mp, tmp: lambda: SerialLink.open("/dev/no-such-port"), "serial /dev/no-such-port: no such port",
     CannotConnect),
    (lambda mp, tmp: lambda: SerialLink.open(str(tmp)), "serial {tmp}: a directory, not a serial port", CannotConnect),
    (lambda mp, tmp: (tmp.joinpath("plain").write_bytes(b""), lambda: SerialLink.open(str(tmp / "plain")))[1],
     "serial {tmp}/plain: not a serial port", CannotConnect),
    (_missing_extra, "ble AA:BB: Bluetooth LE needs pip install 'runbelt_sdk[ble]'", MissingExtra),
    (_other_service, f"ble AA:BB: no service {DEFAULT_SERVICE_UUID}: not a belt, or other settings", CannotConnect),
])
def test_what_retrying_cannot_mend_fails_at_the_first_attempt(monkeypatch, tmp_path, opener, line, kind):
    open_link = opener(monkeypatch, tmp_path)
    calls = []

    async def connector() -> Link:
        calls.append(1)
        return await open_link()

    with pytest.raises(DeviceUnreachable) as failure:
        run(Device(connector, backoff=Backoff(initial=0.01, maximum=0.01, attempts=5)).open())
    assert len(calls) == 1
    assert str(failure.value) == line.format(tmp=tmp_path)
    assert type(failure.value.cause) is kind


@pytest.mark.parametrize("sends, connections", [
    (bytes(range(100)), 4),  # noise: three retries after the first connection, then it gives up
    (message_frame(1), 6),  # every connection delivered a message: retried until the server went away
])
def test_only_a_connection_that_delivered_a_message_earns_a_fresh_retry_budget(sends, connections):
    async def main():
        served = 0

        async def serve(reader, writer):
            nonlocal served
            served += 1
            if served == 6:
                server.close()
            writer.write(sends)
            await writer.drain()
            await asyncio.sleep(0.5)  # time for a message to reach the reader before the link drops
            writer.close()

        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        device = await Device.tcp("127.0.0.1", port, backoff=Backoff(initial=0.01, maximum=0.02, attempts=3))
        with pytest.raises(DeviceUnreachable):
            async for _ in device:
                pass
        return served

    assert run(main()) == connections


def test_a_serial_port_that_goes_away_says_so():
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)

    async def main():
        link = await SerialLink.open(path)
        os.close(master)
        os.close(slave)
        with pytest.raises(LinkClosed) as gone:
            await asyncio.wait_for(link.read(), 5)
        await link.close()
        return str(gone.value)

    assert run(main()) == f"serial {path}: the device went away"


def test_entering_the_context_opens_a_device_not_yet_open():
    link = MemoryLink()
    link.incoming.put_nowait(message_frame(7))

    async def main():
        async with Device(lambda: _ready(link), backoff=FAST) as device:
            first = await anext(device)
        return first, link.closed

    first, closed = run(main(), timeout=5)
    assert first.body == {"msgId": 7} and closed


def test_a_bluetooth_attempt_gets_the_time_its_settings_need(monkeypatch):
    bleak = pytest.importorskip("bleak")

    # A scan that, like a real one, takes longer than a TCP connect may.
    async def slow_scan(address, timeout):
        await asyncio.sleep(timeout)
        return None

    monkeypatch.setattr(bleak.BleakScanner, "find_device_by_address", slow_scan)
    backoff = Backoff(attempts=0, connect_timeout=0.05)
    with pytest.raises(DeviceUnreachable) as failure:
        run(Device.ble("AA:BB", BleSettings(scan_timeout=0.3), backoff=backoff))
    assert str(failure.value) == "ble AA:BB: not found within 0.3 s"


def test_a_mistyped_keyword_to_a_factory_is_a_type_error(tmp_path):
    pytest.importorskip("mypy")
    import runbelt

    snippet = tmp_path / "use.py"
    snippet.write_text("from runbelt.device import Device\n\n"
                       "async def main() -> None:\n"
                       "    await Device.tcp('127.0.0.1', 5000, idle_timout=5.0)\n"
                       "    await Device.serial('/dev/ttyUSB0', 115200, name='belt', idle_timeout=5.0)\n")
    package_root = Path(runbelt.__file__).resolve().parent.parent
    env = dict(os.environ)
    if "site-packages" not in package_root.parts:
        env["MYPYPATH"] = str(package_root)  # the source tree under test, ahead of an installed copy
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
                             "use.py"], cwd=tmp_path, capture_output=True, text=True, timeout=600, env=env)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and 'Unexpected keyword argument "idle_timout"' in errors[0], result.stdout
