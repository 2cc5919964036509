"""SensorApp payloads: decoding, JSON text and decoder failures.

Every payload is encrypted and framed by the conftest peers and fed through
did_receive_data; what the module made of it is seen only where an
application sees it: the JSON text handed to the message callback, and the
ERROR record of a payload that does not decode. Payloads are encoded with
Google's protobuf from the shipped proto/treadmill.proto, or written byte by
byte where the point is a malformed or unusual encoding.
"""

from __future__ import annotations

import base64
import json
import logging
import math
import struct
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import runbelt_sdk as rb
from conftest import make_frame, varint

DECODE_LOGGER = "runbelt_sdk.proto.enums"
DECODE_PREFIX = "Decoding error for type runbelt_sdk::generated::treadmill_proto::SensorApp: "


def send(plaintext: bytes) -> list[tuple[str, str]]:
    """Feeds one framed payload; returns the (device, json) calls of the message callback."""
    # The cipher refuses an empty plaintext, so an all-default message has to
    # travel as an explicit default field.
    assert plaintext, "a frame cannot carry an empty payload; send b'\\x08\\x00' instead"
    calls: list[tuple[str, str]] = []
    rb.set_msg_resp_callback(lambda device, text: calls.append((device, text)))
    rb.did_receive_data(make_frame(plaintext))
    return calls


# msg_id 0 written out: the same message as an empty payload.
EXPLICIT_DEFAULT = b"\x08\x00"


def json_of(plaintext: bytes) -> str:
    """The JSON text that one payload produces (exactly one callback call)."""
    calls = send(plaintext)
    assert len(calls) == 1, calls
    device, text = calls[0]
    assert device == ""
    return text


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def decode_errors(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == DECODE_LOGGER and r.levelno == logging.ERROR]


# ---------------------------------------------------------------------------
# An independent rendering of the JSON rules, for the property test.


def _f32_bits(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


def _f32_from_bits(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def shortest_digits(x: float) -> tuple[str, int]:
    """Digits d1..dn and p with x == 0.d1..dn * 10**p: the fewest digits that
    single precision reads back as x (x > 0, finite), nearest x among those.

    Exact rational arithmetic against x's rounding interval, so no double
    rounding through float64 can creep in.
    """
    bits = _f32_bits(x)
    v = Fraction(x)
    pred = Fraction(_f32_from_bits(bits - 1))
    succ = Fraction(_f32_from_bits(bits + 1)) if bits + 1 < 0x7F800000 else v + (v - pred)
    lo, hi = (pred + v) / 2, (v + succ) / 2
    ties_read_back = bits % 2 == 0  # a midpoint rounds to the even neighbour

    def reads_back(c: Fraction) -> bool:
        return lo < c < hi or (ties_read_back and (c == lo or c == hi))

    e = math.floor(math.log10(x))
    while Fraction(10) ** e > v:
        e -= 1
    while Fraction(10) ** (e + 1) <= v:
        e += 1
    for n in range(1, 10):
        scale = Fraction(10) ** (e - n + 1)
        m0 = round(v / scale)
        fits = [m for m in (m0 - 1, m0, m0 + 1) if m > 0 and reads_back(m * scale)]
        if fits:
            # An exact tie between two neighbours goes to the even one, as in
            # correctly rounded decimal conversion.
            m = min(fits, key=lambda m: (abs(m * scale - v), m % 2))
            digits = str(m)
            p = len(digits) + (e - n + 1)
            return digits.rstrip("0") or "0", p
    raise AssertionError(f"no representation for {x!r}")


def float_form(x: float) -> str | None:
    """The float text of our JSON rules; None for the values written as null."""
    if math.isnan(x) or math.isinf(x):
        return None
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    d, p = shortest_digits(abs(x))
    n = len(d)
    if n <= p <= 13:
        body = d + "0" * (p - n) + ".0"
    elif 0 < p < n:
        body = d[:p] + "." + d[p:]
    elif -6 < p <= 0:
        body = "0." + "0" * -p + d
    else:
        body = d[0] + ("." + d[1:] if n > 1 else "") + "e" + str(p - 1)
    return sign + body


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def json_string(s: str) -> str:
    out = []
    for ch in s:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def lower_camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


class InvalidVariant(Exception):
    pass


def _is_repeated(field) -> bool:
    flag = getattr(field, "is_repeated", None)
    return flag if flag is not None else field.label == field.LABEL_REPEATED


def _float_json(x: float) -> str:
    text = float_form(x)
    return "null" if text is None else text


def _b64(b: bytes) -> str:
    return '"' + base64.b64encode(b).decode("ascii") + '"'


def expected_object(msg) -> str:
    members = []
    for f in msg.DESCRIPTOR.fields:
        value = getattr(msg, f.name)
        if _is_repeated(f):
            if not value:
                continue
            if f.type == f.TYPE_FLOAT:
                text = "[" + ",".join(_float_json(x) for x in value) + "]"
            else:
                text = "[" + ",".join(_b64(b) for b in value) + "]"
        elif f.type == f.TYPE_MESSAGE:
            if not msg.HasField(f.name):
                continue
            text = expected_object(value)
        elif f.type == f.TYPE_ENUM:
            if value == 0:
                continue
            row = f.enum_type.values_by_number.get(value)
            if row is None:
                raise InvalidVariant(value)
            text = '"' + row.name + '"'
        elif f.type == f.TYPE_FLOAT:
            if value == 0:
                continue
            text = _float_json(value)
        elif f.type == f.TYPE_BOOL:
            if not value:
                continue
            text = "true"
        elif f.type == f.TYPE_STRING:
            if not value:
                continue
            text = json_string(value)
        elif f.type == f.TYPE_BYTES:
            if not value:
                continue
            text = _b64(value)
        else:  # uint32, int32
            if value == 0:
                continue
            text = str(value)
        members.append('"' + lower_camel(f.name) + '":' + text)
    return "{" + ",".join(members) + "}"


def expected_json(msg) -> str:
    """Our JSON of msg, or "" when an enumeration value has no row."""
    try:
        return expected_object(msg)
    except InvalidVariant:
        return ""


# ---------------------------------------------------------------------------
# JSON text


@pytest.mark.parametrize(
    "fields, expected",
    [
        pytest.param({}, "{}", id="all-defaults"),
        pytest.param(
            {"msg_id": 7, "tm_data": {"st": 2, "target_speed": 30, "real_speed": 28, "gradient": -2}},
            '{"msgId":7,"tmData":{"st":"ST_RUN","targetSpeed":30,"realSpeed":28,"gradient":-2}}',
            id="treadmill-data",
        ),
        pytest.param(
            {"ota_data": {"offset": 0, "data": b"\x01\x02\x03", "finished": True}},
            '{"otaData":{"data":"AQID","finished":true}}',
            id="ota-data",
        ),
        pytest.param(
            {"ga_result": {"foot": 1, "step_load": 1.5, "dbg_data": {}}},
            '{"gaResult":{"foot":"LEFT_FOOT","dbgData":{},"stepLoad":1.5}}',
            id="gait-result-empty-debug",
        ),
        pytest.param(
            {"imu_resp": {"error": 0, "config": {"imu_mode": 3, "imu_sr": 5}, "acc_coefficient": 0.5}},
            '{"imuResp":{"config":{"imuMode":"ACC_GYRO","imuSr":"IMU_SR_90"},"accCoefficient":0.5}}',
            id="imu-config",
        ),
        pytest.param(
            {"flex_data": {"seq_num": 4, "channel_adc_value": [b"\xff", b""]}},
            '{"flexData":{"seqNum":4,"channelAdcValue":["/w==",""]}}',
            id="flex-data-empty-element",
        ),
        pytest.param({"ota_data": {"offset": 0, "finished": False}}, '{"otaData":{}}', id="present-but-empty"),
        pytest.param(
            {"tm_data": {"msg_id": 4294967295, "gradient": -2147483648}},
            '{"tmData":{"msgId":4294967295,"gradient":-2147483648}}',
            id="integer-extremes",
        ),
        pytest.param(
            {"ga_result": {"step_load": float("nan")}}, '{"gaResult":{"stepLoad":null}}', id="nan-is-null"
        ),
        pytest.param({"ga_result": {"step_load": -0.0}}, '{"gaResult":{}}', id="negative-zero-left-out"),
        pytest.param(
            {"imu_data": {"eular_raw_data": [0.0, -0.0, float("inf")]}},
            '{"imuData":{"eularRawData":[0.0,-0.0,null]}}',
            id="zeros-kept-in-lists",
        ),
        pytest.param(
            {"imu_data": {"acc_correction_data": [float("-inf"), float("nan"), 2.0]}},
            '{"imuData":{"accCorrectionData":[null,null,2.0]}}',
            id="non-finite-list-elements",
        ),
    ],
)
def test_json_text(pb, fields, expected):
    assert json_of(pb.SensorApp(**fields).SerializeToString() or EXPLICIT_DEFAULT) == expected


def test_every_key_in_declaration_order(pb):
    msg = pb.SensorApp(
        msg_id=1,
        device_info={"serial_number": "s", "firmware_revision": "f"},
        device_evt=1,
        ga_result={
            "msg_id": 1, "timestamp": 2, "foot": 1, "pattern": 1, "gait_duration": 3, "sport_id": 4,
            "dbg_data": {"current_range": 1.0, "acc_range": 2.0, "gyro_range": 3.0},
            "sport_runtime": 5, "step_load": 6.0, "abnormal_gait": 1,
        },
        ota_resp={"state": 1, "offset": 1},
        ota_data={"offset": 1, "data": b"d", "finished": True},
        imu_data={
            "seq_num": 1, "acc_raw_data": b"a", "gyro_raw_data": b"g", "eular_raw_data": [1.0],
            "acc_correction_data": [1.0], "gyro_correction_data": [1.0],
        },
        imu_resp={"error": 1, "config": {"imu_mode": 1, "imu_sr": 1}, "acc_coefficient": 1.0, "gyro_coefficient": 1.0},
        flex_data={"error": 1, "seq_num": 1, "channel_adc_value": [b"c"]},
        flex_resp={"error": 1, "config": {"sample_rate": 1}},
        tm_data={"msg_id": 1, "st": 1, "target_speed": 1, "real_speed": 1, "gradient": 1},
        amps_data={"error": 1, "seq_num": 1, "amps_value": [b"v"]},
    )
    doc = json.loads(json_of(msg.SerializeToString()))
    expected_keys = {
        None: ["msgId", "deviceInfo", "deviceEvt", "gaResult", "otaResp", "otaData", "imuData", "imuResp",
               "flexData", "flexResp", "tmData", "ampsData"],
        "deviceInfo": ["serialNumber", "firmwareRevision"],
        "gaResult": ["msgId", "timestamp", "foot", "pattern", "gaitDuration", "sportId", "dbgData",
                     "sportRuntime", "stepLoad", "abnormalGait"],
        "otaResp": ["state", "offset"],
        "otaData": ["offset", "data", "finished"],
        "imuData": ["seqNum", "accRawData", "gyroRawData", "eularRawData", "accCorrectionData",
                    "gyroCorrectionData"],
        "imuResp": ["error", "config", "accCoefficient", "gyroCoefficient"],
        "flexData": ["error", "seqNum", "channelAdcValue"],
        "flexResp": ["error", "config"],
        "tmData": ["msgId", "st", "targetSpeed", "realSpeed", "gradient"],
        "ampsData": ["error", "seqNum", "ampsValue"],
    }
    for key, keys in expected_keys.items():
        assert list((doc if key is None else doc[key]).keys()) == keys
    assert list(doc["gaResult"]["dbgData"].keys()) == ["currentRange", "accRange", "gyroRange"]
    assert list(doc["imuResp"]["config"].keys()) == ["imuMode", "imuSr"]
    assert list(doc["flexResp"]["config"].keys()) == ["sampleRate"]


ENUM_ROWS = {
    # field path: protobuf names by value
    ("device_evt",): ["EVENT_UNSPECIFIED", "HARDWARE_ERR", "CALIBRATE_IMU_OK", "CALIBRATE_IMU_FAIL"],
    ("ga_result", "foot"): ["FOOT_STRIKE_UNSPECIFIED", "LEFT_FOOT", "RIGHT_FOOT"],
    ("ga_result", "pattern"): ["GAIT_PATTERN_UNSPECIFIED", "WALK", "RUN"],
    ("ga_result", "abnormal_gait"): ["ABNORMAL_GAIT_UNSPECIFIED", "NO_LOAD", "HANDRAIL_SUPPORTED",
                                     "UNILATERAL_DRAGGING"],
    ("ota_resp", "state"): ["NONE", "DOWNLOADING", "DOWNLOAD_FINISHED", "REBOOTING", "REBOOTED", "ABORT"],
    ("imu_resp", "error"): ["CONFIG_ERR_SUCCESS", "CONFIG_ERR_HARDWARE", "CONFIG_ERR_PARAMETER",
                            "CONFIG_ERR_UNKNOWN"],
    ("flex_resp", "error"): ["CONFIG_ERR_SUCCESS", "CONFIG_ERR_HARDWARE", "CONFIG_ERR_PARAMETER",
                             "CONFIG_ERR_UNKNOWN"],
    ("flex_data", "error"): ["CONFIG_ERR_SUCCESS", "CONFIG_ERR_HARDWARE", "CONFIG_ERR_PARAMETER",
                             "CONFIG_ERR_UNKNOWN"],
    ("amps_data", "error"): ["CONFIG_ERR_SUCCESS", "CONFIG_ERR_HARDWARE", "CONFIG_ERR_PARAMETER",
                             "CONFIG_ERR_UNKNOWN"],
    ("imu_resp", "config", "imu_mode"): ["NOT_SET", "ACC", "GYRO", "ACC_GYRO", "EULER"],
    ("imu_resp", "config", "imu_sr"): ["IMU_SR_UNSPECIFIED", "IMU_SR_OFF", "IMU_SR_25", "IMU_SR_50",
                                       "IMU_SR_100", "IMU_SR_90", "IMU_SR_200", "IMU_SR_400"],
    ("flex_resp", "config", "sample_rate"): ["SAMPLING_RATE_NONE", "SAMPLING_RATE_OFF", "SAMPLING_RATE_25",
                                             "SAMPLING_RATE_50", "SAMPLING_RATE_100", "SAMPLING_RATE_200",
                                             "SAMPLING_RATE_270"],
    ("tm_data", "st"): ["ST_INVALID", "ST_STOP", "ST_RUN", "ST_DECAY"],
}


def _nested(path: tuple[str, ...], value) -> dict:
    fields = {path[-1]: value}
    for name in reversed(path[:-1]):
        fields = {name: fields}
    return fields


def _wrap_json(path: tuple[str, ...], inner: str) -> str:
    for name in reversed(path[:-1]):
        inner = '{"' + lower_camel(name) + '":' + inner + "}"
    return inner


@pytest.mark.parametrize(
    "path, value, name",
    [(path, value, name) for path, names in ENUM_ROWS.items() for value, name in enumerate(names) if value],
)
def test_enum_written_by_protobuf_name(pb, path, value, name):
    inner = '{"' + lower_camel(path[-1]) + '":"' + name + '"}'
    assert json_of(pb.SensorApp(**_nested(path, value)).SerializeToString()) == _wrap_json(path, inner)


@pytest.mark.parametrize(
    "fields",
    [pytest.param(_nested(path, len(names)), id="-".join(path) + f"={len(names)}") for path, names in ENUM_ROWS.items()]
    + [
        pytest.param({"device_evt": 9}, id="device_evt=9"),
        pytest.param({"tm_data": {"st": -1}}, id="negative"),
        pytest.param({"msg_id": 3, "ga_result": {"foot": 1, "pattern": 2, "abnormal_gait": 4}},
                     id="abnormal_gait=4-after-valid-fields"),
        pytest.param({"msg_id": 1, "amps_data": {"seq_num": 2}, "tm_data": {"st": 2147483647}},
                     id="last-member-invalid"),
    ],
)
def test_enum_value_without_row_renders_empty_text(pb, caplog, fields):
    # The payload itself is valid: it decodes (no ERROR record), the message
    # callback still runs, and gets "" in place of the failed rendering.
    assert json_of(pb.SensorApp(**fields).SerializeToString()) == ""
    assert decode_errors(caplog) == []


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1.0"),
        (1.5, "1.5"),
        (-2.5, "-2.5"),
        (100.0, "100.0"),
        (123456789.0, "123456790.0"),
        (16777216.0, "16777216.0"),
        (1e12, "1000000000000.0"),
        (1e13, "1e13"),
        (1.2345678e13, "1.2345678e13"),
        (1e20, "1e20"),
        (3.4028234663852886e38, "3.4028235e38"),
        (12.34, "12.34"),
        (123.456, "123.456"),
        (0.1, "0.1"),
        (0.3, "0.3"),
        (5e-5, "0.00005"),
        (1e-6, "0.000001"),
        (1.5e-6, "0.0000015"),
        (1e-7, "1e-7"),
        (-1e-7, "-1e-7"),
        (1.25e-7, "1.25e-7"),
        (1.1754943508222875e-38, "1.1754944e-38"),
        (1.401298464324817e-45, "1e-45"),
        (float("nan"), "null"),
        (float("inf"), "null"),
        (float("-inf"), "null"),
    ],
)
def test_float_form(pb, value, text):
    payload = pb.SensorApp(ga_result={"step_load": value}).SerializeToString()
    assert json_of(payload) == '{"gaResult":{"stepLoad":' + text + "}}"
    # The same form inside a list, where zeros are written too.
    payload = pb.SensorApp(imu_data={"gyro_correction_data": [value, 0.0, -0.0]}).SerializeToString()
    assert json_of(payload) == '{"imuData":{"gyroCorrectionData":[' + text + ",0.0,-0.0]}}"
    assert float_form(struct.unpack("<f", struct.pack("<f", value))[0]) == (None if text == "null" else text)


@pytest.mark.parametrize(
    "text, escaped",
    [
        ('say "hi"\n\x01', '"say \\"hi\\"\\n\\u0001"'),
        ("back\\slash/solidus", '"back\\\\slash/solidus"'),
        ("\b\t\n\f\r", '"\\b\\t\\n\\f\\r"'),
        ("\x00\x1f\x0b\x7f", '"\\u0000\\u001f\\u000b\x7f"'),
        ("caf\u00e9 \u20ac \U0001f3c3", '"caf\u00e9 \u20ac \U0001f3c3"'),
    ],
)
def test_string_escapes(pb, text, escaped):
    out = json_of(pb.SensorApp(device_info={"firmware_revision": text}).SerializeToString())
    assert out == '{"deviceInfo":{"firmwareRevision":' + escaped + "}}"
    assert json.loads(out)["deviceInfo"]["firmwareRevision"] == text


@pytest.mark.parametrize(
    "data",
    [b"\x00", b"\x00\x01", b"\x00\x01\x02", b"\xfb\xff\xbf", b"\xff\xfe\xfd\xfc", bytes(range(256))],
)
def test_bytes_as_standard_base64(pb, data):
    expected = base64.b64encode(data).decode("ascii")
    msg = pb.SensorApp(ota_data={"data": data}, amps_data={"amps_value": [data, b"", data[:1]]})
    doc = json.loads(json_of(msg.SerializeToString()))
    assert doc["otaData"]["data"] == expected
    assert doc["ampsData"]["ampsValue"] == [expected, "", base64.b64encode(data[:1]).decode("ascii")]


# ---------------------------------------------------------------------------
# Property: random messages encoded by protobuf render by our rules.

U32 = st.integers(0, 2**32 - 1)
I32 = st.integers(-(2**31), 2**31 - 1)
F32 = st.floats(width=32)
TEXT = st.text(max_size=12)
BLOB = st.binary(max_size=12)


@st.composite
def sensor_apps(draw, pb):
    # One message in eight may carry enumeration values without a row.
    loose = draw(st.integers(0, 7)) == 0

    def enum(rows: int):
        return draw(st.integers(-3, rows + 2) if loose else st.integers(0, rows - 1))

    def maybe(make):
        return make() if draw(st.booleans()) else None

    fields = {
        "msg_id": draw(U32),
        "device_evt": enum(4),
        "device_info": maybe(lambda: {"serial_number": draw(TEXT), "firmware_revision": draw(TEXT)}),
        "ga_result": maybe(lambda: {
            "msg_id": draw(U32), "timestamp": draw(U32), "foot": enum(3), "pattern": enum(3),
            "gait_duration": draw(U32), "sport_id": draw(U32), "sport_runtime": draw(U32),
            "step_load": draw(F32), "abnormal_gait": enum(4),
            "dbg_data": maybe(lambda: {"current_range": draw(F32), "acc_range": draw(F32), "gyro_range": draw(F32)}),
        }),
        "ota_resp": maybe(lambda: {"state": enum(6), "offset": draw(U32)}),
        "ota_data": maybe(lambda: {"offset": draw(U32), "data": draw(BLOB), "finished": draw(st.booleans())}),
        "imu_data": maybe(lambda: {
            "seq_num": draw(U32), "acc_raw_data": draw(BLOB), "gyro_raw_data": draw(BLOB),
            "eular_raw_data": draw(st.lists(F32, max_size=5)),
            "acc_correction_data": draw(st.lists(F32, max_size=5)),
            "gyro_correction_data": draw(st.lists(F32, max_size=5)),
        }),
        "imu_resp": maybe(lambda: {
            "error": enum(4), "acc_coefficient": draw(F32), "gyro_coefficient": draw(F32),
            "config": maybe(lambda: {"imu_mode": enum(5), "imu_sr": enum(8)}),
        }),
        "flex_data": maybe(lambda: {"error": enum(4), "seq_num": draw(U32),
                                    "channel_adc_value": draw(st.lists(BLOB, max_size=4))}),
        "flex_resp": maybe(lambda: {"error": enum(4), "config": maybe(lambda: {"sample_rate": enum(7)})}),
        "tm_data": maybe(lambda: {"msg_id": draw(U32), "st": enum(4), "target_speed": draw(U32),
                                  "real_speed": draw(U32), "gradient": draw(I32)}),
        "amps_data": maybe(lambda: {"error": enum(4), "seq_num": draw(U32),
                                    "amps_value": draw(st.lists(BLOB, max_size=4))}),
    }

    def prune(d):
        return {k: prune(v) if isinstance(v, dict) else v for k, v in d.items() if v is not None}

    return pb.SensorApp(**prune(fields))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_random_messages_render_by_the_rules(pb, data):
    msg = data.draw(sensor_apps(pb))
    payload = msg.SerializeToString() or EXPLICIT_DEFAULT
    expected = expected_json(pb.SensorApp.FromString(payload))
    text = json_of(payload)
    assert text == expected
    if text:
        json.loads(text)  # and it is JSON


# ---------------------------------------------------------------------------
# Decoder


def _groups(depth: int, inner: bytes = b"") -> bytes:
    """depth nested groups of the undefined field 7, around inner."""
    return b"\x3b" * depth + inner + b"\x3c" * depth


def _sub(key: bytes, body: bytes) -> bytes:
    return key + varint(len(body)) + body


TEN_BYTE_MINUS_ONE = h("ff ff ff ff ff ff ff ff ff 01")


@pytest.mark.parametrize(
    "payload, expected",
    [
        pytest.param(h("08 00"), "{}", id="explicit-default"),
        pytest.param(h("08 00 18 00"), "{}", id="explicit-defaults"),
        pytest.param(h("22 00"), '{"gaResult":{}}', id="empty-sub-message-present"),
        pytest.param(h("08 05 38 07 18 01"), '{"msgId":5,"deviceEvt":"HARDWARE_ERR"}', id="unknown-field-7-skipped"),
        pytest.param(h("c2 01 0b 28") + TEN_BYTE_MINUS_ONE, '{"tmData":{"gradient":-1}}', id="int32-ten-bytes"),
        pytest.param(h("c2 01 06 28 ff ff ff ff 0f"), '{"tmData":{"gradient":-1}}', id="int32-five-bytes"),
        pytest.param(h("08 85 80 80 80 10"), '{"msgId":5}', id="uint32-high-bits-dropped"),
        pytest.param(h("08") + TEN_BYTE_MINUS_ONE, '{"msgId":4294967295}', id="uint32-ten-bytes"),
        pytest.param(h("32 02 18 02"), '{"otaData":{"finished":true}}', id="bool-any-nonzero"),
        pytest.param(h("32 0b 18") + TEN_BYTE_MINUS_ONE, '{"otaData":{"finished":true}}', id="bool-ten-bytes"),
        pytest.param(
            h("52 0f 3a 08 0000c03f 00000040 3d 000080bf"),
            '{"imuData":{"eularRawData":[1.5,2.0,-1.0]}}',
            id="packed-then-unpacked",
        ),
        pytest.param(h("52 02 3a 00"), '{"imuData":{}}', id="empty-packed-run"),
        pytest.param(
            h("c2 01 02 20 0a c2 01 02 18 14"), '{"tmData":{"targetSpeed":20,"realSpeed":10}}', id="sub-message-merge"
        ),
        pytest.param(
            h("22 07 3a 05 15 0000803f 22 07 3a 05 0d 00000040"),
            '{"gaResult":{"dbgData":{"currentRange":2.0,"accRange":1.0}}}',
            id="merge-two-levels-deep",
        ),
        pytest.param(h("08 01 08 02"), '{"msgId":2}', id="last-scalar-wins"),
        pytest.param(h("12 06 0a 01 61 0a 01 62"), '{"deviceInfo":{"serialNumber":"b"}}', id="text-replaced"),
        pytest.param(h("32 03 12 01 aa 32 03 12 01 bb"), '{"otaData":{"data":"uw=="}}', id="bytes-replaced"),
        pytest.param(
            h("b2 01 03 22 01 01 b2 01 02 22 00"),
            '{"flexData":{"channelAdcValue":["AQ==",""]}}',
            id="repeated-bytes-appended-across-occurrences",
        ),
        pytest.param(
            h("79 0102030405060708 7d 01020304 7a 02 0909 7b 08 01 7b 0d 00000000 7c 7c c2 01 04 30 01 08 03"),
            '{"tmData":{"msgId":3}}',
            id="unknown-fields-of-every-wire-type",
        ),
        pytest.param(
            _sub(h("c2 01"), h("08 03") + _groups(3, h("08 01")) + h("7a 00")),
            '{"tmData":{"msgId":3}}',
            id="unknown-fields-inside-sub-message",
        ),
        pytest.param(_groups(100), "{}", id="100-groups-at-top"),
        pytest.param(_groups(99, h("08 01")), "{}", id="99-groups-and-a-varint-at-top"),
        pytest.param(_sub(h("c2 01"), _groups(99)), '{"tmData":{}}', id="99-groups-in-sub-message"),
        pytest.param(
            _sub(h("22"), _sub(h("3a"), _groups(98))), '{"gaResult":{"dbgData":{}}}', id="98-groups-two-levels-down"
        ),
        pytest.param(h("12 0a 0a 08 f0 9f 8f 83 ef bf bf 41"), '{"deviceInfo":{"serialNumber":"\U0001f3c3\uffffA"}}',
                     id="utf8-four-byte-and-noncharacter"),
    ],
)
def test_decodes(caplog, payload, expected):
    assert json_of(payload) == expected
    assert decode_errors(caplog) == []


def decode_error_text(description: str, stack: list[tuple[str, str]]) -> str:
    entries = ", ".join(f'("{message}", "{field}")' for message, field in stack)
    return f'DecodeError {{ description: "{description}", stack: [{entries}] }}'


IMU = ("SensorApp", "imu_data")
GA = ("SensorApp", "ga_result")
WT = "invalid wire type: "
UTF8 = "invalid string value: data is not UTF-8 encoded"


@pytest.mark.parametrize(
    "payload, description, stack",
    [
        pytest.param(h("80"), "invalid varint", [], id="key-cut"),
        pytest.param(h("08"), "invalid varint", [("SensorApp", "msg_id")], id="value-missing"),
        pytest.param(h("08 ff ff"), "invalid varint", [("SensorApp", "msg_id")], id="value-cut"),
        pytest.param(h("08 ff ff ff ff ff ff ff ff ff 02"), "invalid varint", [("SensorApp", "msg_id")],
                     id="tenth-byte-2"),
        pytest.param(h("08 ff ff ff ff ff ff ff ff ff 81 00"), "invalid varint", [("SensorApp", "msg_id")],
                     id="eleven-bytes"),
        pytest.param(h("80 80 80 80 10"), "invalid key value: 4294967296", [], id="key-too-big"),
        pytest.param(h("0e"), "invalid wire type value: 6", [], id="wire-type-6"),
        pytest.param(h("0f"), "invalid wire type value: 7", [], id="wire-type-7"),
        pytest.param(h("06"), "invalid wire type value: 6", [], id="field-0-wire-type-6"),
        pytest.param(h("00"), "invalid tag value: 0", [], id="tag-0"),
        pytest.param(h("02 00"), "invalid tag value: 0", [], id="tag-0-length-delimited"),
        pytest.param(h("0a 00"), WT + "LengthDelimited (expected Varint)", [("SensorApp", "msg_id")],
                     id="msg_id-length-delimited"),
        pytest.param(h("c8 01 05"), WT + "Varint (expected LengthDelimited)", [("SensorApp", "amps_data")],
                     id="message-as-varint"),
        pytest.param(h("11 0000000000000000"), WT + "SixtyFourBit (expected LengthDelimited)",
                     [("SensorApp", "device_info")], id="message-as-64-bit"),
        pytest.param(h("ca 01 02 12 00"), WT + "LengthDelimited (expected Varint)",
                     [("AmpsData", "seq_num"), ("SensorApp", "amps_data")], id="amps-seq_num"),
        pytest.param(h("52 02 38 01"), WT + "Varint (expected ThirtyTwoBit)", [("ImuData", "eular_raw_data"), IMU],
                     id="repeated-float-as-varint"),
        pytest.param(h("22 02 48 01"), WT + "Varint (expected ThirtyTwoBit)",
                     [("GaitAnalysisResult", "step_load"), GA], id="float-as-varint"),
        pytest.param(h("22 01 0b"), WT + "StartGroup (expected Varint)", [("GaitAnalysisResult", "msg_id"), GA],
                     id="uint32-as-group"),
        pytest.param(h("22 01 0c"), WT + "EndGroup (expected Varint)", [("GaitAnalysisResult", "msg_id"), GA],
                     id="uint32-as-end-group"),
        pytest.param(h("22 05 0d 00000000"), WT + "ThirtyTwoBit (expected Varint)",
                     [("GaitAnalysisResult", "msg_id"), GA], id="uint32-as-32-bit"),
        pytest.param(h("b2 01 05 25 00000000"), WT + "ThirtyTwoBit (expected LengthDelimited)",
                     [("FlexData", "channel_adc_value"), ("SensorApp", "flex_data")], id="repeated-bytes-as-32-bit"),
        pytest.param(h("22 04 3a 02 0a 00"), WT + "LengthDelimited (expected ThirtyTwoBit)",
                     [("DebugInfo", "current_range"), ("GaitAnalysisResult", "dbg_data"), GA], id="three-levels"),
        pytest.param(h("12 03 0a 01 ff"), UTF8, [("DeviceInfo", "serial_number"), ("SensorApp", "device_info")],
                     id="utf8-ff"),
        pytest.param(h("12 04 0a 02 c0 af"), UTF8, [("DeviceInfo", "serial_number"), ("SensorApp", "device_info")],
                     id="utf8-overlong"),
        pytest.param(h("12 05 12 03 ed a0 80"), UTF8,
                     [("DeviceInfo", "firmware_revision"), ("SensorApp", "device_info")], id="utf8-surrogate"),
        pytest.param(h("12 06 0a 04 f4 90 80 80"), UTF8,
                     [("DeviceInfo", "serial_number"), ("SensorApp", "device_info")], id="utf8-above-10ffff"),
        pytest.param(h("12 04 0a 02 41 e2"), UTF8, [("DeviceInfo", "serial_number"), ("SensorApp", "device_info")],
                     id="utf8-truncated"),
        pytest.param(h("52 05 3a 04 00 00 80"), "buffer underflow", [("ImuData", "eular_raw_data"), IMU],
                     id="packed-run-past-end"),
        pytest.param(h("52 05 08"), "buffer underflow", [IMU], id="sub-message-past-end"),
        pytest.param(h("22 03 4d 00 00"), "buffer underflow", [("GaitAnalysisResult", "step_load"), GA],
                     id="float-cut"),
        pytest.param(h("52 08 3a 06 0000803f 0000803f"), "delimited length exceeded",
                     [("ImuData", "eular_raw_data"), IMU], id="packed-run-of-6"),
        pytest.param(h("52 08 3a 06 0000803f 0000"), "buffer underflow", [("ImuData", "eular_raw_data"), IMU],
                     id="packed-run-of-6-at-end"),
        pytest.param(h("52 02 08 96 01"), "delimited length exceeded", [IMU], id="field-ends-beyond-sub-message"),
        pytest.param(h("3d 00 00"), "buffer underflow", [], id="unknown-32-bit-cut"),
        pytest.param(h("79 01 02 03"), "buffer underflow", [], id="unknown-64-bit-cut"),
        pytest.param(h("7a 05 01"), "buffer underflow", [], id="unknown-length-delimited-cut"),
        pytest.param(h("7c"), "unexpected end group tag", [], id="end-group-alone"),
        pytest.param(h("7b 84 01"), "unexpected end group tag", [], id="end-group-other-number"),
        pytest.param(h("7b 08 01"), "invalid varint", [], id="group-never-ends"),
        pytest.param(h("7b 0e"), "invalid wire type value: 6", [], id="bad-key-inside-group"),
        pytest.param(h("22 01 7c"), "unexpected end group tag", [GA], id="end-group-in-sub-message"),
        pytest.param(h("22 04 3a 02 5c 00"), "unexpected end group tag", [("GaitAnalysisResult", "dbg_data"), GA],
                     id="end-group-two-levels-down"),
        pytest.param(_groups(101), "recursion limit reached", [], id="101-groups"),
        pytest.param(_groups(100, h("08 01")), "recursion limit reached", [], id="100-groups-and-a-varint"),
        pytest.param(_sub(h("c2 01"), _groups(100)), "recursion limit reached", [("SensorApp", "tm_data")],
                     id="100-groups-in-sub-message"),
        pytest.param(_sub(h("22"), _sub(h("3a"), _groups(99))), "recursion limit reached",
                     [("GaitAnalysisResult", "dbg_data"), GA], id="99-groups-two-levels-down"),
    ],
)
def test_decode_failure_is_logged(caplog, payload, description, stack):
    assert send(payload) == []
    assert decode_errors(caplog) == [DECODE_PREFIX + decode_error_text(description, stack)]


def test_payload_cut_inside_imu_data(pb, caplog):
    imu = pb.ImuData(seq_num=300, acc_raw_data=b"abc", eular_raw_data=[1.0, 2.0])
    payload = pb.SensorApp(msg_id=1, imu_data=imu).SerializeToString()
    body_len = len(imu.SerializeToString())
    body_start = len(payload) - body_len
    for cut in range(body_start, len(payload)):
        caplog.clear()
        assert send(payload[:cut]) == []
        assert decode_errors(caplog) == [DECODE_PREFIX + decode_error_text("buffer underflow", [IMU])], cut
