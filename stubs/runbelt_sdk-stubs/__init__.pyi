# Type information for the runbelt_sdk extension module.
#
# The module is a single compiled file, which PEP 561 cannot mark as typed,
# so its types ship as this stub-only package beside it. Keep it in step with
# src/python/: `python -m mypy.stubtest runbelt_sdk` (tests/test_typing.py)
# fails when the two disagree.

import asyncio
from collections.abc import Callable, Sequence
from typing import ClassVar, Self, SupportsIndex, TypeAlias, final

# Every byte argument takes a sequence of integers 0..255: bytes, bytearray,
# memoryview, or a list or tuple of ints. A str is refused at run time even
# though it is a sequence, and is not a Sequence[int] here either.
_ByteSequence: TypeAlias = Sequence[int]

# msg_resp_callback(device, json_text): device is always "", json_text the
# message as compact JSON ("" when the message cannot be rendered).
_MsgRespCallback: TypeAlias = Callable[[str, str], object]

# gait_data_callback(timestamp, sport_runtime, sport_id, foot, pattern,
# gait_duration, step_load); note sport_runtime comes before sport_id.
_GaitDataCallback: TypeAlias = Callable[[int, int, int, int, int, int, int], object]

# abnormal_event_callback(timestamp, sport_runtime, sport_id, abnormal_gait).
_AbnormalEventCallback: TypeAlias = Callable[[int, int, int, int], object]

@final
class MsgType:
    """Device family; selects the frame layout a parser expects.

    Instances compare equal to each other and to ints 0..255 by value, but
    are unordered and unhashable.
    """

    Kavrin: ClassVar[MsgType]
    Pelvor: ClassVar[MsgType]
    Drenna: ClassVar[MsgType]
    DrennaV1_5: ClassVar[MsgType]
    Sorvel: ClassVar[MsgType]
    SorvelV2: ClassVar[MsgType]
    Tavisk: ClassVar[MsgType]
    Nurra: ClassVar[MsgType]
    ZEL: ClassVar[MsgType]
    Ostrel: ClassVar[MsgType]
    Brakka: ClassVar[MsgType]
    Lumra: ClassVar[MsgType]
    Ivo: ClassVar[MsgType]
    Serth: ClassVar[MsgType]
    Ovissa: ClassVar[MsgType]
    Yelda: ClassVar[MsgType]
    Treadmill: ClassVar[MsgType]

    # Raises ValueError("Invalid value for enum MsgType") for an unassigned value.
    def __new__(cls, value: SupportsIndex) -> Self: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class MessageStream:
    """Async iterator over the messages a parser publishes after it was opened.

    Items are JSON bytes: {"Treadmill":{"SensorApp":{...}}}, or with the key
    "AnalysisResult" or "DfuFrame". A read fails with RuntimeError("Lagged(n)")
    after n messages were overwritten unread, and with
    RuntimeError("Stream ended unexpectedly") once the parser is gone; the
    stream never raises StopAsyncIteration. Only MessageParser.subscribe()
    makes one.
    """

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[bytes]: ...

@final
class MessageParser:
    """A stream parser of its own for one device, with a message channel."""

    def __new__(cls, device_id: str, msg_type: MsgType) -> Self: ...
    # Callbacks run inside this call; RuntimeError("Already borrowed") when
    # re-entered from one of them.
    def receive_data(self, data: _ByteSequence) -> None: ...
    # Needs a running event loop; the future's result is ().
    def start_message_stream(self) -> asyncio.Future[tuple[()]]: ...
    def subscribe(self) -> MessageStream: ...

def get_sdk_version() -> str: ...

# A ready-to-send frame asking the device for its serial number and firmware.
def get_device_info() -> bytes: ...

# Feeds the process-wide parser; received bytes never raise, they are logged.
def did_receive_data(data: _ByteSequence) -> None: ...

# Returns nonce | ciphertext | tag. Raises OSError with the cipher's text.
def encrypt(plaintext: _ByteSequence) -> bytes: ...

# Takes ciphertext | tag (no nonce prefix). Raises OSError with the cipher's text.
def decrypt(ciphertext: _ByteSequence) -> bytes: ...

# Frames an application-encoded payload (not encrypted here) for the device.
def wrap_message(payload: _ByteSequence) -> bytes: ...
def set_gait_data_callback(func: _GaitDataCallback) -> None: ...
def set_abnormal_event_callback(func: _AbnormalEventCallback) -> None: ...
def set_msg_resp_callback(func: _MsgRespCallback) -> None: ...
