"""Type information: the runbelt_sdk-stubs package matches the module, and type
checkers find it in the installed distribution and hold code to it."""

from __future__ import annotations

import importlib.metadata
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

pytest.importorskip("mypy", reason="mypy is in the test extra")


def mypy(*args, cwd):
    """Runs mypy from `cwd`, away from the source tree, so only installed types count."""
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", *args],
                          cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stubs_ship_in_the_distribution():
    files = {str(f) for f in importlib.metadata.files("runbelt_sdk") or []}
    assert "runbelt_sdk-stubs/__init__.pyi" in files
    # A complete stub package needs no py.typed; one saying "partial" would
    # send checkers looking for the (unreadable) compiled module instead.
    assert not any(f.startswith("runbelt_sdk-stubs/") and f.endswith("py.typed") for f in files)


def test_stubs_match_the_compiled_module(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "runbelt_sdk"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


def test_examples_and_the_installed_runbelt_package_pass_mypy_strict(tmp_path):
    sources = sorted(str(p) for p in EXAMPLES.glob("*.py"))
    assert any(p.endswith("demo.py") for p in sources)
    result = mypy("--strict", *sources, str(ROOT / "bench" / "replay.py"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    result = mypy("--strict", "-p", "runbelt", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    # The package is what mypy read, from site-packages, not the source tree.
    import runbelt

    assert "site-packages" in Path(runbelt.__file__).parts


# Each snippet: what a user writes, and the error a checker must report (None: none at all).
SNIPPETS = {
    "proper_use": (
        """
        import asyncio
        from typing import assert_type
        import runbelt_sdk as rb

        def on_message(device: str, text: str) -> None: ...
        def on_gait(a: int, b: int, c: int, d: int, e: int, f: int, g: int) -> None: ...
        def on_abnormal(a: int, b: int, c: int, d: int) -> None: ...

        rb.set_msg_resp_callback(on_message)
        rb.set_gait_data_callback(on_gait)
        rb.set_abnormal_event_callback(on_abnormal)
        rb.did_receive_data(b"\\x00")
        rb.did_receive_data(bytearray(2))
        rb.did_receive_data([1, 2, 3])
        rb.did_receive_data(memoryview(b"ab"))
        assert_type(rb.get_sdk_version(), str)
        assert_type(rb.get_device_info(), bytes)
        assert_type(rb.encrypt(data := b"x"), bytes)
        assert_type(rb.decrypt(ciphertext=data), bytes)
        assert_type(rb.wrap_message(payload=(1, 2)), bytes)
        family = rb.MsgType(19)
        assert_type(rb.MsgType.Treadmill, rb.MsgType)
        assert_type(family == 19, bool)
        assert_type(int(family) + family.int_value, int)

        async def main() -> None:
            parser = rb.MessageParser(device_id="left", msg_type=rb.MsgType.Ivo)
            parser.receive_data(data=b"")
            assert_type(await parser.start_message_stream(), tuple[()])
            stream = parser.subscribe()
            assert_type(stream, rb.MessageStream)
            async for item in stream:
                assert_type(item, bytes)
            assert_type(await anext(stream), bytes)

        asyncio.run(main())
        """,
        None,
    ),
    "str_is_not_bytes": ('rb.did_receive_data("4b56")', 'incompatible type "str"'),
    "gait_callback_arity": ("rb.set_gait_data_callback(lambda t, r: None)", 'to "set_gait_data_callback"'),
    "message_callback_types": ("def f(device: int, text: str) -> None: ...\nrb.set_msg_resp_callback(f)",
                               'to "set_msg_resp_callback"'),
    "no_ordering": ("rb.MsgType.Kavrin < rb.MsgType.Pelvor", 'Unsupported left operand type for <'),
    "unknown_family": ("rb.MsgType.Treadmil", 'has no attribute "Treadmil"'),
    "final_classes": ("class P(rb.MessageParser): ...", 'Cannot inherit from final class "MessageParser"'),
    "parameter_names": ('rb.wrap_message(data=b"")', 'Unexpected keyword argument "data"'),
    "results_are_bytes": ("x: str = rb.encrypt(b'')", 'expression has type "bytes", variable has type "str"'),
    "stream_items_are_bytes": ("async def f(s: rb.MessageStream) -> None:\n"
                               "    async for item in s:\n"
                               "        x: str = item",
                               'expression has type "bytes", variable has type "str"'),
    "no_constructor_arguments": ("rb.MessageParser('left')", 'Missing positional argument "msg_type"'),
    "records_and_stream_errors": (
        """
        from typing import assert_type
        import runbelt_sdk as rb

        for record in rb.MessageParser("left", rb.MsgType.Treadmill).feed(b"KV"):
            kind, text, problem, data = record
            assert_type(text, str)
            assert_type(record.data, bytes | None)
            match record:
                case rb.Record(kind="problem", problem="checksum", data=bytes() as frame):
                    assert_type(frame, bytes)
                case _:
                    pass
        try:
            pass
        except rb.StreamLagged as lag:
            assert_type(lag.missed, int)
        except rb.StreamEnded as end:
            failure: RuntimeError = end
            print(failure)
        """,
        None,
    ),
    "problem_words_are_checked": (
        "def f(r: rb.Record) -> bool:\n    return r.problem == 'crc'", "Non-overlapping equality check"),
}


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy --strict over every snippet at once: {snippet name: its error lines}."""
    folder = tmp_path_factory.mktemp("snippets")
    for name, (code, _) in SNIPPETS.items():
        body = textwrap.dedent(code).strip()
        if "import runbelt_sdk as rb" not in body:
            body = "import runbelt_sdk as rb\n" + body
        (folder / f"{name}.py").write_text(body + "\n")
    result = mypy("--strict", *[f"{name}.py" for name in SNIPPETS], cwd=folder)
    errors = {name: [] for name in SNIPPETS}
    for line in result.stdout.splitlines():
        name = line.split(".py:", 1)[0]
        if name in errors and ": error:" in line:
            errors[name].append(line)
    unsorted = [line for line in result.stdout.splitlines() if line.split(".py:", 1)[0] not in errors]
    assert not unsorted, result.stdout + result.stderr
    return errors


@pytest.mark.parametrize("name", list(SNIPPETS))
def test_mypy_holds_code_to_the_stubs(checked, name):
    expected = SNIPPETS[name][1]
    if expected is None:
        assert checked[name] == []
    else:
        assert len(checked[name]) >= 1 and any(expected in line for line in checked[name]), checked[name]


def _pyright():
    scripts = sysconfig.get_path("scripts")
    for exe in ("pyright", "basedpyright"):
        if path := shutil.which(exe, path=scripts) or shutil.which(exe):
            return path
    return None


@pytest.mark.skipif(_pyright() is None, reason="pyright is optional: pip install basedpyright")
@pytest.mark.parametrize("name", ["proper_use", "str_is_not_bytes", "no_ordering", "final_classes"])
def test_pyright_reads_the_same_stubs(tmp_path, name):
    code, expected = SNIPPETS[name]
    body = textwrap.dedent(code).strip()
    if "import runbelt_sdk as rb" not in body:
        body = "import runbelt_sdk as rb\n" + body
    (tmp_path / "snippet.py").write_text(body + "\n")
    result = subprocess.run([_pyright(), "--pythonpath", sys.executable, "snippet.py"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=600)
    errors = [line for line in result.stdout.splitlines() if " - error:" in line]
    assert (errors == []) is (expected is None), result.stdout
