"""The protobuf classes of treadmill.proto, for scripts that encode messages.

Applications normally generate them once, as part of their build:

    python -m grpc_tools.protoc -Iproto --python_out=src proto/treadmill.proto

and then `import treadmill_pb2`. The example scripts do the same on the fly,
into a scratch folder, so that they need nothing checked in but the .proto.
Needs `pip install protobuf grpcio-tools` (or protoc on PATH).
"""

from __future__ import annotations

import importlib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from types import ModuleType

from runbelt import proto_path

# The schema that ships in the runbelt package (the repository's copy when
# run from a source tree).
PROTO = proto_path()


def load_proto(proto: Path = PROTO) -> ModuleType:
    """treadmill_pb2, generated from the .proto into a scratch folder."""
    try:
        return importlib.import_module("treadmill_pb2")
    except ImportError:
        pass
    out = Path(tempfile.mkdtemp(prefix="runbelt-pb-"))
    args = [f"-I{proto.parent}", f"--python_out={out}", str(proto)]
    try:
        from grpc_tools import protoc  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        exe = shutil.which("protoc")
        if not exe:
            sys.exit("this script needs grpcio-tools (pip install grpcio-tools) or protoc on PATH")
        subprocess.run([exe, *args], check=True)
    else:
        if protoc.main(["protoc", *args]) != 0:
            sys.exit(f"protoc failed on {proto}")
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("treadmill_pb2")
    finally:
        sys.path.remove(str(out))
