"""InstanceData: indices, the copy of fixed variables, and reads over numbers, lists and arrays."""

import numpy as np
import pytest

from calyxa_transpiler.core import InstanceData

GRID = [[1, 2, 3], [4, 5, 6]]


def make(instance, fixed=None, names=None, **kw):
    return InstanceData(instance, {} if fixed is None else fixed, list(instance) if names is None else names, **kw)


def test_indices_are_fresh_per_object_unless_given():
    a, b = make({}), make({})
    assert a.indices == {} and a.indices is not b.indices
    a.indices["i"] = 3
    assert b.indices == {}
    given = {}
    c = make({}, indices=given)
    c.indices["j"] = 1
    assert c.indices is given and given == {"j": 1}


def test_fixed_variables_is_a_shallow_assignable_copy():
    inner = {(0,): 1}
    caller = {"x": inner}
    data = make({}, fixed=caller)
    assert data.fixed_variables == caller and data.fixed_variables is not caller
    data.fixed_variables["y"] = {(): 2}  # what compilation merges in
    assert caller == {"x": inner}
    assert data.fixed_variables["x"] is inner
    merged = dict(data.fixed_variables)
    data.fixed_variables = merged
    assert data.fixed_variables is merged


@pytest.mark.parametrize(
    "value",
    [GRID, np.array(GRID), np.array(GRID, dtype=np.float64), 7, 2.5, "text", [[1], [2, 3]],
     np.array(1 + 2j), np.str_("a")],
    ids=["list", "int-array", "float-array", "int", "float", "str", "ragged", "0d-complex", "numpy-str"],
)
def test_empty_subscripts_give_the_callers_object(value):
    assert make({"v": value}).get_value("v", ()) is value


# numpy's fixed-width numbers are read as the Python numbers they hold, so that arithmetic on them
# follows the interpreter (np.int8(-128) negated is 128, not -128 again).
@pytest.mark.parametrize(
    "value, subscripts, expected",
    [
        (np.int8(-128), (), -128),
        (np.array(-128, dtype=np.int8), (), -128),
        (np.uint8(3), (), 3),
        (np.float32(0.1), (), float(np.float32(0.1))),
        (np.float16(2.5), (), 2.5),
        (np.bool_(True), (), True),
        (np.uint64(2**64 - 1), (), 2**64 - 1),
        ([np.uint8(3), np.int16(-2)], (1,), -2),
        ([[np.float32(0.5)], [np.int64(4)]], (1, 0), 4),
        (np.array([1.5, 2.5], dtype=np.float32), (1,), 2.5),
        (np.array([2**63], dtype=np.uint64), (0,), 2**63),
        ([[1], [np.int8(2), 3]], (1, 0), 2),  # ragged: indexed in Python form
    ],
)
def test_numpy_numbers_are_read_as_python_numbers(value, subscripts, expected):
    got = make({"v": value}).get_value("v", subscripts)
    assert got == expected and type(got) is type(expected)
    assert -got == -expected


@pytest.mark.parametrize("as_array", [False, True])
@pytest.mark.parametrize(
    "subscripts, expected", [((0, 0), 1), ((1, 2), 6), ((-1, 0), 4), ((np.int64(1), np.int8(1)), 5)]
)
def test_entries_of_int_data_are_python_ints(as_array, subscripts, expected):
    data = make({"g": np.array(GRID) if as_array else GRID})
    value = data.get_value("g", subscripts)
    assert value == expected and type(value) is int


@pytest.mark.parametrize(
    "value, subscripts, expected",
    [
        (np.array([0.1, 2.0]), (0,), 0.1),
        (np.array([True, False]), (1,), False),
        (np.array([7], dtype=np.uint8), (0,), 7),
        (np.array([[1, 2], [3, 4]]).T, (0, 1), 3),  # strided view
        ([1, 2.5, True], (0,), 1),  # mixed list: each entry keeps its own type
        ([1, 2.5, True], (1,), 2.5),
        ([1, 2.5, True], (2,), True),
        ((1.5, 2.5), (1,), 2.5),
    ],
)
def test_numeric_entries_keep_the_python_type_of_their_value(value, subscripts, expected):
    got = make({"v": value}).get_value("v", subscripts)
    assert got == expected and type(got) is type(expected)


_BLOCK = np.arange(24, dtype=np.int64).reshape(2, 3, 4) * 7 - 50


@pytest.mark.parametrize(
    "array",
    [
        _BLOCK,                                      # row-major int64: copied whole
        _BLOCK.astype(np.float64) / 3,               # row-major float64: copied whole
        np.asfortranarray(_BLOCK),
        _BLOCK[:, ::2, :],                           # every other row
        _BLOCK[::-1, :, ::-1],                       # negative strides
        _BLOCK[:, 1:2, :],                           # an axis of one, its stride that of the parent
        _BLOCK.astype(np.int32),
        np.array([np.nan, -0.0, 2.5e300, -1.0]),
        np.zeros((0, 3), dtype=np.int64),
    ],
    ids=["C-int64", "C-float64", "Fortran", "step", "reversed", "axis-of-one", "int32", "specials", "empty"],
)
def test_every_entry_of_an_array_reads_back_as_numpy_holds_it(array):
    data = make({"a": array})
    for index in np.ndindex(*array.shape):
        got, want = data.get_value("a", index), array[index].item()
        assert type(got) is type(want)
        assert got == want or (np.isnan(want) and np.isnan(got))
        assert np.copysign(1.0, got) == np.copysign(1.0, want)


def test_float_nan_and_signed_zero_survive_the_native_store():
    got = make({"v": [float("nan"), -0.0]})
    assert np.isnan(got.get_value("v", (0,)))
    assert np.copysign(1.0, got.get_value("v", (1,))) == -1.0


@pytest.mark.parametrize(
    "value, subscripts, expected",
    [
        (np.array([1.5, 2.5], dtype=np.float32), (1,), np.float32(2.5)),
        (np.array([2**63], dtype=np.uint64), (0,), 2**63),
        ([2**70, 1], (0,), 2**70),
        ([[1], [2, 3]], (1, 1), 3),
        ([np.int64(4)], (0,), 4),
        # a broadcast view far larger than memory: never copied out
        (np.broadcast_to(np.array([1.5, 2.5]), (2**40, 2)), (2**39, 1), 2.5),
    ],
    ids=["float32", "uint64-big", "big-int", "ragged", "numpy-scalar-in-list", "broadcast-view"],
)
def test_data_kept_in_python_form_is_read_by_indexing(value, subscripts, expected):
    assert make({"v": value}).get_value("v", subscripts) == expected


def test_fewer_subscripts_than_axes_give_the_part():
    data = make({"l": GRID, "a": np.array(GRID)})
    assert data.get_value("l", (1,)) is GRID[1]
    part = data.get_value("a", (-1,))
    assert isinstance(part, np.ndarray) and part.tolist() == [4, 5, 6]


def test_names_outside_the_placeholder_list_are_readable():
    data = InstanceData({"n": 4, "w": [1, 2]}, {}, ["n"])
    assert data.get_value("w", (1,)) == 2 and data.get_length("w", (), 0) == 2


@pytest.mark.parametrize(
    "value, subscripts, axis, expected",
    [
        (GRID, (), 0, 2),
        (GRID, (), 1, 3),
        (GRID, (), -1, 3),
        (GRID, (1,), 0, 3),
        (np.zeros((2, 5, 4)), (), 1, 5),
        (np.zeros((2, 5, 4)), (1,), 1, 4),
        (np.zeros((2, 5), dtype=np.float32), (), 1, 5),
        ([[1], [2, 3, 4]], (1,), 0, 3),
        ([np.zeros(2), np.zeros(3)], (1,), 0, 3),
        ([], (), 0, 0),
        ([[], []], (), 1, 0),
        (np.broadcast_to(np.zeros(3), (2**40, 3)), (), 0, 2**40),
    ],
)
def test_get_length(value, subscripts, axis, expected):
    length = make({"v": value}).get_length("v", subscripts, axis)
    assert length == expected and type(length) is int


def test_get_length_takes_the_axis_by_name():
    assert make({"v": GRID}).get_length("v", (), axis=1) == 3


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda d: d.get_value("nope", ()), KeyError, "the instance data has no value named 'nope'"),
        (lambda d: d.get_length("nope", (), 0), KeyError, "the instance data has no value named 'nope'"),
        (lambda d: d.get_value("l", (2, 0)), IndexError, "subscript 2 is out of range for axis 0 of 'l' (length 2)"),
        (lambda d: d.get_value("a", (0, -4)), IndexError, "subscript -4 is out of range for axis 1 of 'a' (length 3)"),
        (lambda d: d.get_value("r", (0, 1)), IndexError, "subscript 1 is out of range for axis 1 of 'r' (length 1)"),
        (lambda d: d.get_value("f", (0, 5)), IndexError, "subscript 5 is out of range for axis 1 of 'f' (length 2)"),
        (lambda d: d.get_value("l", (0, 0, 0)), IndexError, "too many subscripts for 'l': 3 given, but its value has 2 axes"),
        (lambda d: d.get_value("s", (0,)), IndexError, "too many subscripts for 's': 1 given, but its value has 0 axes"),
        (lambda d: d.get_value("r", (1, 0, 0)), IndexError, "too many subscripts for 'r': 3 given, but its value has 2 axes"),
        (lambda d: d.get_length("l", (), 2), IndexError, "axis 2 is out of range for 'l': it has 2 axes"),
        (lambda d: d.get_length("a", (1,), 1), IndexError, "axis 1 is out of range for 'a' at (1,): it has 1 axis"),
        (lambda d: d.get_length("s", (), 0), IndexError, "axis 0 is out of range for 's': it has 0 axes"),
        (lambda d: d.get_value("l", (0.0,)), TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_errors(call, exc, message):
    data = make({"l": GRID, "a": np.array(GRID), "r": [[1], [2, 3]], "f": np.zeros((2, 2), np.float32), "s": 5})
    with pytest.raises(exc) as info:
        call(data)
    assert info.value.args[0] == message


def test_uninitialised_objects():
    bare = InstanceData.__new__(InstanceData)
    with pytest.raises(AttributeError, match="not initialised"):
        bare.get_value("x", ())


def test_python_subclasses_keep_the_protocol():
    class Recording(InstanceData):
        def get_value(self, name, subscripts):
            return ("seen", super().get_value(name, subscripts))

    data = Recording({"v": [1, 2]}, {}, ["v"])
    data.extra = 1
    assert data.get_value("v", (1,)) == ("seen", 2) and data.indices == {}
