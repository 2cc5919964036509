"""The extension carries its own OpenSSL: it shows the process nothing but its
entry point, works beside the interpreter's ssl and hashlib (which load the
system's libcrypto), and runs where the system's libcrypto cannot be loaded.

A source build on a machine without libcrypto.a links the shared library;
the tests that need the linked-in copy then skip, unless
RUNBELT_REQUIRE_SELF_CONTAINED=1 (set by .ci/run, which tests the release
wheel) turns that into a failure.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import runbelt_sdk
from conftest import make_frame

ELFFile = pytest.importorskip("elftools.elf.elffile", reason="pyelftools comes with auditwheel, in the test extra").ELFFile

MODULE = Path(runbelt_sdk.__file__)
# What a manylinux wheel may take from the system besides the interpreter.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
                    "libpthread.so.0", "libdl.so.2", "librt.so.1"}


def dynamic_linkage(path: Path) -> tuple[list[str], set[str], set[str]]:
    """(DT_NEEDED entries, defined global symbols, undefined symbols) of a shared object."""
    with path.open("rb") as f:
        elf = ELFFile(f)
        needed = [tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags()
                  if tag.entry.d_tag == "DT_NEEDED"]
        defined, undefined = set(), set()
        for sym in elf.get_section_by_name(".dynsym").iter_symbols():
            if not sym.name:
                continue
            if sym["st_shndx"] == "SHN_UNDEF":
                undefined.add(sym.name)
            elif sym["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE"):
                defined.add(sym.name)
    return needed, defined, undefined


@pytest.fixture(scope="module")
def linkage():
    return dynamic_linkage(MODULE)


@pytest.fixture(scope="module")
def own_openssl(linkage):
    shared = [n for n in linkage[0] if n.startswith(("libcrypto", "libssl"))]
    if shared:
        reason = f"this build links the system's {', '.join(shared)} (it was made without libcrypto.a)"
        if os.environ.get("RUNBELT_REQUIRE_SELF_CONTAINED") == "1":
            pytest.fail(reason)
        pytest.skip(reason)


def test_the_entry_point_is_the_only_symbol_shown(linkage):
    # Anything else visible (OpenSSL's EVP_*, libstdc++'s std::) could take
    # the place of another library's own copy in this process.
    assert linkage[1] == {"PyInit_runbelt_sdk"}


def test_needs_only_the_c_library_and_libgcc(linkage, own_openssl):
    needed, _, undefined = linkage
    if any(name.startswith("__asan_") for name in undefined):
        pytest.skip("a sanitizer build keeps the shared libstdc++ so ASan sees every allocation")
    assert set(needed) <= SYSTEM_LIBRARIES, needed


def system_openssl_files() -> list[str]:
    """The libcrypto and libssl files that the interpreter's _ssl loads, found the way it finds them."""
    probe = ("import _ssl, _hashlib\n"
             "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps')"
             " if '/libcrypto.so' in l or '/libssl.so' in l})))")
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        pytest.skip(f"this interpreter has no working ssl module: {result.stderr.strip()[-300:]}")
    return result.stdout.split()


def sensor_app_frame(pb) -> tuple[bytes, dict]:
    msg = pb.SensorApp(msg_id=7, tm_data=pb.TreadmillData(st=pb.ST_RUN, target_speed=30, real_speed=28,
                                                          gradient=-2))
    from google.protobuf import json_format

    return make_frame(msg.SerializeToString()), json_format.MessageToDict(msg)


SIDE_BY_SIDE = r"""
import os, sys

# Loaded first and into the global namespace, every symbol the module showed
# would win over the same name in the system's libcrypto loaded after it.
sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
import runbelt_sdk
sys.setdlopenflags(os.RTLD_NOW)

import hashlib, json, socket, ssl, threading

frame = bytes.fromhex(os.environ["RB_FRAME"])
texts = []
runbelt_sdk.set_msg_resp_callback(lambda device, text: texts.append(text))

server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain(os.environ["RB_CERT"], os.environ["RB_KEY"])
client_ctx = ssl.create_default_context(cafile=os.environ["RB_CERT"])
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(30)

def serve():
    conn, _ = listener.accept()
    with server_ctx.wrap_socket(conn, server_side=True) as tls:
        tls.settimeout(30)
        while data := tls.recv(4096):
            tls.sendall(hashlib.sha256(data).digest())

server = threading.Thread(target=serve, daemon=True)
server.start()
rounds = 200
with socket.create_connection(listener.getsockname(), timeout=30) as raw:
    with client_ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        for i in range(rounds):
            sealed = runbelt_sdk.encrypt(frame)
            assert runbelt_sdk.decrypt(sealed[12:]) == frame
            runbelt_sdk.did_receive_data(frame)
            tls.sendall(sealed)
            digest = b""
            while len(digest) < 32:
                digest += tls.recv(32 - len(digest))
            assert digest == hashlib.sha256(sealed).digest()
            assert hashlib.pbkdf2_hmac("sha1", b"password", b"salt", 1, 20).hex() == \
                "0c60c80f961f0e71f3a9b524af6012062fe037a6"
        cipher = tls.cipher()[0]
server.join(30)
maps = open("/proc/self/maps").read()
print(json.dumps({"texts": texts, "rounds": rounds, "cipher": cipher, "ssl": ssl.OPENSSL_VERSION,
                  "system_libcrypto_mapped": "/libcrypto.so" in maps}))
"""


def test_works_beside_the_interpreters_ssl_and_hashlib(pb, tmp_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import datetime

    pytest.importorskip("ssl", reason="this interpreter was built without ssl")
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    (tmp_path / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                         serialization.PrivateFormat.PKCS8,
                                                         serialization.NoEncryption()))
    frame, expected = sensor_app_frame(pb)
    env = dict(os.environ, RB_FRAME=frame.hex(), RB_CERT=str(tmp_path / "cert.pem"),
               RB_KEY=str(tmp_path / "key.pem"))
    result = subprocess.run([sys.executable, "-c", SIDE_BY_SIDE], capture_output=True, text=True,
                            timeout=300, env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout)
    assert report["system_libcrypto_mapped"], "the interpreter's ssl did not load the system's libcrypto"
    assert len(report["texts"]) == report["rounds"]
    assert all(json.loads(text) == expected for text in report["texts"])


IN_NAMESPACE = r"""
import ctypes, json, os, sys

try:
    ctypes.CDLL("libcrypto.so.3")
except OSError:
    pass
else:
    sys.exit("the system's libcrypto.so.3 still loads")
try:
    import _ssl
except ImportError:
    pass
else:
    sys.exit("the interpreter's ssl still loads")

import runbelt_sdk

texts = []
runbelt_sdk.set_msg_resp_callback(lambda device, text: texts.append(text))
runbelt_sdk.did_receive_data(bytes.fromhex(os.environ["RB_FRAME"]))
sealed = runbelt_sdk.encrypt(b"payload")
maps = [l.split()[-1] for l in open("/proc/self/maps") if "libcrypto" in l or "libssl" in l]
print(json.dumps({"texts": texts, "round_trip": runbelt_sdk.decrypt(sealed[12:]).decode(), "mapped": maps}))
"""

# Bind /dev/null over each file in a private mount namespace: only this
# child, and nothing else on the machine, sees them hidden.
HIDE_AND_RUN = 'py="$1"; script="$2"; shift 2; for f do mount --bind /dev/null "$f"; done; exec "$py" -c "$script"'


def test_runs_where_the_systems_libcrypto_cannot_be_loaded(pb, own_openssl, tmp_path):
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare program (util-linux) to make a private mount namespace")
    hidden = system_openssl_files()
    assert any(re.search(r"/libcrypto\.so\.3$", path) for path in hidden), hidden
    attempts = []
    for flags in (["--mount"], ["--user", "--map-root-user", "--mount"]):
        command = [unshare, *flags, "--propagation", "private"]
        probe = subprocess.run([*command, "sh", "-c", HIDE_AND_RUN, "sh", sys.executable, "pass", *hidden],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode == 0:
            break
        attempts.append(f"unshare {' '.join(flags)}: {probe.stderr.strip()[-200:]}")
    else:
        pytest.skip("cannot make a private mount namespace here: " + "; ".join(attempts))

    frame, expected = sensor_app_frame(pb)
    result = subprocess.run([*command, "sh", "-c", HIDE_AND_RUN, "sh", sys.executable, IN_NAMESPACE, *hidden],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path,
                            env=dict(os.environ, RB_FRAME=frame.hex()))
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout)
    assert report["mapped"] == []
    assert [json.loads(text) for text in report["texts"]] == [expected]
    assert report["round_trip"] == "payload"



# A configuration for the system's OpenSSL that no other copy can follow: it
# names a provider module that does not exist.
FOREIGN_CONFIG = """\
openssl_conf = init
[init]
providers = providers
[providers]
missing = missing_provider
[missing_provider]
module = /nonexistent/ossl-modules/missing.so
activate = 1
"""


def test_reads_no_openssl_configuration(pb, own_openssl, tmp_path):
    # The system's openssl.cnf (or OPENSSL_CONF) is written for the system's
    # OpenSSL; the copy inside the module must not follow it.
    config = tmp_path / "openssl.cnf"
    config.write_text(FOREIGN_CONFIG)
    frame, expected = sensor_app_frame(pb)
    script = ("import json, os, runbelt_sdk\n"
              "texts = []\n"
              "runbelt_sdk.set_msg_resp_callback(lambda device, text: texts.append(text))\n"
              "runbelt_sdk.did_receive_data(bytes.fromhex(os.environ['RB_FRAME']))\n"
              "sealed = runbelt_sdk.encrypt(b'payload')\n"
              "print(json.dumps({'texts': texts, 'round_trip': runbelt_sdk.decrypt(sealed[12:]).decode()}))\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path, env=dict(os.environ, OPENSSL_CONF=str(config), RB_FRAME=frame.hex()))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert [json.loads(text) for text in report["texts"]] == [expected]
    assert report["round_trip"] == "payload"
