"""Protobuf message classes for the messages in proto/treadmill.proto.

The package carries the schema as the serialized file descriptor that protoc
makes of the .proto (`_descriptor.py`), and builds the classes from it in a
pool of its own. That needs neither protoc nor generated code at run time,
works with every protobuf runtime from 4.25 on (generated `_pb2` modules
demand a runtime at least as new as the protoc that wrote them), and never
clashes with a `treadmill_pb2` that an application generates into the
default pool.

After changing the .proto, regenerate the descriptor (needs grpcio-tools):

    python -m runbelt.session.schema proto/treadmill.proto

`tests/test_session.py` fails while the two disagree.
"""

from __future__ import annotations

import functools
import sys
from pathlib import Path
from typing import Any

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory
from google.protobuf.message import Message

from runbelt.session._descriptor import FILE_DESCRIPTOR

PACKAGE = "treadmill_proto"


@functools.cache
def _pool() -> descriptor_pool.DescriptorPool:
    pool = descriptor_pool.DescriptorPool()
    pool.Add(descriptor_pb2.FileDescriptorProto.FromString(FILE_DESCRIPTOR))
    return pool


@functools.cache
def message_class(name: str) -> type[Message]:
    """The class of message `name` ("SensorApp", "AppSensor", ...)."""
    descriptor = _pool().FindMessageTypeByName(f"{PACKAGE}.{name}")
    cls: type[Message] = message_factory.GetMessageClass(descriptor)
    return cls


def encode(name: str, fields: dict[str, Any]) -> bytes:
    """Message `name` with `fields` (.proto field names, enumerations by name), serialized."""
    message = json_format.ParseDict(fields, message_class(name)())
    data: bytes = message.SerializeToString()
    return data


def decode(name: str, data: bytes) -> dict[str, Any]:
    """Message `name` read from `data`, as .proto field names and enumeration names."""
    message = message_class(name).FromString(data)
    fields: dict[str, Any] = json_format.MessageToDict(message, preserving_proto_field_name=True)
    return fields


def compile_descriptor(proto: Path) -> bytes:
    """The serialized file descriptor protoc makes of `proto` (needs grpcio-tools)."""
    import tempfile

    from grpc_tools import protoc  # type: ignore[import-untyped,unused-ignore]

    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "set.pb"
        status = protoc.main(["protoc", f"-I{proto.parent}", f"--descriptor_set_out={out}", str(proto)])
        if status != 0:
            raise RuntimeError(f"protoc failed on {proto}")
        files = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes()).file
    return bytes(files[0].SerializeToString())


def _write_descriptor(proto: Path) -> None:
    data = compile_descriptor(proto)
    lines = [f"    {data[i:i + 48]!r}" for i in range(0, len(data), 48)]
    text = (
        f'"""Generated from {proto.name} by `python -m runbelt.session.schema`. Do not edit."""\n\n'
        "FILE_DESCRIPTOR = (\n" + "\n".join(lines) + "\n)\n"
    )
    target = Path(__file__).with_name("_descriptor.py")
    target.write_text(text)
    print(f"wrote {target} ({len(data)} descriptor bytes)")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python -m runbelt.session.schema PATH/TO/treadmill.proto")
    _write_descriptor(Path(sys.argv[1]))
