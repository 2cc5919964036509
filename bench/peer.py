"""The pipeline an application would write without runbelt_sdk.

A competent pure-Python equivalent of what the module does for each received
chunk: find the frames in a buffer that keeps a read position and is
compacted once per call, check binascii's CRC-16/XMODEM, derive the payload
key with the cryptography package's HKDF (PeerParser: per frame, as the
module once did; PeerParserKeyOnce: once, as the module now does), open the
payload with its AESGCM, parse it with Google's protobuf, render the
JSON text with the module's rules, and call the application's callback.

The renderer follows the module's JSON rules: lowerCamelCase keys in field
order, defaults left out, enumerations by name, bytes as base64, floats in
the shortest form that reads back to the same single-precision value, NaN and
the infinities as null. bench/run.py checks, frame by frame, that it writes
exactly the module's text before timing anything.
"""

from __future__ import annotations

import base64
import binascii
import json
import math
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from google.protobuf.descriptor import FieldDescriptor

from streams import CRC_LEN, HEADER_LEN, IKM, INFO, NONCE, PREFIX


class InvalidVariant(ValueError):
    """An enumeration value that has no name: the module renders nothing."""


# --- JSON ----------------------------------------------------------------

_F32 = struct.Struct("<f")


def float_form(x: float) -> str:
    """Shortest decimal digits that read back to the same float32, placed
    as the module places them."""
    if math.isnan(x) or math.isinf(x):
        return "null"
    if x == 0.0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    # Six digits always separate float32 values that are further apart than
    # a digit step, so a shorter answer shows up as trailing zeros of the
    # six-digit form; nine digits always round-trip.
    for precision in (6, 7, 8, 9):
        text = "%.*e" % (precision - 1, x)
        try:
            if _F32.unpack(_F32.pack(float(text)))[0] == x:
                break
        except OverflowError:
            continue
    mantissa, exponent = text.split("e")
    sign = ""
    if mantissa[0] == "-":
        sign, mantissa = "-", mantissa[1:]
    digits = mantissa.replace(".", "").rstrip("0")
    n = len(digits)
    p = int(exponent) + 1  # value = 0.d1...dn x 10^p
    if n <= p <= 13:
        body = digits + "0" * (p - n) + ".0"
    elif 0 < p < n:
        body = digits[:p] + "." + digits[p:]
    elif -6 < p <= 0:
        body = "0." + "0" * -p + digits
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + str(p - 1)
    return sign + body


def _is_repeated(fd) -> bool:
    flag = getattr(fd, "is_repeated", None)
    return flag if flag is not None else fd.label == FieldDescriptor.LABEL_REPEATED


def _scalar_writer(fd):
    t = fd.type
    if t in (FieldDescriptor.TYPE_UINT32, FieldDescriptor.TYPE_INT32):
        return str
    if t == FieldDescriptor.TYPE_BOOL:
        return lambda v: "true" if v else "false"
    if t == FieldDescriptor.TYPE_FLOAT:
        return float_form
    if t == FieldDescriptor.TYPE_STRING:
        return lambda v: json.dumps(v, ensure_ascii=False)
    if t == FieldDescriptor.TYPE_BYTES:
        return lambda v: '"' + base64.b64encode(v).decode("ascii") + '"'
    if t == FieldDescriptor.TYPE_ENUM:
        names = {value.number: '"' + value.name + '"' for value in fd.enum_type.values}

        def enum_name(v):
            try:
                return names[v]
            except KeyError:
                raise InvalidVariant(v) from None

        return enum_name
    if t == FieldDescriptor.TYPE_MESSAGE:
        return render_object
    raise TypeError(f"no JSON rule for field {fd.full_name}")


# FieldDescriptor -> ('"key":', value writer, is a plain float), built on first use.
_WRITERS: dict = {}


def _writer(fd):
    entry = _WRITERS.get(fd)
    if entry is None:
        one = _scalar_writer(fd)
        if _is_repeated(fd):
            write = lambda values, one=one: "[" + ",".join(map(one, values)) + "]"  # noqa: E731
        else:
            write = one
        is_float = fd.type == FieldDescriptor.TYPE_FLOAT and not _is_repeated(fd)
        entry = _WRITERS[fd] = ('"' + fd.json_name + '":', write, is_float)
    return entry


def render_object(msg) -> str:
    """The compact JSON object of a message (ListFields: set fields in field order)."""
    parts = []
    for fd, value in msg.ListFields():
        key, write, is_float = _writer(fd)
        if is_float and value == 0.0:
            continue  # -0.0 is left out like 0.0
        parts.append(key + write(value))
    return "{" + ",".join(parts) + "}"


def render_json(msg) -> str:
    """The text the module hands to the message callback ("" if it cannot render)."""
    try:
        return render_object(msg)
    except InvalidVariant:
        return ""


# --- Frames --------------------------------------------------------------


class PeerParser:
    """Chunks in, callbacks out, for one device."""

    def __init__(self, sensor_app_class, on_message):
        self._buf = bytearray()
        self._from_string = sensor_app_class.FromString
        self._on_message = on_message

    def receive_data(self, chunk: bytes) -> None:
        buf = self._buf
        buf += chunk
        size = len(buf)
        pos = 0
        while True:
            start = buf.find(PREFIX, pos)
            if start < 0:
                # Keep what may be the beginning of a prefix split across chunks.
                pos = max(pos, size - (len(PREFIX) - 1))
                break
            if size - start < HEADER_LEN:
                pos = start
                break
            end = start + HEADER_LEN + (buf[start + 6] | buf[start + 7] << 8) + CRC_LEN
            if end > size:
                pos = start
                break
            frame = bytes(buf[start:end])
            if binascii.crc_hqx(frame[:-CRC_LEN], 0) != int.from_bytes(frame[-CRC_LEN:], "little"):
                pos = start + 1  # resynchronise on the next prefix
                continue
            self._handle(frame[HEADER_LEN:-CRC_LEN])
            pos = end
        del buf[:pos]

    def _handle(self, payload: bytes) -> None:
        key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=INFO).derive(IKM)
        plaintext = AESGCM(key).decrypt(NONCE, payload, None)
        self._on_message("", render_json(self._from_string(plaintext)))


class PeerParserKeyOnce(PeerParser):
    """The same pipeline with the key derived once and one AESGCM object kept:
    what a developer who noticed that the key never changes would write."""

    def __init__(self, sensor_app_class, on_message):
        super().__init__(sensor_app_class, on_message)
        key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=INFO).derive(IKM)
        self._decrypt = AESGCM(key).decrypt

    def _handle(self, payload: bytes) -> None:
        plaintext = self._decrypt(NONCE, payload, None)
        self._on_message("", render_json(self._from_string(plaintext)))


def time_steps(sensor_app_class, frames: list[bytes]) -> dict[str, float]:
    """Nanoseconds per frame of each step of the pipeline alone, over `frames`."""
    import time

    payloads = [f[HEADER_LEN:-CRC_LEN] for f in frames]
    key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=INFO).derive(IKM)
    plaintexts = [AESGCM(key).decrypt(NONCE, p, None) for p in payloads]
    messages = [sensor_app_class.FromString(p) for p in plaintexts]
    from_string = sensor_app_class.FromString
    steps = {
        "crc_hqx": lambda: [binascii.crc_hqx(f[:-CRC_LEN], 0) for f in frames],
        "HKDF": lambda: [
            HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=INFO).derive(IKM) for _ in frames
        ],
        "AESGCM": lambda: [AESGCM(key).decrypt(NONCE, p, None) for p in payloads],
        "protobuf parse": lambda: [from_string(p) for p in plaintexts],
        "JSON render": lambda: [render_json(m) for m in messages],
    }
    out = {}
    for name, run in steps.items():
        t0 = time.perf_counter_ns()
        run()
        out[name] = (time.perf_counter_ns() - t0) / len(frames)
    return out
