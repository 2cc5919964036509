"""Sending requests to the treadmill: encode with protobuf, frame with runbelt_sdk.

runbelt_sdk encodes one request itself (`get_device_info()`); every other
app-to-device message is an `AppSensor` that the application encodes with
classes generated from proto/treadmill.proto, and `wrap_message` puts into a
frame ready to write to the device's control characteristic.

    python examples/send_request.py

Needs protobuf (and grpcio-tools or protoc to generate the classes, see
proto_classes.py).
"""

from __future__ import annotations

import itertools
import struct
from types import ModuleType

import runbelt_sdk
from proto_classes import load_proto

# Requests carry an id of the app's choosing; the device quotes it back.
_ids = itertools.count(100)


def device_info_request(pb: ModuleType) -> bytes:
    """The request get_device_info() builds, made by hand: cmd 1, no arguments."""
    request = pb.AppSensor(msg_id=next(_ids), cmd=1)
    return runbelt_sdk.wrap_message(request.SerializeToString())


def command(pb: ModuleType, cmd: int, **args: object) -> bytes:
    """A frame carrying command `cmd` with `args` (fields of AppSensor.CommandArgs).

    What each cmd means, and which arguments it takes, is the device's command
    set; the schema only fixes how they are encoded.
    """
    request = pb.AppSensor(msg_id=next(_ids), cmd=cmd, args=pb.AppSensor.CommandArgs(**args))
    return runbelt_sdk.wrap_message(request.SerializeToString())


def describe(pb: ModuleType, frame: bytes) -> str:
    """Reads a frame back with protobuf, to show what goes over the air."""
    length, source, destination = struct.unpack_from("<HBB", frame, 6)
    from google.protobuf import text_format  # type: ignore[import-untyped,unused-ignore]

    request = pb.AppSensor.FromString(frame[11:11 + length])
    text = text_format.MessageToString(request, as_one_line=True)
    return f"{len(frame)} bytes, modules {source}->{destination}, AppSensor {{ {text} }}"


def main() -> None:
    pb = load_proto()

    by_hand = device_info_request(pb)
    built_in = runbelt_sdk.get_device_info()
    print("device information, by hand:   ", by_hand.hex(" "))
    print("                               ", describe(pb, by_hand))
    print("device information, by the SDK:", built_in.hex(" "))
    print("                               ", describe(pb, built_in))

    frame = command(pb, 5, code=2, value=1500, item=pb.AppSensor.CommandArgs.Item(id=1, flag=True))
    print("a command with arguments:      ", frame.hex(" "))
    print("                               ", describe(pb, frame))

    # The frames are sent as they are: wrap_message does not encrypt. A device
    # that wants an encrypted request gets the cipher bytes without the
    # 12-byte nonce that encrypt() puts in front:
    #     runbelt_sdk.wrap_message(runbelt_sdk.encrypt(payload)[12:])


if __name__ == "__main__":
    main()
