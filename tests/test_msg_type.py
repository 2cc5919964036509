"""The MsgType class."""

import inspect

import pytest

from runbelt_sdk import MsgType

ROWS = [
    ("Kavrin", 0), ("Pelvor", 1), ("Drenna", 3), ("DrennaV1_5", 4), ("Sorvel", 5),
    ("SorvelV2", 6), ("Tavisk", 2), ("Nurra", 7), ("ZEL", 8), ("Ostrel", 9), ("Brakka", 10),
    ("Lumra", 11), ("Ivo", 12), ("Serth", 13), ("Ovissa", 15), ("Yelda", 16), ("Treadmill", 19),
]


def test_rows_in_declaration_order_with_values():
    rows = [(k, v.int_value) for k, v in vars(MsgType).items() if isinstance(v, MsgType)]
    assert rows == ROWS
    assert MsgType.Treadmill is MsgType.Treadmill
    assert MsgType.__module__ == "runbelt_sdk"
    assert MsgType.__qualname__ == "MsgType"


@pytest.mark.parametrize("name,value", ROWS)
def test_construction_repr_and_int(name, value):
    m = MsgType(value)
    assert m == getattr(MsgType, name)
    assert m is not getattr(MsgType, name)
    assert repr(m) == f"MsgType.{name}"
    assert int(m) == value == m.int_value


@pytest.mark.parametrize("value", [14, 17, 18, 20, 255, 256, 275, -1, 2**64])
def test_unassigned_values_are_refused(value):
    with pytest.raises(Exception, match="^Invalid value for enum MsgType$"):
        MsgType(value)


def test_construction_goes_through_index_and_names_the_parameter():
    class Nineteen:
        def __index__(self):
            return 19

    assert MsgType(Nineteen()) == MsgType.Treadmill
    assert MsgType(value=12) == MsgType.Ivo
    assert str(inspect.signature(MsgType)) == "(value)"
    with pytest.raises(TypeError, match=r"^argument 'value': 'str' object cannot be interpreted as an integer$"):
        MsgType("19")
    with pytest.raises(TypeError, match=r"^argument 'value': 'float' object cannot be interpreted as an integer$"):
        MsgType(19.0)
    with pytest.raises(TypeError, match=r"MsgType\(\) missing 1 required positional argument: 'value'"):
        MsgType()


@pytest.mark.parametrize(
    "other,equal",
    [(MsgType(19), True), (MsgType.Ivo, False), (19, True), (12, False), (275, False),
     (19 + 256, False), (-237, False), ("19", False), (19.0, False), (None, False)],
)
def test_equality_against_msgtype_and_small_ints(other, equal):
    assert (MsgType.Treadmill == other) is equal
    assert (MsgType.Treadmill != other) is (not equal)


def test_no_ordering_and_not_hashable():
    with pytest.raises(TypeError):
        MsgType.Kavrin < MsgType.Pelvor  # noqa: B015
    with pytest.raises(TypeError):
        MsgType.Kavrin >= 0  # noqa: B015
    with pytest.raises(TypeError):
        hash(MsgType.Treadmill)
    with pytest.raises(TypeError):
        {MsgType.Treadmill: 1}
