"""SubstitutedExpression: arithmetic with exact key order and number types, power, serial form.

The record methods and the native algebra (driven through calyxa_transpiler._native_algebra) are
both held to a plain-Python rendering of the same algorithms.
"""

import math
import sys

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import calyxa_transpiler.core.substitute.orvast as orvast
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression as S
from tests.support.developer import developer_module, skip_reason
from tests.support.plain_algebra import PlainPoly

native = developer_module("_native_algebra")
needs_native = pytest.mark.skipif(native is None, reason=skip_reason("_native_algebra"))

NAN = float("nan")
INF = float("inf")


def rec(coeff, constant=0, order=1):
    return S(coeff=dict(coeff), constant=constant, order=order)


def same(a, b):
    """Same value and same type; NaN equals NaN and the sign of a zero counts."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def assert_state(r, coeff, constant, order):
    got = list(r.coeff.items())
    want = list(coeff.items()) if isinstance(coeff, dict) else list(coeff)
    assert [k for k, _ in got] == [k for k, _ in want]
    assert all(same(g, w) for (_, g), (_, w) in zip(got, want)), (got, want)
    assert same(r.constant, constant), (r.constant, constant)
    assert same(r.order, order), (r.order, order)


# ------------------------------------------------------------------------------------------------
# The record


def test_record_shape():
    r = S({(0,): 1}, 2, 1)
    assert r == S(coeff={(0,): 1}, constant=2, order=1)
    assert S({(0,): 1, (1,): 2}, 0, 1) == S({(1,): 2, (0,): 1}, 0, 1)
    assert r != S({(0,): 1}, 2.5, 1)
    assert repr(r) == "SubstitutedExpression(coeff={(0,): 1}, constant=2, order=1)"
    with pytest.raises(TypeError):
        hash(r)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.add(), "add() takes exactly 2 positional arguments (1 given)"),
        (lambda r: r.mul(r, r), "mul() takes exactly 2 positional arguments (3 given)"),
        (lambda r: r.power(), "power() takes exactly 2 positional arguments (1 given)"),
        (lambda r: r.add(another=r), "add() takes exactly 2 positional arguments (1 given)"),
        (lambda r: S.from_serializable([]), "Argument 'data' has incorrect type (expected dict, got list)"),
        (lambda r: S.from_serializable(None), "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (lambda r: r.add(None), "'NoneType' object has no attribute 'coeff'"),
        (lambda r: r.add(S(None, 0, 0)), "'NoneType' object has no attribute 'items'"),
    ],
)
def test_call_errors(call, message):
    with pytest.raises((TypeError, AttributeError)) as info:
        call(rec({(0,): 1}))
    assert str(info.value) == message


def test_named_arguments():
    r = rec({(0,): 1}, 1)
    r.add(other=rec({(1,): 1}))
    r.mul(other=rec({}, 2, 0))
    r.power(exponent=2)
    assert r.order == 2


@pytest.mark.parametrize("op", [lambda a, b: a == b, lambda a, b: repr(a)])
def test_deeply_nested_records_raise_recursion_error(op):
    def deep():
        r = S({}, 0, 0)
        for _ in range(100_000):
            r = S({}, r, 0)
        return r

    a, b = deep(), deep()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)  # the C stack must give out first, and cleanly
    try:
        with pytest.raises(RecursionError):
            op(a, b)
    finally:
        sys.setrecursionlimit(limit)


def test_a_chain_of_records_a_million_deep_is_freed():
    # Freeing it one C frame per record overflowed the C stack (a crash, not an error).
    r = S({}, 0, 0)
    for _ in range(1_000_000):
        r = S({}, r, 0)
    del r


# ------------------------------------------------------------------------------------------------
# add / mul / is_constant


ADD_CASES = [
    # keys with the same indices in another order stay apart; a new key keeps its object
    ({(0, 1): 1}, 0, 2, {(1, 0): 1}, 0, 2, [((0, 1), 1), ((1, 0), 1)], 0, 2),
    # receiver's value on the left, int + float gives float, constant likewise
    ({(0,): 1, (1,): 2}, 1, 1, {(1,): 0.5, (2,): 3}, 2.5, 1, [((0,), 1), ((1,), 2.5), ((2,), 3)], 3.5, 1),
    ({}, 0, 2, {(0,): 1}, 0, 1, [((0,), 1)], 0, 2),
    ({}, 0, 1, {(0,): 1}, 0, 2, [((0,), 1)], 0, 2),
    # a coefficient that reaches zero stays
    ({(0,): 1}, 0, 1, {(0,): -1}, 0, 1, [((0,), 0)], 0, 1),
]


@pytest.mark.parametrize("c1, k1, o1, c2, k2, o2, coeff, constant, order", ADD_CASES)
def test_add(c1, k1, o1, c2, k2, o2, coeff, constant, order):
    r, other = rec(c1, k1, o1), rec(c2, k2, o2)
    mapping = r.coeff
    r.add(other)
    assert r.coeff is mapping  # in place: holders of the dict see the sum
    assert_state(r, coeff, constant, order)
    assert_state(other, c2, k2, o2)


def test_add_into_itself_doubles():
    r = rec({(0,): 1, (0, 1): 2.5}, 3, 2)
    r.add(r)
    assert_state(r, {(0,): 2, (0, 1): 5.0}, 6, 2)


def test_add_keeps_the_given_key_object():
    key = (5,)
    r = rec({})
    r.add(rec({key: 1}))
    assert next(iter(r.coeff)) is key


MUL_CASES = [
    # other's key, the receiver's key as a float (step 2's + 0.0), then the product key
    ({(0,): 1}, 2, 1, {(1,): 3}, 4, 1, [((1,), 6), ((0,), 4.0), ((0, 1), 3)], 8, 2),
    # zero constants skip steps 1 and 2 (int and float zero alike)
    ({(0,): 1}, 0, 1, {(1,): 2}, 3, 1, [((0,), 3.0), ((0, 1), 2)], 0, 2),
    ({(0,): 1}, 0.0, 1, {(1,): 2}, 0, 1, [((0, 1), 2)], 0.0, 2),
    ({(0,): 5}, 2, 1, {}, 0, 0, [], 0, 1),
    # NaN counts as non-zero in both tests
    ({(0,): 1}, NAN, 1, {(1,): 2}, NAN, 1, [((1,), NAN), ((0,), NAN), ((0, 1), 2)], NAN, 2),
    # product keys are sorted; keys taken over stay as they were; equal products meet
    ({(1, 0): 1, (2,): 1}, 1, 2, {(1,): 1, (0,): 1}, 0, 1,
     [((1,), 1), ((0,), 1), ((0, 1, 1), 1), ((0, 0, 1), 1), ((1, 2), 1), ((0, 2), 1)], 0, 3),
    # x * (-x) of a float gives -0.0 + 0.0 in step 2: the new key is +0.0
    ({(0,): -0.0}, 0, 1, {}, 1, 0, [((0,), 0.0)], 0, 1),
]


@pytest.mark.parametrize("c1, k1, o1, c2, k2, o2, coeff, constant, order", MUL_CASES)
def test_mul(c1, k1, o1, c2, k2, o2, coeff, constant, order):
    r, other = rec(c1, k1, o1), rec(c2, k2, o2)
    old = r.coeff
    old_items = list(old.items())
    r.mul(other)
    assert r.coeff is not old and list(old.items()) == old_items
    assert_state(r, coeff, constant, order)
    assert_state(other, c2, k2, o2)


def test_mul_by_itself_squares():
    x = rec({(2,): 1})
    x.mul(x)
    assert_state(x, {(2, 2): 1}, 0, 2)


def test_mul_failure_in_the_constant_leaves_new_coeff_old_constant():
    class Zero:  # equals 0.0 for the tests of steps 1 and 2, but cannot be multiplied
        def __ne__(self, other):
            return False

        def __mul__(self, other):
            raise ArithmeticError("no product")

    z = Zero()
    r = S({(0,): 2}, z, 1)
    with pytest.raises(ArithmeticError):
        r.mul(rec({(1,): 3}, z))
    assert r.coeff == {(0, 1): 6} and r.constant is z and r.order == 1


def test_add_failure_keeps_entries_merged_so_far():
    r = rec({(1,): 2}, 1, 1)
    with pytest.raises(TypeError):
        r.add(rec({(0,): 1, (1,): "x"}, 5, 3))
    assert_state(r, {(1,): 2, (0,): 1}, 1, 1)


@pytest.mark.parametrize(
    "coeff, order, expected",
    [({}, 0, True), ({(0,): 0}, 0, False), ({}, 1, False), ({}, 0.0, True)],
)
def test_is_constant(coeff, order, expected):
    assert rec(coeff, 3, order).is_constant() is expected


# ------------------------------------------------------------------------------------------------
# power


POWER_CASES = [
    ({(0,): 1, (1,): 2}, 3, 1, 2, [((0,), 6), ((0, 1), 4), ((0, 0), 1), ((1,), 12), ((1, 1), 4)], 9, 2),
    ({(0,): 1, (1,): 2}, 3, 1, 3,
     [((0,), 27), ((1,), 54), ((0, 1), 36.0), ((0, 0), 9.0), ((1, 1), 36.0), ((0, 0, 1), 6), ((0, 1, 1), 12),
      ((0, 0, 0), 1), ((1, 1, 1), 8)], 27, 3),
    ({(0,): 1, (1,): 1, (0, 1): 1}, 0, 2, 2,
     [((0,), 0), ((0, 1), 2), ((0, 0, 1), 2), ((0, 0), 1), ((1,), 0), ((0, 1, 1), 2), ((1, 1), 1),
      ((0, 1, 0, 1), 1)], 0, 4),
    ({(0,): 1}, 0, 1, 2, [((0,), 0), ((0, 0), 1)], 0, 2),
    ({(0, 1): 1}, 0, 2, 2, [((0, 1), 0), ((0, 1, 0, 1), 1)], 0, 4),
    ({(0,): 1}, 0, 1, 2.9, [((0,), 0), ((0, 0), 1)], 0, 2),
    ({(0,): 1.5}, 2, 1, True, [((0,), 1.5)], 2, 1),
    ({(0,): 1}, 0, 1, 1.5, [((0,), 1)], 0, 1),
    ({(0,): 1}, 0, 1, 0.5, [], 1, 0),
    ({(0,): 1}, 0, 1, 0, [], 1, 0),
    ({(0,): 1}, 0, 1, -0.5, [], 1, 0),
    ({(0,): 1}, 0, 1, -1, [((0,), 1)], 0, 1),
    ({(0,): 1}, 0, 1, -2.5, [((0,), 1)], 0, 1),
    ({(0,): 1}, 0, 1, NAN, [((0,), 1)], 0, 1),
    ({(0,): 1}, 0, 1, -INF, [((0,), 1)], 0, 1),
    # constant receivers: a new float value, order kept (also an order left at 1 by a zero product)
    ({}, 2, 0, -1, [], 0.5, 0),
    ({}, 2, 0, 0.5, [], math.sqrt(2), 0),
    ({}, 2, 0, 3, [], 8.0, 0),
    ({}, 2, 1, 0, [], 1.0, 1),
    ({}, 2, 0, NAN, [], NAN, 0),
]


@pytest.mark.parametrize("coeff, constant, order, exponent, expected, new_constant, new_order", POWER_CASES)
def test_power(coeff, constant, order, exponent, expected, new_constant, new_order):
    r = rec(coeff, constant, order)
    r.power(exponent)
    assert_state(r, expected, new_constant, new_order)


@pytest.mark.parametrize(
    "record, exponent, error",
    [
        (rec({(0,): 1}, 1, 1), INF, OverflowError),  # after the square, int(inf)
        (rec({(0,): 1e200}, 1, 1), 2, OverflowError),  # float ** 2 out of range
        (rec({}, 0, 0), -1, ZeroDivisionError),
        (rec({(0,): 1}, 1, 1), "2", TypeError),
    ],
)
def test_power_errors_leave_the_record(record, exponent, error):
    before = (list(record.coeff.items()), record.constant, record.order)
    mapping = record.coeff
    with pytest.raises(error):
        record.power(exponent)
    assert record.coeff is mapping
    assert (list(record.coeff.items()), record.constant, record.order) == before


@needs_native
def test_native_square_is_the_interpreters_float_power():
    x = 3.0099606336219188e-102  # x ** 2 through pow differs from x * x in the last bit
    assert x**2 != x * x
    for r in (S({(0,): x}, 0, 1), S({(0,): 0}, x, 1)):
        y = native.power(r, 2)
        r.power(2)
        assert_state(y, list(r.coeff.items()), r.constant, r.order)
    assert r.constant == x**2


@needs_native
def test_native_results_are_dicts_the_interpreter_finds_its_keys_in():
    """A native result's dict is filled with tuple hashes computed from the indices, and its native
    entries are given up as they are copied: every key must be there, in order, with its value,
    and be found by the interpreter's own lookup (indices from 2**61 up, negative ones and long
    keys are hashed by the interpreter instead)."""
    coeff = {}
    for i in range(10_000):  # past the sizes where index ints are shared and memory is given back
        coeff[(i,)] = float(i % 7)
        coeff[(i, i + 3)] = i
    coeff.update({(2**61,): 1.5, (2**61 - 1, 0): 2, (2**61 - 2, 1): 2.5, (-5, 3): 0.5, (0, 1, 2, 3, 4, 5): 3.0,
                  (): 4})
    got = native.add(rec(coeff), rec({}))
    assert_state(got, coeff, 0, 1)
    assert all(got.coeff[k] == v for k, v in coeff.items())
    assert all(k in got.coeff for k in coeff) and (10_000,) not in got.coeff


@needs_native
@pytest.mark.parametrize("key", [(), (0,), (1, 2), (7, 0, 123456789), (2**61 - 2, 5, 3, 2, 1), (2**61 - 2,),
                                 (2**61 - 1,), (0, 2**61 - 1), (2**62,), (-1,), (-2, 4)])
def test_result_dicts_get_the_interpreters_tuple_hash(key):
    """Keys of indices in [0, 2**61 - 1) get their tuple's hash computed from the indices (an int
    is its own hash there); from 2**61 - 1 (which hashes to 0) or below 0 the tuple is hashed."""
    computed = native.tuple_hash(key)
    if all(0 <= i < 2**61 - 1 for i in key):
        assert computed == hash(key)
    else:
        assert computed is None


def test_power_of_an_array_constant_leaves_the_callers_array():
    data = np.array([1, 2, 3])
    r = rec({}, data, 0)
    r.power(2)
    assert data.tolist() == [1, 2, 3]
    assert r.constant.tolist() == [1.0, 4.0, 9.0] and r.constant.dtype == np.float64
    assert r.constant is not data


def test_power_builds_through_the_module_class_and_hands_over_its_mapping(monkeypatch):
    made = []

    class Spy(S):
        def __init__(self, coeff, constant, order):
            super().__init__(coeff, constant, order)
            made.append(self)

        def mul(self, other):
            made.append("mul")
            super().mul(other)

    monkeypatch.setattr(orvast, "SubstitutedExpression", Spy)
    r = rec({(0,): 1, (1,): 2}, 3, 1)
    r.power(4)
    tmp = made[0]
    assert made[1:] == ["mul", "mul"]
    assert r.coeff is tmp.coeff and r.constant is tmp.constant and r.order == 4


def test_power_multiplies_through_a_patched_mul(monkeypatch):
    calls = []
    original = S.mul

    def patched(self, other):
        calls.append(other)
        original(self, other)

    monkeypatch.setattr(S, "mul", patched)
    r = rec({(0,): 1}, 2, 1)
    r.power(4)
    assert calls == [r, r]
    assert r.order == 4


# ------------------------------------------------------------------------------------------------
# serial form


def test_serial_form_round_trip():
    r = rec({(0, 1): 2.5, (3,): 1}, 0, 2)
    form = r.to_serializable()
    assert form == {"class": "SubstitutedExpression", "coeff_key": [[0, 1], [3]], "coeff_value": [2.5, 1],
                    "constant": 0, "order": 2}
    assert list(form) == ["class", "coeff_key", "coeff_value", "constant", "order"]
    back = S.from_serializable(form)
    assert back == r and list(back.coeff) == [(0, 1), (3,)]
    assert rec({}, 1.5, 0).to_serializable()["coeff_key"] == []


@pytest.mark.parametrize(
    "form, coeff",
    [
        ({"coeff_key": [[0], [1], [2]], "coeff_value": [1, 2], "constant": 0, "order": 1}, {(0,): 1, (1,): 2}),
        ({"coeff_key": [[0], [1], [0]], "coeff_value": [1, 2, 3], "constant": 0, "order": 1}, {(0,): 3, (1,): 2}),
        ({"class": "Other", "coeff_key": [(2, 1)], "coeff_value": [1.0], "constant": 0, "order": 1}, {(2, 1): 1.0}),
    ],
)
def test_from_serializable_reads(form, coeff):
    r = S.from_serializable(form)
    assert list(r.coeff.items()) == list(coeff.items())


def test_from_serializable_missing_key_and_subclass():
    with pytest.raises(KeyError, match="order"):
        S.from_serializable({"coeff_key": [], "coeff_value": [], "constant": 0})

    class Sub(S):
        pass

    assert type(Sub.from_serializable(rec({(0,): 1}).to_serializable())) is Sub


# ------------------------------------------------------------------------------------------------
# Property: the record methods and the native algebra against the plain rendering

index_keys = st.lists(st.integers(0, 4), min_size=1, max_size=3).map(tuple)
numbers = st.one_of(
    st.integers(-5, 5),
    st.integers(-(2**70), 2**70),
    st.sampled_from([0.0, -0.0, NAN, INF, 1.5, -2.25]),
    st.floats(-1e6, 1e6, allow_nan=False),
)
records = st.tuples(st.dictionaries(index_keys, numbers, max_size=6), numbers, st.integers(0, 3))
exponents = st.sampled_from([2, 2.9, 3, 1.5, 1, 0.5, 0, -0.5, -1, NAN])


def run(make, op, a, b):
    """Apply op to a new record built by `make`; the state after it, or the error type."""
    x = make(*a)
    try:
        if op == "power":
            x.power(b)
        else:
            getattr(x, op)(x if b is None else make(*b))
    except Exception as e:  # noqa: BLE001 - compared with the rendering's error
        return type(e)
    return list(x.coeff.items()), x.constant, x.order


def run_native(op, a, b):
    x = S(dict(a[0]), a[1], a[2])
    try:
        if op == "power":
            y = native.power(x, b)
        else:
            y = getattr(native, op)(x, x if b is None else S(dict(b[0]), b[1], b[2]))
    except Exception as e:  # noqa: BLE001
        return type(e)
    return list(y.coeff.items()), y.constant, y.order


def assert_same_outcome(got, want):
    if isinstance(want, type):
        assert got is want
        return
    assert not isinstance(got, type), got
    (gc, gk, go), (wc, wk, wo) = got, want
    assert [k for k, _ in gc] == [k for k, _ in wc]
    assert all(same(g, w) for (_, g), (_, w) in zip(gc, wc)), (gc, wc)
    assert same(gk, wk) and same(go, wo), ((gk, go), (wk, wo))


def make_ref(coeff, constant, order):
    return PlainPoly(dict(coeff), constant, order)


def make_rec(coeff, constant, order):
    return S(dict(coeff), constant, order)


@settings(max_examples=300, deadline=None)
@given(op=st.sampled_from(["add", "mul"]), a=records, b=st.one_of(st.none(), records))
def test_add_mul_match_the_rendering(op, a, b):
    want = run(make_ref, op, a, b)
    assert_same_outcome(run(make_rec, op, a, b), want)
    if native is not None:
        assert_same_outcome(run_native(op, a, b), want)


@settings(max_examples=300, deadline=None)
@given(a=records, e=exponents)
@example(a=({(0,): 645137.1660713446}, 0, 0), e=2)  # libm pow and x * x differ in the last bit here
def test_power_matches_the_rendering(a, e):
    want = run(make_ref, "power", a, e)
    assert_same_outcome(run(make_rec, "power", a, e), want)
    if native is not None:
        assert_same_outcome(run_native("power", a, e), want)
