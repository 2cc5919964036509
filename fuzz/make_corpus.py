#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ and the oracle frames header.

Every seed is made with independent tools: Google's protobuf (from the
shipped .proto, compiled with grpc_tools), the cryptography package for HKDF
and AES-GCM, binascii for the CRC. Nothing here calls the module under test,
so the fuzzers start from bytes a real device would send.

    python fuzz/make_corpus.py        # needs the [test] extras installed
"""

from __future__ import annotations

import hashlib
import importlib
import shutil
import struct
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROTO = HERE.parent / "proto" / "treadmill.proto"
CORPUS = HERE / "corpus"

# The peers' frame helpers are the tests' own (tests/conftest.py).
sys.path.insert(0, str(HERE.parent / "tests"))
from conftest import crc32_words, frame_v0, frame_v2, seal  # noqa: E402,F401
from conftest import dfu_payload as tests_dfu_payload  # noqa: E402

# The message the parser target plants in its stream and must find again.
ORACLE_MSG_ID = 0x7E57F00D
ORACLE_DFU_DATA = bytes([0xA5, 0x5A, 0x0F, 0xF0, 0x99])

# Configuration byte of the parser target (see parser_fuzzer.cpp).
FAMILY_TREADMILL, FAMILY_IVO, FAMILY_KAVRIN, FAMILY_BRAKKA = range(4)
CFG_EMBED, CFG_EMBED_DFU, CFG_LOG = 0x04, 0x08, 0x10


def load_pb():
    from grpc_tools import protoc

    out = Path(tempfile.mkdtemp(prefix="runbelt-pb-"))
    rc = protoc.main(["protoc", f"-I{PROTO.parent}", f"--python_out={out}", str(PROTO)])
    if rc != 0:
        sys.exit("protoc failed on proto/treadmill.proto")
    sys.path.insert(0, str(out))
    return importlib.import_module("treadmill_pb2")


def dfu_payload(cmd: int, data: bytes, *, checksum: int | None = None, extra: bytes = b"") -> bytes:
    return tests_dfu_payload(cmd, data, checksum=checksum) + extra


def sensor_messages(pb) -> list[bytes]:
    """Realistic SensorApp payloads, one per sub-message and a few mixes."""
    msgs = []

    def add(**fields):
        msgs.append(pb.SensorApp(**fields).SerializeToString())

    add()
    add(msg_id=1)
    add(msg_id=4294967295, device_evt=2)
    add(device_info={"serial_number": "TM-0042-\u00e9\u4e2d", "firmware_revision": "1.2.3"})
    add(ga_result={"msg_id": 5, "timestamp": 123456, "foot": 1, "pattern": 2, "gait_duration": 480,
                   "sport_id": 7, "dbg_data": {"current_range": 1.5, "acc_range": -2.0, "gyro_range": 3e-7},
                   "sport_runtime": 60, "step_load": 71.25, "abnormal_gait": 3})
    add(ga_result={"abnormal_gait": 2, "timestamp": 9})
    add(ota_resp={"state": 5, "offset": 1024})
    add(ota_data={"offset": 4096, "data": bytes(range(64)), "finished": True})
    add(imu_data={"seq_num": 3, "acc_raw_data": bytes(range(24)), "gyro_raw_data": b"\xff" * 12,
                  "eular_raw_data": [0.0, -0.0, 1.0, float("inf"), float("nan")],
                  "acc_correction_data": [0.5, 1e20], "gyro_correction_data": [-1e-7]})
    add(imu_resp={"error": 1, "config": {"imu_mode": 3, "imu_sr": 5}, "acc_coefficient": 0.5,
                  "gyro_coefficient": 2.5})
    add(flex_data={"error": 2, "seq_num": 4, "channel_adc_value": [b"\xff", b"", b"\x01\x02"]})
    add(flex_resp={"error": 3, "config": {"sample_rate": 6}})
    add(tm_data={"msg_id": 7, "st": 2, "target_speed": 30, "real_speed": 28, "gradient": -2})
    add(amps_data={"error": 0, "seq_num": 9, "amps_value": [b"\x00\x10", b"\x20"]})
    full = pb.SensorApp(msg_id=11, device_evt=1)
    full.device_info.serial_number = "SN"
    full.ga_result.pattern = 1
    full.tm_data.st = 1
    full.imu_data.eular_raw_data.extend([1.0, 2.0])
    msgs.append(full.SerializeToString())
    # Wire forms protobuf would not choose on its own: an unknown varint, an
    # unknown group, an unpacked repeated float, a field sent twice, a
    # 10-byte negative varint.
    msgs.append(b"\x38\x05" + pb.SensorApp(msg_id=2).SerializeToString())
    msgs.append(b"\x4b\x08\x01\x4c\x08\x03")
    msgs.append(b"\x52\x05\x3d\x00\x00\x80\x3f")
    msgs.append(b"\xc2\x01\x02\x20\x0a\xc2\x01\x02\x18\x14")
    msgs.append(b"\xc2\x01\x0b\x28" + b"\xff" * 9 + b"\x01")
    return msgs


def write_dir(name: str, seeds: list[bytes]) -> None:
    d = CORPUS / name
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    for s in seeds:
        (d / hashlib.sha1(s).hexdigest()[:16]).write_bytes(s)


def parser_input(config: int, frame_pos: int, cuts: list[int], stream: bytes) -> bytes:
    return (bytes([config]) + struct.pack("<H", frame_pos) + bytes([len(cuts)])
            + b"".join(struct.pack("<H", c) for c in cuts) + stream)


def c_array(name: str, data: bytes) -> str:
    rows = [", ".join(f"0x{b:02x}" for b in data[i : i + 12]) for i in range(0, len(data), 12)]
    body = ",\n    ".join(rows)
    return f"inline constexpr std::uint8_t {name}[] = {{\n    {body}}};\n"


def main() -> None:
    pb = load_pb()
    plaintexts = sensor_messages(pb)
    frames = [frame_v2(seal(p)) for p in plaintexts if p]
    dfu = [
        dfu_payload(0x24, b""),
        dfu_payload(0x23, b"\x10\x20"),
        dfu_payload(0x25, bytes(range(40)), extra=b"\x01\x02"),
        dfu_payload(0x41, b"\x01"),
        dfu_payload(0x42, b"\xff" * 300),
    ]

    write_dir("decode", plaintexts)
    write_dir("dfu", dfu + [b"DG", b"DG\x24\x00\x05\x00\x01"])

    oracle_sensor = frame_v2(seal(pb.SensorApp(msg_id=ORACLE_MSG_ID,
                                               tm_data={"st": 1, "real_speed": 3}).SerializeToString()))
    oracle_dfu = frame_v2(dfu_payload(0x24, ORACLE_DFU_DATA), dst=0x10)

    dfu_frames = [frame_v2(p, dst=0x10) for p in dfu]
    bad = bytearray(frames[3])
    bad[12] ^= 1
    stream = b"\x00\x01" + b"".join(frames[:6]) + bytes(bad) + dfu_frames[1] + b"KVRX\x02" + frames[6]
    swallow = b"KVRX\x02\x13" + struct.pack("<H", len(frames[0]) + 4) + b"\x03\x01\x00"
    tre = CFG_EMBED | FAMILY_TREADMILL
    write_dir("parser", [
        parser_input(tre, 0, [], frames[0]),
        parser_input(tre | CFG_LOG, 40, [5, 200, 301], stream),
        parser_input(tre | CFG_EMBED_DFU, 7, [1, 2, 3], b"".join(dfu_frames)),
        parser_input(tre, 11, [11], swallow + b"\x00" * 8),
        parser_input(tre | CFG_LOG, 3, [], b"\x01\x02\x03" + b"".join(frames[6:12])),
        parser_input(FAMILY_IVO | CFG_LOG, 0, [9], frame_v2(b"\x01\x02", project_id=0x0C) * 2),
        parser_input(FAMILY_KAVRIN | CFG_LOG, 0, [4, 9], frame_v0(b"\x01\x02\x03") + frame_v0(b"")),
        parser_input(FAMILY_BRAKKA, 0, [2], frame_v0(b"\x09" * 5, prefix=b"KvRQ\xaa\xbb")),
    ])

    sealed = [seal(p) for p in plaintexts if p]
    write_dir("open_payload", [b"\x00" + s for s in sealed[:8]]
              + [b"\x01" + p for p in plaintexts[:6]]
              + [b"\x02\x05\x00" + p for p in plaintexts[6:10]]
              + [b"\x00" + b"\x00" * 16, b"\x00" + b"\x00" * 17])

    header = HERE / "oracle_frames.h"
    header.write_text(
        "// Frames the parser target plants in its input and must find again.\n"
        "// Written by fuzz/make_corpus.py with protobuf and cryptography; do not edit.\n"
        "#pragma once\n\n#include <cstdint>\n\nnamespace runbelt::fuzz {\n\n"
        f"inline constexpr std::uint32_t kOracleMsgId = 0x{ORACLE_MSG_ID:08x};\n"
        "// A Treadmill frame carrying an encrypted SensorApp with msg_id kOracleMsgId.\n"
        + c_array("kOracleSensorFrame", oracle_sensor)
        + "// A frame to the DFU module carrying a TransferData record of kOracleDfuData.\n"
        + c_array("kOracleDfuFrame", oracle_dfu)
        + c_array("kOracleDfuData", ORACLE_DFU_DATA)
        + "\n}  // namespace runbelt::fuzz\n")
    print(f"wrote {sum(1 for _ in CORPUS.rglob('*') if _.is_file())} seeds and {header.name}")


if __name__ == "__main__":
    main()
