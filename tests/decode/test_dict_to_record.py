"""Solution records from samples keyed by variable index (module decode, `dict_to_record`)."""

import importlib
import math
import random
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile import compiled_model
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.halvex import halvex
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from examples import models
from tests.support.paths import force_generic

decode = importlib.import_module("calyxa_transpiler.core.decode.decode")
dict_to_record = decode.dict_to_record
NAN = float("nan")


def instance(var_map, shapes, fixed=None):
    """A compiled instance holding only what decoding reads."""
    return compiled_model.CompiledInstance(
        sense=None, objective=None, constraint={}, penalty={},
        var_map=Indrel(var_map, sum(map(len, var_map.values())), {}, {}),
        data=InstanceData({}, fixed or {}, []), problem=None, deci_var_shape=shapes)


class GetOnly:
    """A sample that offers nothing but `get`."""

    def __init__(self, values):
        self.values = values

    def get(self, index, default):
        return self.values.get(index, default)


X = {"x": {(0,): 0, (2,): 1}}
SIX = {"x": {(k,): k for k in range(7)}}

CASES = {
    "example": (X, {"x": (3,)}, {}, [{0: 1.0, 1: 0.0}], {"x": [(([0],), [1.0], (3,))]}),
    "scalar": ({"s": {(): 0}}, {"s": ()}, {}, [{0: 2.5}], {"s": [((), [2.5], ())]}),
    # 0, 0.0, -0.0 and False are zero, NaN is not; index 6 is absent; values keep their types.
    "zero test": (SIX, {"x": (7,)}, {}, [{0: 0, 1: 0.0, 2: -0.0, 3: False, 4: NAN, 5: True}],
                  {"x": [(([4, 5],), [NAN, True], (7,))]}),
    # registered values first, then the fixed ones in fixed order, repeated in every sample's
    # entry; an open dimension reads 0
    "partly fixed": ({"x": {(0, 1): 0, (1, 0): 1}}, {"x": (3, None)},
                     {"x": {(2, 2): 7, (0, 0): 0, (1, 1): -1.5}}, [{1: 4}, {}],
                     {"x": [(([1, 2, 1], [0, 2, 1]), [4, 7, -1.5], (3, 0)),
                            (([2, 1], [2, 1]), [7, -1.5], (3, 0))]}),
    "no samples": (X, {"x": (3,), "f": (2,)}, {"f": {(1,): 1}}, [], {"x": [], "f": []}),
    # registry labels in registration order, then the fully fixed ones in fixed order (all
    # zero: empty lists; a label with nothing fixed is a variable the model does not use)
    "fully fixed labels": ({"b": {(): 0}, "a": {(0,): 1}}, {"b": (), "a": (2,), "z": (), "y": (2,)},
                           {"z": {(): 0}, "a": {(1,): 2}, "y": {(1,): 3, (0,): 0}, "unused": {}},
                           [{0: 1, 1: 1}, {}],
                           {"b": [((), [1], ()), ((), [], ())], "a": [(([0, 1],), [1, 2], (2,)), (([1],), [2], (2,))],
                            "z": [((), [], ()), ((), [], ())], "y": [(([1],), [3], (2,)), (([1],), [3], (2,))]}),
    # no shapes (partial compilation): per axis the largest subscript of every tuple, registered
    # or fixed and whatever its value, plus one; () without subscripts; given shapes still win
    "inferred shapes": ({"x": {(0, 2): 0, (3, 1): 1}, "s": {(): 2}, "k": {(9,): 3}}, {"k": (None,)},
                        {"x": {(1, 5): 0}, "f": {(4,): 2, (-3,): 1}},
                        [{0: 1, 1: 0, 2: 3.5, 3: 1}],
                        {"x": [(([0], [2]), [1], (4, 6))], "s": [((), [3.5], ())], "k": [(([9],), [1], (0,))],
                         "f": [(([4, -3],), [2, 1], (5,))]}),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("wrap", [dict, GetOnly], ids=["dict", "get only"])
def test_entries(case, wrap):
    var_map, shapes, fixed, samples, expected = case
    record = dict_to_record([wrap(s) for s in samples], instance(var_map, shapes, fixed))
    assert type(record) is cx.Record
    assert repr(record.solution) == repr(expected)  # order, values and their types
    assert record.num_occurrences == [1] * len(samples)


def test_entries_are_new_objects_and_inputs_stay():
    fixed = {"x": {(1,): 2.0}}
    samples = [{0: 1}, {0: 1}]
    record = dict_to_record(samples, instance(X, {"x": (3,)}, fixed))
    first, second = record.solution["x"]
    assert first == second == (([0, 1],), [1, 2.0], (3,))
    assert first[0] is not second[0] and first[0][0] is not second[0][0]
    assert first[1] is not second[1] and first[2] is not second[2]
    first[0][0].append(9)
    assert second[0][0] == [0, 1]
    assert samples == [{0: 1}, {0: 1}] and fixed == {"x": {(1,): 2.0}}


class AlwaysNe(float):
    """A float whose `!=` says non-zero whatever its value."""

    def __ne__(self, other):
        return True


class Float64Ne(np.float64):
    """A numpy float subclass with its own `!=`."""

    def __ne__(self, other):
        return True


VALUES = [  # (value, kept)
    (np.int8(3), True), (np.int8(0), False), (np.float64(0.0), False), (np.float64(-0.0), False),
    (np.float32(NAN), True), (np.float16(-0.5), True), (np.bool_(False), False), (np.bool_(True), True),
    (np.uint64(2**63), True), (np.int64(-1), True), (np.longdouble(0), False),
    (Fraction(0), False), (Fraction(1, 2), True), (Decimal("0"), False), (Decimal("-0.5"), True),
    (2**70, True), (-(2**70), True), (1e-300, True), (float("-inf"), True),
    (AlwaysNe(0.0), True), (Float64Ne(0.0), True), (0j, False), (1j, True),
]


@pytest.mark.parametrize("wrap", [dict, GetOnly], ids=["dict", "get only"])
def test_values_are_kept_as_the_sample_holds_them(wrap):
    var_map = {"v": {(k,): k for k in range(len(VALUES))}}
    sample = {k: value for k, (value, _) in enumerate(VALUES)}
    (subs, values, shape), = dict_to_record([wrap(sample)], instance(var_map, {"v": (None,)})).solution["v"]
    kept = [k for k, (_, keep) in enumerate(VALUES) if keep]
    assert subs == (kept,) and shape == (0,)
    assert all(value is sample[k] for k, value in zip(kept, values))


def test_compiled_model_with_fixed_variables():
    problem = models.bounded_knapsack()
    u = cx.Placeholder("u", ndim=1)
    z = cx.BinaryVar("z", shape=(u.shape[0],))
    s = cx.IntegerVar("s", lower_bound=0, upper_bound=3)
    i = cx.Element("i", belong_to=u.shape[0])
    problem += cx.Constraint("fix_z", z[i] == 1 - i % 2, forall=[i])  # every z fixed: never registered
    problem += cx.Constraint("fix_s", s == 0)
    compiled = compile_model(problem, models.bounded_knapsack_data(6))
    assert list(compiled.var_map.var_map) == ["y"] and list(compiled.data.fixed_variables) == ["z", "s"]
    rng = np.random.default_rng(3)
    samples = [dict(enumerate(rng.integers(0, 3, 6))) for _ in range(5)]
    record = dict_to_record(iter(samples), compiled)
    assert list(record.solution) == ["y", "z", "s"] and record.num_occurrences == [1] * 5
    for sample, y, z_entry, s_entry in zip(samples, *record.solution.values()):
        kept = [k for k in range(6) if sample[k] != 0]
        assert y == ((kept,), [sample[k] for k in kept], (6,))
        assert all(type(value) is np.int64 for value in y[1])
        assert z_entry == (([0, 2, 4],), [1, 1, 1], (6,)) and s_entry == ((), [], ())


def test_partial_compilation_result():
    u = cx.Placeholder("u", ndim=1)
    y = cx.IntegerVar("y", shape=(u.shape[0],), lower_bound=0, upper_bound=u)
    x = cx.BinaryVar("x", shape=(2, 2))
    i = cx.Element("i", belong_to=u.shape[0])
    term = cx.Constraint("c", cx.sum(i, y[i]) + x[1, 0] <= 3)
    with pytest.warns(UserWarning, match="'w'"):
        compiled = halvex(term, {"u": [1, 2, 3, 4, 5]}, {"y": {(4,): 5}, "w": {(): 1.5}}, Indrel({}, 0, {}, {}))
    assert compiled.deci_var_shape == {}
    record = dict_to_record([{0: 1, 2: 2, 4: 1}], compiled)
    assert record.solution == {"y": [(([0, 2, 4],), [1, 2, 5], (5,))], "x": [(([1], [0]), [1], (2, 1))],
                               "w": [((), [1.5], ())]}


class Ticking:
    """An iterable of samples that fails when it is read."""

    def __iter__(self):
        raise AssertionError("a sample was read")


@pytest.mark.parametrize(
    "var_map, fixed",
    [
        ({"x": {(0,): 0, (0, 1): 1}}, {}),  # two registered shapes of one name
        ({"x": {(0,): 0}}, {"x": {(1, 1): 2}}),  # a fixed tuple of another length
        ({}, {"x": {(): 1, (0,): 2}}),  # within a fully fixed label
    ],
    ids=["registered", "fixed", "fully fixed"],
)
def test_subscripts_of_different_lengths(var_map, fixed):
    with pytest.raises(ValueError, match=r"decision variable 'x' differ in length"):
        dict_to_record(Ticking(), instance(var_map, {}, fixed))


class Boom:
    def __ne__(self, other):
        raise ZeroDivisionError("boom")


@pytest.mark.parametrize(
    "var_map, samples, error",
    [
        ({"x": {}}, [{}], KeyError),  # a label with no subscript tuple at all
        (X, [object()], AttributeError),  # a sample without get
        (X, [{0: Boom()}], ZeroDivisionError),  # nothing is caught
        (X, [GetOnly({1: Boom()})], ZeroDivisionError),
    ],
)
def test_errors_travel_to_the_caller(var_map, samples, error):
    with pytest.raises(error):
        dict_to_record(samples, instance(var_map, {"x": (3,)}))


def test_a_label_without_subscripts_is_only_an_error_once_a_sample_needs_it():
    assert dict_to_record([], instance({"x": {}}, {})).solution == {"x": []}


class NoisyDict(dict):
    """A dict subclass with its own `get`: it must be asked."""

    def get(self, index, default):
        return 7


def test_a_dict_subclass_is_read_through_its_get():
    assert dict_to_record([NoisyDict()], instance(X, {"x": (3,)})).solution == {"x": [(([0, 2],), [7, 7], (3,))]}


def test_called_by_keyword_and_on_any_object_with_the_fields_read():
    compiled = instance(X, {"x": (3,)})
    assert dict_to_record(compiled_model=compiled, results=[{1: 1}]).solution == {"x": [(([2],), [1], (3,))]}
    # no type test: any object with the fields read serves
    ns = types.SimpleNamespace(var_map=types.SimpleNamespace(var_map=X),
                               data=types.SimpleNamespace(fixed_variables={}), deci_var_shape={"x": [4]})
    assert dict_to_record(({0: 1},), ns).solution == {"x": [(([0],), [1], (4,))]}


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([],), {}, "dict_to_record() takes exactly 2 positional arguments (1 given)"),
        (([], None, None), {}, "dict_to_record() takes exactly 2 positional arguments (3 given)"),
        (([], None), {"sample": 1}, "dict_to_record() got an unexpected keyword argument 'sample'"),
    ],
)
def test_argument_messages(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        dict_to_record(*args, **kwargs)
    assert str(info.value) == message


def test_record_class_is_looked_up_at_call_time(monkeypatch):
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return "record"

    monkeypatch.setattr(cx, "Record", record)
    assert dict_to_record([{0: 1}], instance(X, {"x": (3,)})) == "record"
    monkeypatch.setattr(decode, "cx", types.SimpleNamespace(Record=record))
    assert dict_to_record([], instance(X, {"x": (3,)})) == "record"
    assert calls == [((), {"solution": {"x": [(([0],), [1], (3,))]}, "num_occurrences": [1]}),
                     ((), {"solution": {"x": []}, "num_occurrences": []})]


def random_case(rng):
    var_map, fixed, index = {}, {}, 0
    for label in rng.sample("abcdefg", rng.randint(1, 5)):
        ndim = rng.randint(0, 3)
        tuples = {tuple(rng.randint(-1, 4) for _ in range(ndim)) for _ in range(rng.randint(1, 8))}
        var_map[label] = {}
        for subs in tuples:
            if rng.random() < 0.2:
                fixed.setdefault(label, {})[subs] = rng.choice([0, 1.5, NAN])
            else:
                var_map[label][subs] = index
                index += 1
        if not var_map[label]:
            del var_map[label]
    pool = [0, 0.0, -0.0, False, True, 1, -3, 2.5, NAN, 2**80, np.int8(0), np.int8(1), np.float64(0.0),
            np.float64(-2.0), np.bool_(True), Fraction(0), Fraction(3, 2)]
    samples = [{k: rng.choice(pool) for k in range(index + 2) if rng.random() < 0.7} for _ in range(rng.randint(0, 6))]
    return var_map, fixed, samples


def outcome(samples, compiled):
    solution = dict_to_record(samples, compiled).solution
    return repr(solution), [[id(v) for entry in entries for v in entry[1]] for entries in solution.values()]


@pytest.mark.parametrize("seed", range(40))
def test_dict_path_agrees_with_get(seed):
    rng = random.Random(seed)
    var_map, fixed, samples = random_case(rng)
    compiled = instance(var_map, {}, fixed)
    before = decode._fast_path_samples()
    fast = outcome(samples, compiled)
    assert decode._fast_path_samples() - before == len(samples)  # the dict path ran
    assert outcome([GetOnly(s) for s in samples], compiled) == fast
    with force_generic(decode):
        assert outcome(samples, compiled) == fast
    assert decode._fast_path_samples() - before == len(samples)  # the forced run asked `get`
    assert all(len(entries) == len(samples) for entries in dict_to_record(samples, compiled).solution.values())
