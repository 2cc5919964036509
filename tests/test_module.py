"""Module surface: initialisation, registration, signatures, argument rules."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import runbelt_sdk as rb

TYPES = ["MsgType", "MessageParser", "MessageStream", "Record", "StreamLagged", "StreamEnded"]
FUNCTIONS = [
    "get_sdk_version",
    "get_device_info",
    "did_receive_data",
    "encrypt",
    "decrypt",
    "wrap_message",
    "set_gait_data_callback",
    "set_abnormal_event_callback",
    "set_msg_resp_callback",
]
PUBLIC = TYPES + FUNCTIONS
BYTE_FUNCTIONS = [
    ("did_receive_data", "data"),
    ("encrypt", "plaintext"),
    ("decrypt", "ciphertext"),
    ("wrap_message", "payload"),
]


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


def test_attributes_are_registered_in_order_and_nothing_else():
    assert [k for k in vars(rb) if not k.startswith("__")] == PUBLIC
    assert [k for k in dir(rb) if not k.startswith("__")] == sorted(PUBLIC)
    for name in ("TreadmillModuleId", "DfuCommandType", "DfuState", "ProtocolError"):
        assert not hasattr(rb, name)


def test_import_logs_version_once_and_reinit_raises_importerror():
    proc = run_python(
        """
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelno, record.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.INFO)
        import runbelt_sdk
        first = runbelt_sdk
        import runbelt_sdk as again
        assert again is first
        del sys.modules["runbelt_sdk"]
        try:
            import runbelt_sdk
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("no error")
        assert first.get_sdk_version() == "0.1.6"
        print(records)
        """
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("ImportError:")
    assert lines[1] == "[('runbelt_sdk.python.py_mod', 20, 'runbelt_sdk version: 0.1.6')]"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_have_text_signatures_and_no_doc(name):
    fn = getattr(rb, name)
    params = {
        "get_sdk_version": "()",
        "get_device_info": "()",
        "did_receive_data": "(data)",
        "encrypt": "(plaintext)",
        "decrypt": "(ciphertext)",
        "wrap_message": "(payload)",
        "set_gait_data_callback": "(func)",
        "set_abnormal_event_callback": "(func)",
        "set_msg_resp_callback": "(func)",
    }[name]
    assert str(inspect.signature(fn)) == params
    assert not fn.__doc__
    assert fn.__module__ == "runbelt_sdk"


def test_argument_count_errors_follow_cpython_style():
    with pytest.raises(TypeError, match=r"get_sdk_version\(\) takes no arguments \(1 given\)"):
        rb.get_sdk_version(1)
    with pytest.raises(TypeError, match=r"encrypt\(\) missing 1 required positional argument: 'plaintext'"):
        rb.encrypt()
    with pytest.raises(TypeError, match=r"encrypt\(\) takes 1 positional argument but 2 were given"):
        rb.encrypt(b"a", b"b")
    with pytest.raises(TypeError, match=r"encrypt\(\) got an unexpected keyword argument 'data'"):
        rb.encrypt(data=b"a")
    with pytest.raises(TypeError, match=r"encrypt\(\) got multiple values for argument 'plaintext'"):
        rb.encrypt(b"a", plaintext=b"a")
    assert rb.wrap_message(payload=b"\x01") == rb.wrap_message(b"\x01")


class Seq:
    """A user-defined sequence: accepted item by item."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("name,param", BYTE_FUNCTIONS)
@pytest.mark.parametrize(
    "arg,exc,message",
    [
        ("abc", TypeError, "argument '{p}': Can't extract `str` to `Vec`"),
        (5, TypeError, "argument '{p}': 'int' object cannot be converted to 'Sequence'"),
        ({1: 2}, TypeError, "argument '{p}': 'dict' object cannot be converted to 'Sequence'"),
        ([1, "a"], TypeError, "argument '{p}': 'str' object cannot be interpreted as an integer"),
        ([1.5], TypeError, "argument '{p}': 'float' object cannot be interpreted as an integer"),
        ([1, 256], OverflowError, "out of range integral type conversion attempted"),
        ((-1,), OverflowError, "out of range integral type conversion attempted"),
        ([2**70], OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_byte_sequence_argument_errors(name, param, arg, exc, message):
    with pytest.raises(exc) as info:
        getattr(rb, name)(arg)
    assert type(info.value) is exc
    assert str(info.value) == message.format(p=param)


@pytest.mark.parametrize(
    "arg", [b"\x00\xff\x10", bytearray(b"\x00\xff\x10"), [0, 255, 16], (0, 255, 16), Seq([0, 255, 16]),
            memoryview(b"\x00\xff\x10")]
)
def test_byte_sequences_of_every_kind_give_the_same_result(arg):
    assert rb.wrap_message(arg) == rb.wrap_message(b"\x00\xff\x10")
    assert rb.encrypt(arg) == rb.encrypt(b"\x00\xff\x10")
    assert rb.did_receive_data(arg) is None
    assert rb.MessageParser("d", rb.MsgType.Treadmill).receive_data(arg) is None


def test_bytearray_is_copied_before_work():
    data = bytearray(b"\x01\x02")
    frame = rb.wrap_message(data)
    data[0] = 9
    assert frame[11:13] == b"\x01\x02"
    assert rb.wrap_message(data) != frame
