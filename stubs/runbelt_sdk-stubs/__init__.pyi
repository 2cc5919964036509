# Type information for the runbelt_sdk extension module.
#
# The module is a single compiled file, which PEP 561 cannot mark as typed,
# so its types ship as this stub-only package beside it. Keep it in step with
# src/python/: `python -m mypy.stubtest runbelt_sdk` (tests/test_typing.py)
# fails when the two disagree. The docstrings here are what editors and
# pydoc show; the compiled module's own __doc__ values stay empty.

"""Treadmill sensor and control SDK: received bytes in, decoded messages out.

Hand every chunk your transport receives to did_receive_data() (one
process-wide parser) or to a MessageParser (one per device). The module finds
the frames, checks their checksums, opens the AES-128-GCM payloads, decodes
the protobuf SensorApp messages and calls the callbacks registered with
set_msg_resp_callback(), set_gait_data_callback() and
set_abnormal_event_callback(), on the calling thread, inside that call. A
MessageParser also publishes every message for its MessageStreams, which
asyncio code reads with `async for`.

Damaged, foreign or undecodable bytes never raise: they become records on the
loggers under "runbelt_sdk" (runbelt_sdk.proto.msg_parser,
runbelt_sdk.proto.enums, runbelt_sdk.python.callback, ...), and the parser
resynchronises on the next frame. Only bad arguments raise.

Byte arguments take bytes, bytearray, memoryview or a list or tuple of ints
0..255; a str raises TypeError, an int outside 0..255 OverflowError.
"""

# Lets pydoc and other tools import this file as Python: MsgType's members
# name their own class.
from __future__ import annotations

import asyncio
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any, ClassVar, Final, Literal, Self, SupportsIndex, TypeAlias, final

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
    """Device family; selects the frame layout a MessageParser expects.

    Treadmill (19) is the family whose frames are decoded and reach the
    callbacks and streams. Ivo (12) shares its frame layout; every other
    family uses the header-version-0 layout (Brakka with a 4-byte prefix).
    Their frames are found and checked, then logged as unsupported, never
    decoded.

    Members are class attributes (MsgType.Treadmill); MsgType(19) makes an
    equal, distinct instance. Instances compare equal to each other and to
    ints 0..255 by value (MsgType.Treadmill == 19), are unordered (< raises
    TypeError) and unhashable (no dict keys or set members).
    repr(MsgType.Treadmill) is "MsgType.Treadmill".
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

    def __new__(cls, value: SupportsIndex) -> Self:
        """The family with the numeric value `value`.

        Args:
            value: an int, or any object with __index__.

        Raises:
            ValueError: "Invalid value for enum MsgType" for a value no
                family has (14, 17, 18, anything outside 0..19).
            TypeError: `value` is not an integer.
        """

    @property
    def int_value(self) -> int:
        """The family's numeric value, as in the frame header (Treadmill: 19)."""

    def __int__(self) -> int:
        """The family's numeric value; the same as int_value."""

    def __eq__(self, value: object, /) -> bool:
        """Equal to a MsgType with the same value or to that int (0..255); anything else is unequal."""

    def __ne__(self, value: object, /) -> bool:
        """The negation of ==."""

    __hash__: ClassVar[None]  # type: ignore[assignment]

_RecordKind: TypeAlias = Literal["message", "unrenderable", "firmware", "problem"]
_ProblemWord: TypeAlias = Literal[
    "foreign_bytes",
    "no_header",
    "checksum",
    "overflow",
    "empty_chunk",
    "decrypt",
    "decode",
    "dfu_record",
    "unsupported",
    "invalid_gait",
    "callback",
]

@final
class Record(tuple[_RecordKind, str, _ProblemWord | None, bytes | None]):
    """One thing a chunk given to MessageParser.feed() completed.

    An immutable named tuple (kind, text, problem, data). Its kind tells what
    it is without parsing its text:

    - "message": a whole decoded message; `text` is exactly the text the
      msg_resp_callback receives for it.
    - "unrenderable": a message that decoded but has no JSON rendering (the
      callback receives ""); `text` is the reason, in the words a
      MessageStream uses when it cannot render an item:
      "internal error: message cannot be rendered as JSON: Invalid variant 99".
    - "firmware": a firmware-update record; `text` is the stream item's JSON
      text, {"Treadmill":{"DfuFrame":{...}}}.
    - "problem": something the parser logged about the bytes; `text` is the
      log text. Where the log tells one problem in two records (a failed
      checksum, a chunk without a frame header, a payload that does not
      decode), the one record carries both texts, joined by "\n" in the order
      they were logged.

    For problems, `problem` is one of these words (stable; new problems get
    new words), else None:

    - "foreign_bytes": bytes before a frame header were skipped.
    - "no_header": a stretch without any frame header was dropped.
    - "checksum": a frame failed its checksum.
    - "overflow": the receive buffer overflowed and was emptied.
    - "empty_chunk": a chunk with no bytes.
    - "decrypt": a payload did not open.
    - "decode": an opened payload is not a valid SensorApp.
    - "dfu_record": a malformed firmware-update record.
    - "unsupported": a frame of a layout or device family this parser does
      not handle.
    - "invalid_gait": a gait result with nothing to report.
    - "callback": the gait or abnormal-event callback raised (the
      msg_resp_callback's failures are dropped without a record).

    `data` holds the bytes a problem's log text names: the skipped bytes for
    "foreign_bytes", the dropped bytes for "no_header", the rejected frame
    for a "checksum" of a Treadmill-layout frame; else None.
    """

    n_fields: Final[int]
    n_sequence_fields: Final[int]
    n_unnamed_fields: Final[int]
    __match_args__: Final = ("kind", "text", "problem", "data")

    def __new__(cls, sequence: Iterable[Any], dict: dict[str, Any] = ...) -> Self:
        """A record from its four fields in order; feed() is what makes them."""

    @property
    def kind(self) -> _RecordKind:
        """"message", "unrenderable", "firmware" or "problem"."""
    @property
    def text(self) -> str:
        """The message's JSON, the reason, the firmware record's JSON or the log text(s)."""
    @property
    def problem(self) -> _ProblemWord | None:
        """For a problem, the word that says what happened; else None."""
    @property
    def data(self) -> bytes | None:
        """For a problem, the bytes its log text names; else None."""
    if sys.version_info >= (3, 13):
        def __replace__(self, **changes: Any) -> Self:
            """A copy with some fields changed (copy.replace), as for every struct sequence on 3.13."""

class StreamLagged(RuntimeError):
    """A MessageStream read fell more than 16,384 messages behind.

    str() is "Lagged(n)", as for any RuntimeError the stream raised before
    this class existed; `missed` is n. The next read goes on with the oldest
    message still held.
    """

    missed: int

class StreamEnded(RuntimeError):
    """A MessageStream's parser is gone and every message it held has been read.

    str() is "Stream ended unexpectedly". Every further read raises it again.
    """

@final
class MessageStream:
    """Async iterator over the messages a MessageParser publishes after it was opened.

    Only MessageParser.subscribe() makes one; MessageStream() raises
    TypeError. Each item is one message as compact JSON in a bytes object,
    wrapped in an envelope that names its kind (the device id is not in it):

        {"Treadmill":{"SensorApp":{"msgId":7,"tmData":{"st":"ST_RUN","targetSpeed":30}}}}
        {"Treadmill":{"AnalysisResult":{"foot":"LEFT_FOOT","pattern":"WALK","gaitDuration":1072}}}
        {"Treadmill":{"DfuFrame":{"header":18244,"cmd_type":"TransferData","length":3,"data":[1,2,3],"checksum":45}}}

    SensorApp is a whole message as the msg_resp_callback gets it (keys are
    the .proto fields in lowerCamelCase, fields at their default left out,
    enumerations by name, bytes in base64). AnalysisResult is a message that
    carried a gait result: its body is that result alone. DfuFrame is a
    firmware-update record: snake_case keys, data as an array of byte values.

    The parser keeps its last 16,384 messages. A stream that falls further
    behind fails one read with StreamLagged ("Lagged(n)", a RuntimeError
    whose `missed` is n, the number of messages it missed), and then goes on
    with the oldest message still held. The stream never ends on its own:
    once its parser is gone and the remaining messages are read, every read
    fails with StreamEnded ("Stream ended unexpectedly", a RuntimeError); it
    never raises StopAsyncIteration, so leave an `async for` with break or an
    exception. A read whose future is cancelled before its message arrives
    leaves the message for the next read.
    """

    def __aiter__(self) -> Self:
        """The stream itself."""

    def __anext__(self) -> asyncio.Future[bytes]:
        """A future for the next message's JSON bytes (see the class).

        Needs a running event loop in the calling thread; the read waits on
        the module's worker threads, never blocking the loop. Cancelling the
        future abandons the read; a read cancelled after it took its message
        loses that message (wrap it in asyncio.shield() if that matters).

        Raises:
            RuntimeError: at once when no event loop is running; through
                the future, StreamLagged or StreamEnded (see the class), or
                a plain RuntimeError for a message that has no JSON
                rendering.
        """

@final
class MessageParser:
    """A parser of its own for one device: frames in, callbacks and a message channel out.

    Use one per connected device instead of the process-wide parser behind
    did_receive_data(). It keeps an incomplete frame between receive_data()
    calls, calls the same process-wide callbacks, and publishes every decoded
    message and firmware-update record on its channel, which keeps the last
    16,384 for the streams from subscribe().

    It takes one receive_data() call at a time and does not queue them: a
    second call while one runs raises RuntimeError("Already borrowed"),
    whether it comes from a callback or from another thread (a callback
    that releases the GIL lets other threads run). Give each thread its own
    parser, or feed one parser from one thread (a queue.Queue in front of
    it) or under a lock of your own.
    """

    def __new__(cls, device_id: str, msg_type: MsgType) -> Self:
        """A parser for the device `device_id` of the family `msg_type`.

        Args:
            device_id: any text naming the device; the message-logging
                task's records carry it.
            msg_type: the device family; MsgType.Treadmill for a treadmill.

        Raises:
            TypeError: `device_id` is not a str or `msg_type` not a MsgType
                (an int is refused).
        """

    def receive_data(self, data: _ByteSequence) -> None:
        """Feeds one received chunk, of any size, to this parser.

        Every frame the chunk completes is checked, decrypted and decoded
        inside this call, on this thread: the callbacks run before it
        returns, and the messages are published for this parser's streams.
        Damaged or foreign bytes are logged, never raised.

        Args:
            data: the received bytes (bytes, bytearray, memoryview, or a
                list or tuple of ints 0..255).

        Raises:
            TypeError: `data` is a str, not a sequence, or holds a non-int.
            OverflowError: an item is outside 0..255.
            RuntimeError: "Already borrowed" while another receive_data() of
                this parser runs: called from one of its callbacks, or from
                another thread.
            KeyboardInterrupt, SystemExit: raised by a callback or a logging
                handler during the call; the rest of the chunk is processed
                first.
        """

    def feed(self, data: _ByteSequence) -> list[Record]:
        """Does exactly what receive_data() does, and returns what the chunk completed.

        The callbacks, the streams and the log records see the same as with
        receive_data(); in addition the call returns a Record for each
        message, unrenderable message, firmware-update record and problem,
        in the order they happened. A problem is recorded whether or not a
        log handler wants its record. Records of bytes that another parser
        is fed from a callback belong to that parser's call.

        Args and Raises: as receive_data(), which includes "Already
        borrowed" when called from a callback of this parser's own call.
        """

    def start_message_stream(self) -> asyncio.Future[tuple[()]]:
        """Starts a background task that logs every message this parser publishes from now on.

        Each message becomes a DEBUG record on the logger
        runbelt_sdk.proto.enums: "Received message, device_id: <id>,
        message: ...". Each call starts one more task. A task ends when the
        parser is gone, or, with a WARNING, when it falls 16,384 messages
        behind.

        Returns:
            A future, resolving to () once the task runs.

        Raises:
            RuntimeError: no event loop is running in the calling thread, or
                "Already mutably borrowed" from inside this parser's
                receive_data().
        """

    def subscribe(self) -> MessageStream:
        """A new MessageStream over the messages this parser publishes from now on.

        Each stream sees every message once, independently of the others.
        It may be called at any time, from a callback too, and raises
        nothing.
        """

def get_sdk_version() -> str:
    """The module's version, for example "0.1.6"; the same as the distribution's."""

def get_device_info() -> bytes:
    """A ready-to-send frame asking the device for its identity (serial number, firmware).

    The request is an unencrypted AppSensor with cmd 1 and a msg_id taken
    from a process-wide counter that starts at 1, so every call returns a
    new frame. The device answers with a SensorApp carrying deviceInfo,
    which reaches the callbacks and streams like any other message.
    """

def did_receive_data(data: _ByteSequence) -> None:
    """Feeds one received chunk, of any size, to the process-wide treadmill parser.

    Frames may be split across chunks at any point; an incomplete frame
    waits for the next call. Every frame the chunk completes is checked,
    decrypted and decoded inside this call, on this thread, and the
    registered callbacks run before it returns. Damaged, foreign or
    undecodable bytes become log records (runbelt_sdk.proto.msg_parser,
    runbelt_sdk.proto.enums), never exceptions. Calls from several threads
    are handled one after another (a waiting thread releases the GIL); a
    callback may call did_receive_data() again, and its bytes are processed
    right after the outer call's. A callback must not wait for another
    thread that calls did_receive_data() (hand it a chunk, then join it):
    that thread waits for this call to end, which deadlocks.

    Args:
        data: the received bytes (bytes, bytearray, memoryview, or a list
            or tuple of ints 0..255).

    Raises:
        TypeError: `data` is a str, not a sequence, or holds a non-int.
        OverflowError: an item is outside 0..255.
        KeyboardInterrupt, SystemExit: raised by a callback or a logging
            handler during the call; the rest of the chunk is processed first.
    """

def encrypt(plaintext: _ByteSequence) -> bytes:
    """Seals a payload with AES-128-GCM under the device's key and fixed nonce.

    Returns:
        nonce (12 bytes) | ciphertext | tag (16 bytes). Frames carry the
        part after the nonce: send wrap_message(encrypt(p)[12:]).

    Raises:
        TypeError, OverflowError: `plaintext` is not a byte sequence.
        OSError: the cipher failed; the message is its text.
    """

def decrypt(ciphertext: _ByteSequence) -> bytes:
    """Opens a payload as frames carry it: ciphertext | tag, without the nonce.

    Returns:
        The plaintext.

    Raises:
        TypeError, OverflowError: `ciphertext` is not a byte sequence.
        OSError: "cipher_bytes too short" for fewer than 16 bytes, or
            "AES-GCM decryption or verification failed" when the tag does
            not verify (for example when the nonce was left in front).
    """

def wrap_message(payload: _ByteSequence) -> bytes:
    """Frames an application-encoded payload for the device.

    The payload goes in as it is, not encrypted, with source module 2 and
    destination module 1; encode an AppSensor from proto/treadmill.proto
    with protobuf and pass its bytes (or encrypt(bytes)[12:] for a payload
    that must travel encrypted).

    Returns:
        One complete frame: header, payload, CRC-16.

    Raises:
        TypeError, OverflowError: `payload` is not a byte sequence.
        ValueError: the payload is longer than 65,535 bytes, which the
            frame's length field cannot describe.
    """

def set_gait_data_callback(func: _GaitDataCallback) -> None:
    """Registers the callback for gait results, replacing the previous one.

    Called, after the msg_resp_callback, for every message whose gaResult has
    a pattern or a gait duration, with seven ints:
    func(timestamp, sport_runtime, sport_id, foot, pattern, gait_duration,
    step_load). Mind the order: sport_runtime comes before sport_id. foot
    and pattern are the .proto enumeration values (low 8 bits), step_load
    is the float truncated to an unsigned 32-bit int (negative and NaN give
    0). The return value is ignored; an exception it raises is logged as
    "Error calling callback: ..." on runbelt_sdk.python.callback, except
    KeyboardInterrupt and SystemExit, which the call that ran it raises once
    the chunk is processed.

    Args:
        func: the callable; it is stored as given (nothing checks that it
            is callable, and there is no way to unregister it).
    """

def set_abnormal_event_callback(func: _AbnormalEventCallback) -> None:
    """Registers the callback for abnormal-gait events, replacing the previous one.

    Called, before the gait-data callback, for every message whose gaResult
    has abnormalGait above 0, with four ints:
    func(timestamp, sport_runtime, sport_id, abnormal_gait). The return
    value is ignored; an exception it raises is logged as
    "Error calling callback: ..." on runbelt_sdk.python.callback, except
    KeyboardInterrupt and SystemExit, which the call that ran it raises once
    the chunk is processed.

    Args:
        func: the callable; stored as given, never unregistered.
    """

def set_msg_resp_callback(func: _MsgRespCallback) -> None:
    """Registers the callback that receives every decoded message, replacing the previous one.

    Called first for each message, as func(device, json_text): device is
    always "", json_text the SensorApp as compact JSON, for example

        {"msgId":7,"tmData":{"st":"ST_RUN","targetSpeed":30,"realSpeed":28,"gradient":-2}}
        {"msgId":12,"gaResult":{"timestamp":5200,"foot":"LEFT_FOOT","pattern":"WALK","gaitDuration":1072,"stepLoad":58.25}}

    Keys are the .proto field names in lowerCamelCase in field order; fields
    at their default (0, false, empty) are left out, present sub-messages
    never; enumerations by name; bytes in standard base64; floats in their
    shortest form, NaN and infinity as null. A message that cannot be
    rendered (an enumeration value without a name) gives "". The return
    value and any exception it raises are ignored, except KeyboardInterrupt
    and SystemExit, which the call that ran it raises once the chunk is
    processed.

    Args:
        func: the callable; stored as given, never unregistered.
    """
