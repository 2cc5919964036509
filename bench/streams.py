"""Deterministic streams of valid encrypted Treadmill frames for the benchmark.

Frames are made with third-party tools only (protobuf from the shipped
.proto, the cryptography package's HKDF and AES-GCM, binascii's CRC), never
with the module under test, so the benchmark cannot flatter a bug.
"""

from __future__ import annotations

import importlib
import random
import struct
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = Path(__file__).resolve().parent.parent
PROTO = ROOT / "proto" / "treadmill.proto"

# The device's key material, nonce and frame helpers are the tests' own
# (tests/conftest.py). A module built with other key settings fails the
# benchmark's agreement check rather than measuring frames it cannot open.
sys.path.insert(0, str(ROOT / "tests"))
from conftest import INFO, IKM, NONCE, frame_v2, payload_key  # noqa: E402,F401
from conftest import TREADMILL_PREFIX as PREFIX  # noqa: E402,F401 (the peer takes it from here)

HEADER_LEN = 11
CRC_LEN = 2

# The parser holds at most 81,920 bytes; the one-chunk stream stays under it.
BUFFER_MAX_SIZE = 81920

# Share of each kind of message in the mix, and what they look like: a
# treadmill streams IMU blocks and speed reports all the time, a gait result
# per step, and its identity now and then.
MIX = (("imu", 35), ("treadmill", 30), ("gait", 30), ("device_info", 5))
KINDS = tuple(kind for kind, _ in MIX)


def load_pb(out_dir: Path | None = None):
    """treadmill_pb2, generated from the shipped .proto by protoc."""
    from grpc_tools import protoc

    if out_dir is None:
        # Once imported the module needs its file no more.
        with tempfile.TemporaryDirectory(prefix="runbelt-bench-pb-") as scratch:
            return load_pb(Path(scratch))
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rc = protoc.main(["protoc", f"-I{PROTO.parent}", f"--python_out={out}", str(PROTO)])
    if rc != 0:
        raise RuntimeError("protoc failed on proto/treadmill.proto")
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("treadmill_pb2")
    finally:
        sys.path.remove(str(out))


def _f32(x: float) -> float:
    """x rounded to single precision, as the device holds it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def make_message(pb, kind: str, i: int, rng: random.Random):
    """One SensorApp of the given kind; i numbers the messages."""
    msg = pb.SensorApp(msg_id=i + 1)
    if kind == "imu":
        imu = msg.imu_data
        imu.seq_num = i
        # Two samples of three 16-bit axes each, as the sensor reads them.
        imu.acc_raw_data = rng.randbytes(12)
        imu.gyro_raw_data = rng.randbytes(12)
        imu.eular_raw_data.extend(_f32(rng.uniform(-180.0, 180.0)) for _ in range(3))
        imu.acc_correction_data.extend(_f32(rng.uniform(-0.05, 0.05)) for _ in range(3))
    elif kind == "treadmill":
        tm = msg.tm_data
        tm.msg_id = i
        tm.st = 2  # ST_RUN
        tm.target_speed = rng.randrange(30, 160)
        tm.real_speed = max(1, tm.target_speed + rng.randrange(-3, 4))
        tm.gradient = rng.randrange(-3, 16)
    elif kind == "gait":
        ga = msg.ga_result
        ga.msg_id = i
        ga.timestamp = 1_718_000_000 + i * 7
        ga.foot = 1 + i % 2
        ga.pattern = rng.choice((1, 2))
        ga.gait_duration = rng.randrange(300, 900)
        ga.sport_id = 42
        ga.sport_runtime = 600 + i
        ga.step_load = _f32(round(rng.uniform(200.0, 900.0), 1))
        if i % 10 == 0:
            ga.abnormal_gait = rng.choice((1, 2, 3))
            dbg = ga.dbg_data
            dbg.current_range = 2.0
            dbg.acc_range = 16.0
            dbg.gyro_range = 2000.0
    elif kind == "device_info":
        msg.device_info.serial_number = f"RB-TM2403-{100000 + i:06d}"
        msg.device_info.firmware_revision = "2.3.17"
    else:
        raise ValueError(f"unknown message kind {kind!r}")
    return msg


@dataclass
class Stream:
    frames: list[bytes]
    kinds: list[str]

    @property
    def data(self) -> bytes:
        return b"".join(self.frames)

    def chunked(self, chunking: str) -> list[bytes]:
        """The stream cut as a transport would deliver it."""
        if chunking == "frame":
            return list(self.frames)
        data = self.data
        size = CHUNKINGS[chunking]
        if size == 0:
            return [data]
        return [data[i : i + size] for i in range(0, len(data), size)]


# Name -> chunk size in bytes (0: the whole stream in one call).
CHUNKINGS = {"frame": -1, "20 B": 20, "4 KiB": 4096, "80 KiB": 0}


def build_stream(
    pb, *, seed: int = 20240613, limit: int = BUFFER_MAX_SIZE - 1, kinds: tuple[str, ...] | None = None
) -> Stream:
    """Frames of the mix (or of `kinds` only) until the next would pass `limit` bytes."""
    rng = random.Random(seed)
    names = [k for k, _ in MIX]
    weights = [w for _, w in MIX]
    aead = AESGCM(payload_key())
    frames: list[bytes] = []
    chosen: list[str] = []
    total = 0
    i = 0
    while True:
        kind = rng.choices(names, weights)[0] if kinds is None else kinds[i % len(kinds)]
        payload = aead.encrypt(NONCE, make_message(pb, kind, i, rng).SerializeToString(), None)
        frame = frame_v2(payload)
        if total + len(frame) > limit:
            break
        frames.append(frame)
        chosen.append(kind)
        total += len(frame)
        i += 1
    return Stream(frames, chosen)
