"""The native evaluation of node trees against the Python-level protocol.

Random trees are substituted twice, once natively and once with the protocol forced for the whole
tree (`expression._force_generic`), into fresh registries and instance data; everything observable
must agree: the polynomial (keys in order, values with their types), the registry, the bounds, the
`indices` left behind, or the error raised.
"""

import contextlib
import random

import numpy as np
import pytest

from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute import orvast
from calyxa_transpiler.core.substitute.substitutable_expr import conditions as c
from calyxa_transpiler.core.substitute.substitutable_expr import dyrex as dy
from calyxa_transpiler.core.substitute.substitutable_expr import expression as e
from calyxa_transpiler.core.substitute.substitutable_expr import foldex as f
from calyxa_transpiler.core.substitute.substitutable_expr import monark as mo
from calyxa_transpiler.core.substitute.substitutable_expr import plurix as p
from calyxa_transpiler.core.substitute.substitutable_expr import variable as v
from calyxa_transpiler.exceptions import SubstituteError
from tests.support.developer import needs_developer_module
from tests.support.node_kinds import every_kind, kinds_in
from tests.support.paths import force_generic

N = e.Number

INSTANCE = {
    "a": [3, -1, 2.5, 0, 7],  # a list mixing ints and floats
    "b": np.array([0.5, -2.0, 1.25, 3.0]),
    "m": np.arange(12).reshape(3, 4),
    "t": [[1, 2, 3], [4.5, 5, 6], [7, 8, 9]],
    "flag": [True, False, True],
    "k": 3,
    # large enough for a result of thousands of terms: runs of equal floats, ints, a big int
    "big": [[[0.1, 0.1, 3, -2.5, 2**62][(r * c) % 5] for c in range(100)] for r in range(100)],
}
FIXED = {"f": {(0,): 5, (2,): 1.5}, "g": {(): 2}}
PLACEHOLDERS = {name: v.Placeholder(name, np.ndim(value)) for name, value in INSTANCE.items()}
X = v.DecisionVariable.create_binaryvar("x", (N(5),))
Y = v.DecisionVariable.create_intvar("y", (N(5),), N(-2), v.Subscript(PLACEHOLDERS["a"], [N(1)]))
F = v.DecisionVariable.create_binaryvar("f", (N(5),))
Z = v.DecisionVariable.create_binaryvar("z", ())
W = v.DecisionVariable.create_intvar("w", (), N(0), N(4))
G = v.DecisionVariable.create_intvar("g", (), N(0), N(9))


def outcome(tree, indices=None, make_registry=None, make_data=None):
    registry = (make_registry or Indrel)(var_map={}, var_num=0, integer_bound={}, continuous_bound={})
    data = (make_data or InstanceData)(INSTANCE, FIXED, list(INSTANCE), dict(indices or {}))
    try:
        result = tree.substitute(registry, data)
    except Exception as exc:  # the same failure either way
        result = (type(exc), str(exc))
    else:
        assert type(result) is RECORD
        result = (
            [(k, val, type(val)) for k, val in result.coeff.items()],
            (result.constant, type(result.constant)),
            (result.order, type(result.order)),
        )
    bounds = {
        name: [(s, b.lower, type(b.lower), b.upper) for s, b in inner.items()]
        for name, inner in registry.integer_bound.items()
    }
    registry_state = ([(k, list(inner.items())) for k, inner in registry.var_map.items()], registry.var_num, bounds)
    return result, registry_state, list(data.indices.items())


def native_runs():
    return e._native_runs()["trees"]


def same(tree, indices=None, runs=1, **factories):
    """The outcome natively and through the protocol, which must agree; the native side must have
    run natively `runs` times (once: the whole tree at once), the protocol side never."""
    before = native_runs()
    native = outcome(tree, indices, **factories)
    ran = native_runs() - before
    with force_generic(e):
        protocol = outcome(tree, indices, **factories)
    assert native_runs() - before == ran, "the protocol ran natively"
    assert repr(native) == repr(protocol)
    if runs is not None:
        assert ran == runs, "%d native runs where %d were expected" % (ran, runs)
    return native


class Trees:
    """Seeded random trees over the names above; `bound` is the elements in scope."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.count = 0

    def number(self):
        return N(self.rng.choice([0, 1, 2, -3, 0.5, 1.5, -0.25, 2**62, True]))

    def index(self, bound, length):
        if bound and self.rng.random() < 0.8:
            return self.rng.choice(bound)
        return N(self.rng.randrange(length))

    def leaf(self, bound, constant=False):
        r = self.rng.choice([0, 1, 2, 3, 6, 7]) if constant else self.rng.randrange(9)
        ph = PLACEHOLDERS
        if r == 0:
            return self.number()
        if r == 1 and bound:
            return self.rng.choice(bound)
        if r == 2:
            name = self.rng.choice(["a", "b", "flag"])
            return v.Subscript(ph[name], [self.index(bound, 3)])
        if r == 3:
            name = self.rng.choice(["m", "t"])
            return v.Subscript(ph[name], [self.index(bound, 3), self.index(bound, 3)])
        if r == 4:
            return v.Subscript(self.rng.choice([X, Y, F]), [self.index(bound, 3)])
        if r == 5:
            return self.rng.choice([Z, W, G])
        if r == 6:
            return ph["k"]
        if r == 7:
            if self.rng.random() < 0.3:  # the length of a part of a value
                return v.ArrayLength(v.Subscript(ph[self.rng.choice(["m", "t"])], [self.index(bound, 3)]), 0)
            return v.ArrayLength(self.rng.choice([ph["a"], ph["m"]]), 0)
        return v.Subscript(X, [self.index(bound, 3)])

    def condition(self, bound, depth):
        r = self.rng.randrange(5)
        if r == 0:
            return e.TrueCondition()
        if r == 4 and depth > 0:
            kind = self.rng.choice(list(c.ConditionOperatorKind))
            return c.ConditionOperator([self.condition(bound, depth - 1) for _ in range(2)], kind)
        left = self.rng.choice(bound) if bound else self.number()
        right = self.leaf(bound, constant=self.rng.random() < 0.95)
        if self.rng.random() < 0.5:
            return c.ConstraintCondition(left, right, self.rng.choice(list(c.ConstraintKind)))
        return c.OtherConstraintCondition(left, right, self.rng.choice(list(c.OtherConstraintKind)))

    def expr(self, bound, depth):
        if depth <= 0:
            return self.leaf(bound)
        r = self.rng.choice([0, 0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 4, 5, 6, 6, 7])
        if r in (0, 1):
            kind = p.MultipleOpeKind.ADD if r == 0 else p.MultipleOpeKind.MUL
            count = self.rng.choice([0, 1, 2, 2, 3, 3])
            return p.MultipleOperator([self.expr(bound, depth - 1) for _ in range(count)], kind)
        if r == 2:
            self.count += 1
            name = self.rng.choice(["i", "j", "k%d" % self.count])  # repeated names shadow
            start = N(self.rng.randrange(0, 2))
            end = self.rng.choice([N(self.rng.randrange(0, 5)), v.ArrayLength(PLACEHOLDERS["flag"], 0)])
            element = v.Element(name, start, end)
            kind = self.rng.choice([f.ReductionOpeKind.SUM, f.ReductionOpeKind.SUM, f.ReductionOpeKind.PROD])
            inner = bound + [element]
            return f.Foldex(element, self.condition(inner, 1), self.expr(inner, depth - 1), kind)
        if r == 3:
            return e.Difference(self.expr(bound, depth - 1), self.expr(bound, depth - 1))
        if r == 4:
            if self.rng.random() < 0.3:  # a remainder of constants (by 0 too, of floats and bools)
                left, right = self.leaf(bound, constant=True), self.leaf(bound, constant=True)
                return dy.Dyrex(left, right, dy.BinaryOpeKind.MOD)
            exponent = N(self.rng.choice([2, 2, 0, 1, 3, 2.0, 0.5, -1, True]))
            return dy.Dyrex(self.expr(bound, min(depth - 1, 2)), exponent, dy.BinaryOpeKind.POW)
        if r == 5:
            kind = self.rng.choice([p.MultipleOpeKind.MAX, p.MultipleOpeKind.MIN])
            return p.MultipleOperator([self.leaf(bound, self.rng.random() < 0.95) for _ in range(2)], kind)
        if r == 7:
            # mostly constants; logarithms of zero or below fail alike
            operand = self.leaf(bound, constant=True) if self.rng.random() < 0.8 else self.expr(bound, depth - 1)
            return mo.Monark(operand, self.rng.choice(list(mo.UnaryOpeKind)))
        return self.leaf(bound)


@pytest.mark.parametrize("seed", range(600))
def test_random_trees_agree_with_the_protocol(seed):
    trees = Trees(seed)
    tree = trees.expr([], 5)
    same(tree)


def test_the_random_trees_hold_every_node_kind_and_operator():
    seen = set()
    for seed in range(600):
        kinds_in(Trees(seed).expr([], 5), seen)
    assert every_kind() - seen == set()


def test_the_comparison_fails_when_the_native_path_does_not_run(monkeypatch):
    """`same` cannot pass with the evaluator switched off: it sees that the native path did not run."""
    tree = Trees(3).expr([], 5)
    same(tree)
    monkeypatch.setattr(e, "_force_generic", True)
    with pytest.raises(AssertionError, match="native runs where 1 were expected"):
        same(tree)


def test_the_hot_quadratic_form_agrees_and_covers_every_pair():
    d = PLACEHOLDERS["m"]
    i = v.Element("i", N(0), v.ArrayLength(d, 0))
    j = v.Element("j", N(0), v.ArrayLength(d, 0))
    body = p.MultipleOperator([v.Subscript(d, [i, j]), v.Subscript(X, [i]), v.Subscript(X, [j])], p.MultipleOpeKind.MUL)
    tree = f.Foldex(i, e.TrueCondition(), f.Foldex(j, e.TrueCondition(), body, f.ReductionOpeKind.SUM), f.ReductionOpeKind.SUM)
    result, (numbering, var_num, _), indices = same(tree)
    assert var_num == 3 and indices == [("i", 2), ("j", 2)]
    assert [k for k, _, _ in result[0]] == [(0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]  # m[0, 0] is 0


def _ops(kind, *kids):
    return p.MultipleOperator(list(kids), kind)


_I = v.Element("i", N(0), N(3))
_ADD, _MUL = p.MultipleOpeKind.ADD, p.MultipleOpeKind.MUL
_XI, _XA = v.Subscript(X, [_I]), v.Subscript(X, [v.Subscript(PLACEHOLDERS["m"], [_I, N(1)])])
X4 = v.Subscript(X, [N(4)])


# Sums and products whose operands are sums and products of leaves: the terms of a reduction
# formed without the heap while they fit, moved to full polynomials on the step that does not.
@pytest.mark.parametrize("kind, kids", [
    (_ADD, [_XI, _XA, _ops(_MUL, N(-2), _XI, _XA)]),  # a cut edge: x[a] + x[b] - 2 x[a] x[b]
    (_MUL, [_ops(_ADD, _XI, N(1.5)), _ops(_ADD, N(True), _XA)]),
    (_MUL, [_ops(_ADD, _XI, _XA, Z, N(1)), _ops(_ADD, W, _XA, G, N(0.5))]),  # 24 terms: too many
    (_ADD, [_ops(_MUL, N(2**62), _XI), _ops(_MUL, N(2**62), _XI), _ops(_MUL, _XI, N(0.1))]),  # overflow
    (_ADD, [_ops(_ADD, _XI, Z, W), _ops(_ADD, G, _XA, v.Subscript(Y, [_I])),
            _ops(_ADD, v.Subscript(F, [_I]), v.Subscript(X, [N(4)]), v.Subscript(Y, [N(0)]))]),
    (_MUL, [_ops(_MUL, N(0), _XI), _ops(_ADD), _ops(_MUL), _XA]),  # empty operands, a zero factor
    # a tour's next step, x[i] * x[(i + 1) % 3], and remainders of negative and bool constants
    (_ADD, [_ops(_MUL, _XI, v.Subscript(X, [dy.Dyrex(_ops(_ADD, _I, N(1)), N(3), dy.BinaryOpeKind.MOD)])),
            v.Subscript(X, [dy.Dyrex(_ops(_ADD, _I, N(-7)), _ops(_ADD, N(True), N(3)), dy.BinaryOpeKind.MOD)])]),
    # Sums whose operands go straight into the result while every number is an int: the same
    # entry written twice (twins), ints then floats (a[2] is 2.5) and a bool, in the sum's order
    (_ADD, [_ops(_MUL, v.Subscript(PLACEHOLDERS["a"], [_I]), _XA), _XI, _XA, _ops(_MUL, N(-1), _XA, _XI)]),
    (_ADD, [_XA, _ops(_MUL, v.Subscript(PLACEHOLDERS["flag"], [_I]), _XI), v.Subscript(X, [v.Subscript(PLACEHOLDERS["m"], [_I, N(1)])])]),
    (_ADD, [_ops(_MUL, N(2**62), _XA), _ops(_MUL, N(2**62), _XA), _ops(_MUL, N(-2**62), _XI)]),  # overflow
    # t[1][0] is 4.5: after it the entry holds a float, and 7 + 2**62 - 2**62 must be added as one
    (_ADD, [_ops(_MUL, v.Subscript(PLACEHOLDERS["t"], [_I, N(0)]), X4), _ops(_MUL, N(2**62), X4),
            _ops(_MUL, N(-2**62), X4)]),
    # products of leaves: constants then variables (keys sorted, a repeated index kept), the
    # constants' product leaving the int64s, a constant after a variable, a zero constant
    (_ADD, [_ops(_MUL, N(2), _XA, _XI, _XA), _ops(_MUL, N(-3), N(2**62), _XI), _ops(_MUL, _XI, N(2), _XA),
            _ops(_MUL, N(0), _XA, _XI), _ops(_MUL, _XA)]),
    # subscripts computed in int64s: remainders with negative operands, then by zero (m[1, 0] - 4)
    (_ADD, [v.Subscript(X, [dy.Dyrex(_ops(_MUL, _I, N(-7)), N(-4), dy.BinaryOpeKind.MOD)]), _XI,
            v.Subscript(X, [dy.Dyrex(_I, _ops(_ADD, v.Subscript(PLACEHOLDERS["m"], [_I, N(0)]), N(-4)),
                                     dy.BinaryOpeKind.MOD)])]),
    # sums of products of leaves: an int product goes straight into the result, anything else
    # (a float entry, constants leaving the int64s, a constant after a variable, NaN) is folded
    (_MUL, [v.Subscript(PLACEHOLDERS["t"], [_I, N(0)]), _XA, _XI]),
    (_MUL, [N(2**62), N(4), _XI]),
    (_MUL, [_XI, N(2), _XA]),
    (_MUL, [N(float("nan")), _XI, N(float("nan")), _XA, N(float("nan")), _XI, N(float("nan")), Z]),
    # a twin read after an inner sum rebinds the element its subscripts read: read again
    (_ADD, [_XA, v.Subscript(X, [f.Foldex(_I, e.TrueCondition(), _I, f.ReductionOpeKind.SUM)]), _XA,
            _ops(_MUL, _XA, v.Subscript(X, [v.Subscript(PLACEHOLDERS["m"], [_I, N(1)])]))]),
])
def test_reductions_over_sums_of_small_operands_agree(kind, kids):
    same(f.Foldex(_I, e.TrueCondition(), p.MultipleOperator(kids, kind), f.ReductionOpeKind.SUM))


class AskedDict(dict):
    """A dict that notes every label it is asked about."""

    asked = []

    def __getitem__(self, key):
        AskedDict.asked.append(key)
        return super().__getitem__(key)

    def __contains__(self, key):
        AskedDict.asked.append(key)
        return super().__contains__(key)


def test_a_registry_that_runs_code_is_asked_about_every_leaf():
    # x[m[i, 1]] twice in one summand: with a var_map of its own kind, both ask the registry.
    tree = f.Foldex(_I, e.TrueCondition(), _ops(_ADD, _XA, _XI, _ops(_MUL, N(2), _XA)), f.ReductionOpeKind.SUM)
    asked = []
    for generic in (False, True):
        AskedDict.asked = []
        with force_generic(e) if generic else contextlib.nullcontext():
            outcome(tree, make_registry=lambda **fields: Indrel(**{**fields, "var_map": AskedDict()}))
        asked.append(AskedDict.asked)
    assert asked[0] == asked[1] and len(asked[0]) >= 9


def test_a_large_result_keeps_every_key_value_and_type():
    d = PLACEHOLDERS["big"]
    xb = v.DecisionVariable.create_binaryvar("xb", (N(100),))
    i = v.Element("i", N(0), v.ArrayLength(d, 0))
    j = v.Element("j", N(0), v.ArrayLength(d, 0))
    body = p.MultipleOperator([v.Subscript(d, [i, j]), v.Subscript(xb, [i]), v.Subscript(xb, [j])], p.MultipleOpeKind.MUL)
    tree = f.Foldex(i, e.TrueCondition(), f.Foldex(j, e.TrueCondition(), body, f.ReductionOpeKind.SUM), f.ReductionOpeKind.SUM)
    result, _, _ = same(tree)
    assert len(result[0]) == 100 * 101 // 2  # past the size where index ints are shared
    assert {t for _, _, t in result[0]} == {int, float}


STRUCTURED = np.array([(1, 2.0), (3, 4.0), (5, 6.0)], dtype=[("a", "i8"), ("b", "f8")])

# name -> (lower bound data, upper bound data, shape of y, subscripts of the entries registered)
BOUND_CASES = {
    "int list": (0, [3, 5, 7], (3,), [(0,), (2,), (-1,)]),
    "list of ints and a float: one dtype for all": ([0, 1, 2], [4, 5.5, 6], (3,), [(0,), (2,)]),
    "bool list": ([False, False, True], [True, True, True], (3,), [(1,), (2,)]),
    "tuple": ((0, 1, 2), (7, 8, 9), (3,), [(2,), (0,)]),
    "nested lists": (-1, [[1, 2], [3, 4]], (2, 2), [(0, 1), (1, 0)]),
    "int32 array": (np.zeros(3, np.int32), np.array([4, 5, 6], np.int32), (3,), [(1,), (2,)]),
    "uint8 and float arrays": (np.array([0.5, 1.5, 2.5]), np.array([9, 9, 200], np.uint8), (3,), [(0,), (2,)]),
    "2-d array": (0, np.arange(6).reshape(2, 3), (2, 3), [(1, 2), (0, 0)]),
    "object array of big ints": (0, np.array([2**70, 1, 2], dtype=object), (3,), [(0,), (1,)]),
    "Fortran-ordered array": (0, np.asfortranarray(np.arange(6).reshape(2, 3)), (2, 3), [(0, 2), (1, 1)]),
    "zero-dimensional array": (np.array(2), np.array(8.5), (3,), [(0,), (1,)]),
    "part of an array (fewer subscripts than axes)": (0, np.arange(6).reshape(2, 3), (2,), [(1,), (0,)]),
    "part of a list": ([[0, 0], [1, 1]], 9, (2,), [(1,), (0,)]),
    "structured array entry": (0, STRUCTURED, (3,), [(1,), (2,)]),
    "ndarray subclass": (0, np.ma.masked_array([3, 4, 5], mask=[0, 1, 0]), (3,), [(0,), (1,)]),
    "subscript out of range": (0, np.array([3, 4]), (3,), [(0,), (2,)]),
    "too many subscripts": (0, [3, 4, 5], (3, 3), [(0, 1)]),
    "ragged list": (0, [[1, 2], [3]], (2, 2), [(0, 0)]),
}


def bounded_sum(shape, subscripts):
    """y[s1] + y[s2] + ... with y integer, its bounds the placeholders `lo` and `up`."""
    y = v.DecisionVariable.create_intvar("y", tuple(N(n) for n in shape), v.Placeholder("lo", 0),
                                         v.Placeholder("up", 0))
    return p.MultipleOperator([v.Subscript(y, [N(i) for i in s]) for s in subscripts], p.MultipleOpeKind.ADD)


def registered_bounds(tree, instance):
    """Substitute natively (which must run natively) and through the protocol: per side, the
    registry's bounds as (subscripts, lower, upper) or the error raised."""
    sides = []
    for force in (False, True):
        registry = Indrel({}, 0, {}, {})
        data = InstanceData(instance, {}, list(instance))
        before = native_runs()
        with force_generic(e) if force else contextlib.nullcontext():
            try:
                tree.substitute(registry, data)
            except Exception as exc:
                sides.append((type(exc), str(exc)))
            else:
                sides.append([(s, b.lower, b.upper) for s, b in registry.integer_bound["y"].items()])
        assert native_runs() - before == (0 if force else 1)
    return sides


def literal_bound(value, subscripts):
    """What the bound of one entry is by definition: np.array of the whole bound, then its entry."""
    array = np.array(value)
    return array[subscripts] if array.ndim > 0 else array


def same_bound(got, want):
    assert type(got) is type(want)
    if isinstance(want, (np.ndarray, np.generic)):
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes() if want.dtype != object else got.tolist() == want.tolist()
    else:
        assert got is want  # an object array's entry: the very object


@pytest.mark.parametrize("case", BOUND_CASES)
def test_subscripted_bounds_are_the_entries_of_the_whole_bound(case):
    lower, upper, shape, subscripts = BOUND_CASES[case]
    instance = {"lo": lower, "up": upper}
    native, protocol = registered_bounds(bounded_sum(shape, subscripts), instance)
    if not isinstance(native, list):
        assert native == protocol
        if native[0] is SubstituteError:  # refused: an entry's bound that is no number
            assert "a bound must be a number" in native[1]
            return
        with pytest.raises(native[0]):
            for s in subscripts:
                literal_bound(lower, s), literal_bound(upper, s)
        return
    assert [s for s, _, _ in native] == [s for s, _, _ in protocol] == list(dict.fromkeys(subscripts))
    for (s, *got_native), (_, *got_protocol) in zip(native, protocol):
        for side in (got_native, got_protocol):
            same_bound(side[0], literal_bound(lower, s))
            same_bound(side[1], literal_bound(upper, s))
    # An array stored as a bound is a copy of the registry's own: never the caller's array, a view
    # into it, or an array another entry holds too.
    for side in (native, protocol):
        arrays = [b for _, lo, up in side for b in (lo, up) if isinstance(b, (np.ndarray, np.void))]
        for b in arrays:
            for value in (lower, upper):
                if isinstance(value, np.ndarray):
                    assert b is not value and not np.shares_memory(np.asarray(b), value)
        assert len({id(b) for b in arrays}) == len(arrays)


def test_an_array_bound_is_not_copied_per_entry():
    """2,000 entries of a variable whose upper bound is an array of a million numbers: reading
    each entry's bound must not copy the array (8 MB), natively or through the protocol."""
    import tracemalloc

    n = 2_000
    instance = {"up": np.arange(1_000_000)}
    y = v.DecisionVariable.create_intvar("y", (N(n),), N(0), v.Placeholder("up", 1))
    i = v.Element("i", N(0), N(n))
    tree = f.Foldex(i, e.TrueCondition(), v.Subscript(y, [i]), f.ReductionOpeKind.SUM)
    for force in (False, True):
        registry, data = Indrel({}, 0, {}, {}), InstanceData(instance, {}, ["up"])
        with force_generic(e) if force else contextlib.nullcontext():
            tracemalloc.start()
            try:
                tree.substitute(registry, data)
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
        assert peak < 4_000_000, "the bound array was copied"
        assert registry.integer_bound["y"][(n - 1,)].upper == n - 1


def test_a_replaced_np_array_is_called_for_every_entry(monkeypatch):
    """np.array replaced (in numpy itself) is what the bounds come from, once per entry per bound."""
    calls = []
    real = np.array

    def counting(value, *args, **kwargs):
        calls.append(type(value).__name__)
        return real(value, *args, **kwargs)

    tree = bounded_sum((3,), [(0,), (1,), (2,)])
    monkeypatch.setattr(np, "array", counting)
    native, protocol = registered_bounds(tree, {"lo": 0, "up": [4, 5, 6]})
    assert calls == ["int", "list"] * 6
    assert repr(native) == repr(protocol)


def in_scope(registry, fn):
    testing = needs_developer_module("_testing")
    return testing.in_registration_scope(registry, fn)


def y_sum(indices, variable=Y):
    return p.MultipleOperator([v.Subscript(variable, [N(i)]) for i in indices], p.MultipleOpeKind.ADD)


def edit_nothing(registry):
    pass


def drop_an_entry(registry):
    del registry.var_map["y"][(2,)]
    del registry.integer_bound["y"][(2,)]


def renumber_an_entry(registry):
    registry.var_map["y"][(1,)] = 42


def drop_only_the_bound(registry):
    del registry.integer_bound["y"][(3,)]


def copy_the_label_dicts(registry):
    registry.var_map["y"] = dict(registry.var_map["y"])
    registry.integer_bound["y"] = {**registry.integer_bound["y"], (4,): orvast_bound(0, 1)}


def replace_the_fields(registry):
    registry.var_map = {"y": {(0,): 7}}
    registry.integer_bound = {"y": {(0,): orvast_bound(0, 1)}}


def orvast_bound(lower, upper):
    from calyxa_transpiler.core.indrel import IntegerBound
    return IntegerBound(lower, upper)


@pytest.mark.parametrize("edit", [edit_nothing, drop_an_entry, renumber_an_entry, drop_only_the_bound,
                                  copy_the_label_dicts, replace_the_fields])
@pytest.mark.parametrize("scoped", [True, False])
def test_registrations_remembered_between_calls_follow_edits_of_the_registry(edit, scoped):
    """Two substitutions into one registry with the registry edited in between, as a compilation
    makes them (inside a registration scope) or as separate calls: what the first call learnt of
    the registry must give way to the edit, natively as through the protocol."""
    first, second = y_sum([0, 1, 2, 3, 4]), y_sum([4, 3, 2, 1, 0, 5])

    def run(force):
        registry, data = Indrel({}, 0, {}, {}), InstanceData(INSTANCE, FIXED, list(INSTANCE))
        results = []

        def steps():
            results.append(first.substitute(registry, data))
            edit(registry)
            results.append(second.substitute(registry, data))

        before = native_runs()
        with force_generic(e) if force else contextlib.nullcontext():
            in_scope(registry, steps) if scoped else steps()
        assert native_runs() - before == (0 if force else 2)
        bounds = {k: [(s, repr(b)) for s, b in d.items()] for k, d in registry.integer_bound.items()}
        return [list(r.coeff.items()) for r in results], registry.var_map, registry.var_num, bounds

    assert run(False) == run(True)


def test_one_label_as_a_binary_and_an_integer_variable():
    """A label registered by variables of two kinds in one call and across calls: each kind's
    memory of the label must see what the other registered."""
    xb = v.DecisionVariable.create_binaryvar("q", (N(9),))
    xi = v.DecisionVariable.create_intvar("q", (N(9),), N(0), N(3))
    order = [(xi, 0), (xb, 5), (xi, 5), (xb, 0), (xi, 7), (xb, 7), (xb, 8), (xi, 8)]
    tree = p.MultipleOperator([v.Subscript(var, [N(i)]) for var, i in order], p.MultipleOpeKind.ADD)
    again = p.MultipleOperator([v.Subscript(var, [N(i)]) for var, i in reversed(order)] +
                               [v.Subscript(xi, [N(6)]), v.Subscript(xb, [N(6)])], p.MultipleOpeKind.ADD)
    # One leaf met again after the other kind registered what it asks for next: sum_i q[i] + q[i + 1].
    i = v.Element("i", N(0), N(4))
    step = p.MultipleOperator([v.Subscript(xi, [i]), v.Subscript(xb, [p.MultipleOperator([i, N(1)], p.MultipleOpeKind.ADD)])],
                              p.MultipleOpeKind.ADD)
    loop = f.Foldex(i, e.TrueCondition(), step, f.ReductionOpeKind.SUM)

    def run(force):
        registry, data = Indrel({}, 0, {}, {}), InstanceData(INSTANCE, FIXED, list(INSTANCE))
        results = []
        with force_generic(e) if force else contextlib.nullcontext():
            for trees in ([loop], [tree, again]):
                in_scope(registry, lambda: results.extend(t.substitute(registry, data) for t in trees))
                registry.var_map.clear(), registry.integer_bound.clear()
        return [list(r.coeff.items()) for r in results], registry.var_num

    assert run(False) == run(True)


def test_elements_bound_outside_and_errors_agree():
    i = v.Element("i", N(0), N(3))
    same(v.Subscript(PLACEHOLDERS["a"], [i]), {"i": 4})  # a binding from an outer loop
    same(v.Subscript(PLACEHOLDERS["a"], [i]))  # unbound: KeyError
    same(v.Subscript(PLACEHOLDERS["a"], [N(9)]))  # out of range
    same(v.Subscript(PLACEHOLDERS["a"], [N(2**70)]))  # beyond int64
    same(v.Subscript(PLACEHOLDERS["a"], [v.Subscript(X, [N(0)])]))  # a variable as subscript
    same(v.Subscript(v.DecisionVariable.create_contvar("c", (N(2),), N(0), N(1)), [N(0)]))


class Doubling(e.Number):
    """A Python subclass: the evaluator does not own it."""

    def _substitute(self, var_map, instance_data):
        result = super()._substitute(var_map, instance_data)
        result.constant = result.constant * 2
        return result


def test_foreign_nodes_take_the_protocol_and_their_results_count():
    i = v.Element("i", N(0), N(3))
    body = p.MultipleOperator([Doubling(3), v.Subscript(X, [i])], p.MultipleOpeKind.MUL)
    tree = f.Foldex(i, e.TrueCondition(), body, f.ReductionOpeKind.SUM)
    # Natively: both bounds, then x[i] for each of the 3 values; the foreign node's ancestors are
    # not read again on the way down.
    result = same(tree, runs=5)[0]
    assert [val for _, val, _ in result[0]] == [6, 6, 6]


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(e.Number, "_substitute", lambda self, vm, d: orvast.SubstitutedExpression({}, 7, 0)),
        lambda mp: mp.setattr(p, "MultipleOpeKind", type("K", (), {"ADD": 1, "MUL": 2, "MAX": 3, "MIN": 4})),
        lambda mp: mp.setattr(orvast.SubstitutedExpression, "add", lambda self, other: None),
    ],
)
def test_patched_classes_and_module_names_take_the_protocol(monkeypatch, patch):
    tree = p.MultipleOperator([N(1), N(2)], p.MultipleOpeKind.ADD)
    expected = outcome(tree)  # with every patch, the protocol is what decides
    patch(monkeypatch)
    with force_generic(e):
        protocol = outcome(tree)
    assert repr(outcome(tree)) == repr(protocol)
    assert repr(protocol) != repr(expected) or protocol[0][1] == (3, int)


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(p, "MultipleOpeKind", type("K", (), {"ADD": 1, "MUL": 2, "MAX": 3, "MIN": 4})),
        lambda mp: mp.setattr(p.MultipleOperator, "_substitute", wrapped(p.MultipleOperator, "_substitute")),
    ],
)
def test_every_patch_and_its_undoing_show_on_the_next_call(patch):
    """What the evaluator may own is kept between calls while the module namespaces and classes
    it was read from are unchanged: each change shows on the next call, later changes to the same
    namespace or class as well as the first (patched, undone, patched again, undone)."""
    tree = p.MultipleOperator([N(1), N(2)], p.MultipleOpeKind.ADD)
    for patched in (False, True, False, True, False):
        with pytest.MonkeyPatch.context() as mp:
            if patched:
                patch(mp)
            before = native_runs()
            outcome(tree)
            # Patched, the root takes the protocol and each number is run natively on its own.
            assert native_runs() - before == (2 if patched else 1), patched


X0 = v.Subscript(X, [N(0)])


def sum_tree():
    return p.MultipleOperator([N(1), X0], p.MultipleOpeKind.ADD)


def foldex_tree():
    i = v.Element("i", N(0), N(2))
    return f.Foldex(i, e.TrueCondition(), v.Subscript(X, [i]), f.ReductionOpeKind.SUM)


def wrapped(cls, name):
    """A replacement of `cls.name` that does what the original does."""
    original = cls.__dict__[name]
    return lambda *args, **kwargs: original(*args, **kwargs)


class SubIndrel(Indrel):
    pass


class SubInstanceData(InstanceData):
    pass


def ordered_indices(instance, fixed, names, indices):
    import collections

    return InstanceData(instance, fixed, names, collections.OrderedDict(indices))


def ordered_fixed(instance, fixed, names, indices):
    import collections

    data = InstanceData(instance, fixed, names, indices)
    data.fixed_variables = collections.OrderedDict(data.fixed_variables)
    return data


def get_value_shadowed(instance, fixed, names, indices):
    data = InstanceData(instance, fixed, names, indices)
    data.get_value = lambda name, subscripts: InstanceData.get_value(data, name, subscripts)
    return data


def shadow(name):
    """Set `name` on the tree's root instance (an attribute that hides the class's method)."""
    def patch(mp, tree):
        method = getattr(type(tree), name)
        mp.setattr(tree, name, lambda *args: method(tree, *args), raising=False)
    return patch


def setting(obj, name, value):
    return lambda mp, tree: mp.setattr(obj, name, value, raising=False)


RECORD = orvast.SubstitutedExpression


# Each rule of eligibility: a tree, a patch that breaks the rule (given the monkeypatch fixture and
# the tree), factories of the registry and instance data, and the native runs that remain (the
# parts of the tree the rule does not touch, when the protocol reaches them).
ELIGIBILITY = {
    # module names as bound at load
    "record name rebound in expression": (sum_tree, setting(e, "SubstitutedExpression", lambda **fields: RECORD(**fields)), {}, 0),
    "record name rebound in plurix": (sum_tree, setting(p, "SubstitutedExpression", lambda **fields: RECORD(**fields)), {}, 2),
    "SubstituteError rebound in plurix": (sum_tree, setting(p, "SubstituteError", ValueError), {}, 2),
    "kind enumeration rebound": (sum_tree, setting(p, "MultipleOpeKind", type("K", (), {"ADD": 1, "MUL": 2, "MAX": 3, "MIN": 4})), {}, 2),
    "class rebound in its module": (sum_tree, setting(p, "MultipleOperator", type("MO", (p.MultipleOperator,), {})), {}, 2),
    "np rebound in variable": (sum_tree, setting(v, "np", type("np", (), {"array": staticmethod(np.array)})), {}, 2),
    "power's record name rebound in orvast": (lambda: dy.Dyrex(X0, N(2), dy.BinaryOpeKind.POW), setting(orvast, "SubstitutedExpression", lambda **fields: RECORD(**fields)), {}, 2),
    # methods of the classes as defined
    "_substitute replaced": (sum_tree, setting(p.MultipleOperator, "_substitute", wrapped(p.MultipleOperator, "_substitute")), {}, 2),
    "substitute replaced on the base class": (sum_tree, setting(e.SubstitutableExpr, "substitute", wrapped(e.SubstitutableExpr, "substitute")), {}, 0),
    "operation replaced": (sum_tree, setting(p.MultipleOperator, "operation", wrapped(p.MultipleOperator, "operation")), {}, 2),
    "get_index_values replaced": (foldex_tree, setting(v.Element, "get_index_values", wrapped(v.Element, "get_index_values")), {}, 4),
    "attribute lookup of the class replaced": (sum_tree, setting(p.MultipleOperator, "__getattr__", lambda self, name: None), {}, 2),
    "record's add replaced": (sum_tree, setting(orvast.SubstitutedExpression, "add", wrapped(orvast.SubstitutedExpression, "add")), {}, 0),
    "record's power replaced": (sum_tree, setting(orvast.SubstitutedExpression, "power", wrapped(orvast.SubstitutedExpression, "power")), {}, 0),
    # the nodes themselves
    "a Python subclass": (lambda: type("Sub", (p.MultipleOperator,), {})([N(1), X0], p.MultipleOpeKind.ADD), None, {}, 2),
    "_substitute shadowed on the instance": (sum_tree, shadow("_substitute"), {}, 2),
    "operation shadowed on the instance": (sum_tree, shadow("operation"), {}, 2),
    "get_index_values shadowed on the index": (foldex_tree, lambda mp, tree: shadow("get_index_values")(mp, tree.index), {}, 4),
    "kind not an enumeration member": (sum_tree, lambda mp, tree: mp.setattr(tree, "kind", 1), {}, 2),
    "operands not a list": (sum_tree, lambda mp, tree: mp.setattr(tree, "operands", tuple(tree.operands)), {}, 2),
    "element name not an exact str": (foldex_tree, lambda mp, tree: mp.setattr(tree.index, "name", Name("i")), {}, 2),
    "index of a Python subclass": (lambda: f.Foldex(type("E", (v.Element,), {})("i", N(0), N(2)), e.TrueCondition(), N(1), f.ReductionOpeKind.SUM), None, {}, 4),
    "axis not an exact int": (lambda: v.ArrayLength(PLACEHOLDERS["m"], 1), lambda mp, tree: mp.setattr(tree, "axis", np.int64(1)), {}, 0),
    "subscripted node neither variable nor placeholder": (lambda: v.Subscript(N(3), [N(0)]), None, {}, 1),
    # the registry and the instance data
    "registry of a subclass": (sum_tree, None, {"make_registry": SubIndrel}, 0),
    "registry method replaced": (sum_tree, setting(Indrel, "add_variable", wrapped(Indrel, "add_variable")), {}, 0),
    "instance data of a subclass": (sum_tree, None, {"make_data": SubInstanceData}, 0),
    "get_value replaced": (sum_tree, setting(InstanceData, "get_value", wrapped(InstanceData, "get_value")), {}, 0),
    "get_value shadowed on the instance data": (sum_tree, None, {"make_data": get_value_shadowed}, 0),
    "indices not a dict": (sum_tree, None, {"make_data": ordered_indices}, 0),
    "fixed variables not a dict": (sum_tree, None, {"make_data": ordered_fixed}, 0),
}


@pytest.mark.parametrize("rule", ELIGIBILITY)
def test_each_rule_of_eligibility(monkeypatch, rule):
    build, patch, factories, runs = ELIGIBILITY[rule]
    if patch or factories:
        same(build())  # the same tree runs natively as a whole where the rule holds
    tree = build()
    if patch:
        patch(monkeypatch, tree)
    same(tree, runs=runs, **factories)


def test_instance_override_of_substitute_is_used():
    node = N(4)
    node._substitute = lambda vm, d: orvast.SubstitutedExpression({}, 40, 0)
    tree = p.MultipleOperator([node, N(1)], p.MultipleOpeKind.ADD)
    assert outcome(tree)[0][1] == (41, int)


def test_an_owned_tree_is_read_once_per_call_natively(monkeypatch):
    reads = []

    def operand(self):
        reads.append(1)
        return self.__dict__["operand"]

    i = v.Element("i", N(0), N(4))
    tree = f.Foldex(i, e.TrueCondition(), v.Subscript(X, [i]), f.ReductionOpeKind.SUM)
    monkeypatch.setattr(f.Foldex, "operand", property(operand), raising=False)
    native = outcome(tree)
    assert len(reads) == 1
    del reads[:]
    with force_generic(e):
        assert outcome(tree) == native
    assert len(reads) == 4


class Name(str):
    """An element name equal to an exact str name without being one."""


def test_a_sum_over_a_str_subclass_name_and_an_inner_sum_over_the_exact_name():
    outer = v.Element("i", N(0), N(3))
    outer.name = Name("i")
    inner = v.Element("i", N(5), N(7))
    body = p.MultipleOperator([v.Element("i", N(0), N(1)), f.Foldex(inner, e.TrueCondition(), N(0), f.ReductionOpeKind.SUM)],
                              p.MultipleOpeKind.ADD)
    # i reads 0, 1, 2 (6 after the inner sum); the outer sum takes the protocol, its bounds and
    # its body (per value) run natively
    same(f.Foldex(outer, e.TrueCondition(), body, f.ReductionOpeKind.SUM), runs=5)


# --- memory safety: what the evaluator holds while foreign code runs ---------------------------------

def run_isolated(script, timeout=120):
    """Run `script` in a fresh interpreter (a fault there must not take the suite down, nor a
    loop that does not end): its stdout, or a failure with its exit status and stderr."""
    import os
    import subprocess
    import sys
    import textwrap

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          env=env, timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    return done.stdout


ISOLATED_PRELUDE = """
    import gc
    from calyxa_transpiler.core.indrel import Indrel
    from calyxa_transpiler.core.instance_data import InstanceData
    from calyxa_transpiler.core.substitute.substitutable_expr import expression as e
    from calyxa_transpiler.core.substitute.substitutable_expr import foldex as f
    from calyxa_transpiler.core.substitute.substitutable_expr import monark as mo
    from calyxa_transpiler.core.substitute.substitutable_expr import plurix as p
    from calyxa_transpiler.core.substitute.substitutable_expr import variable as v

    def outcome(tree, data):
        try:
            r = tree.substitute(Indrel({}, 0, {}, {}), data)
            return (sorted(r.coeff.items()), r.constant)
        except Exception as exc:
            return (type(exc).__name__, str(exc))

    def both(tree, make_data):
        native = outcome(tree, make_data())
        e._force_generic = True
        try:
            protocol = outcome(tree, make_data())
        finally:
            e._force_generic = False
        print(repr(native) == repr(protocol), native, protocol)
"""


def test_instance_data_reinitialised_by_a_number_operator():
    """A number whose `*` runs `data.__init__` again replaces the store the evaluator reads: the
    next reads see the new data, as `get_value` does in the protocol."""
    out = run_isolated(ISOLATED_PRELUDE + """
    class Rebuilding(int):
        data = None
        def __mul__(self, other):
            Rebuilding.data.__init__({"pad": 0, "a": [[10, 20, 30, 40, 50, 60]]}, {}, ["pad", "a"])
            return int(self) * other
        __rmul__ = __mul__

    def make_data():
        Rebuilding.data = InstanceData({"a": [[3, -1, 2.5, 7, 8, 9]]}, {}, ["a"])
        return Rebuilding.data

    a = v.Placeholder("a", 2)
    i = v.Element("i", e.Number(0), e.Number(6))
    body = p.MultipleOperator([e.Number(Rebuilding(2)), v.Subscript(a, [e.Number(0), i])], p.MultipleOpeKind.MUL)
    both(f.Foldex(i, e.TrueCondition(), body, f.ReductionOpeKind.SUM), make_data)
    """)
    assert out.startswith("True"), out


def test_load_time_registry_replaced_during_a_call():
    """What the evaluator read of the load-time registry stays valid for the whole call, even when
    foreign code (here a coefficient's `*`) replaces the registry's entries meanwhile."""
    out = run_isolated(ISOLATED_PRELUDE + """
    state = next(o for o in gc.get_objects() if type(o) is dict and "calyxa_rt.loaded" in o)
    modules = state["calyxa_rt.loaded"]["modules"]

    class Tampering(int):
        def __mul__(self, other):
            for name, entry in list(modules.items()):
                modules[name] = (entry[0], dict(entry[1]))  # the old snapshot is freed now
            gc.collect()
            return int(self) * other
        __rmul__ = __mul__

    x = v.DecisionVariable.create_binaryvar("x", (e.Number(2),))
    term = p.MultipleOperator([e.Number(Tampering(3)), v.Subscript(x, [e.Number(0)])], p.MultipleOpeKind.MUL)
    both(mo.Monark(term, mo.UnaryOpeKind.ABS), lambda: InstanceData({}, {}, []))
    """)
    assert out.startswith("True"), out


class FreshEachTime:
    """A class attribute that is a new object on every read (and hides what instances hold)."""

    def __get__(self, obj, cls):
        return Marker()

    def __set__(self, obj, value):
        pass


class Marker:
    """Equal to nothing; of a size no other object here has, so a new one takes the place of the
    one freed last."""

    __slots__ = tuple("s%d" % k for k in range(21))

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


def test_kinds_read_as_new_objects_are_held_while_compared(monkeypatch):
    """Enumeration members and node kinds that a patched class makes afresh on every read: a kind
    is never taken for a member whose object is gone (and whose address a new object reuses)."""
    kinds = p.MultipleOpeKind
    originals = {name: kinds.__dict__[name] for name in ("ADD", "MUL", "MAX", "MIN")}
    tree = p.MultipleOperator([N(1), N(2)], p.MultipleOpeKind.ADD)
    monkeypatch.setattr(p.MultipleOperator, "kind", FreshEachTime(), raising=False)
    try:
        for name in originals:
            type.__setattr__(kinds, name, FreshEachTime())
        with force_generic(e):
            protocol = outcome(tree)
        assert repr(outcome(tree)) == repr(protocol)
    finally:
        for name, member in originals.items():
            type.__setattr__(kinds, name, member)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, ValueError])
def test_errors_while_reading_a_tree_are_not_swallowed(monkeypatch, error):
    """Reading a tree declines only for what the protocol would meet again in its own order (a
    missing attribute, a tree too deep); anything else raised while reading propagates."""
    raised = []

    def operands(self):
        if not raised:
            raised.append(1)
            raise error("while reading")
        return self.__dict__["operands"]

    tree = p.MultipleOperator([N(1), N(2)], p.MultipleOpeKind.ADD)
    monkeypatch.setattr(p.MultipleOperator, "operands", property(operands), raising=False)
    with pytest.raises(error):
        tree.substitute(Indrel({}, 0, {}, {}), InstanceData({}, {}, []))


def test_a_missing_attribute_declines_to_the_protocol():
    tree = p.MultipleOperator([N(1), N(2)], p.MultipleOpeKind.ADD)
    broken = p.MultipleOperator.__new__(p.MultipleOperator)
    broken.kind = p.MultipleOpeKind.ADD  # no operands
    tree.operands.append(broken)
    native = outcome(tree)
    with force_generic(e):
        assert repr(outcome(tree)) == repr(native)
    assert native[0][0] is AttributeError


def test_reading_a_tree_makes_no_instance_dicts():
    """Eligibility looks at each node's own attributes without materialising an instance
    `__dict__` (a node that never had one keeps its compact attribute storage)."""
    import tracemalloc

    tree = p.MultipleOperator([N(k) for k in range(3000)], p.MultipleOpeKind.ADD)
    tree.substitute(Indrel({}, 0, {}, {}), InstanceData({}, {}, []))  # warm-up: caches settle
    fresh = p.MultipleOperator([N(k) for k in range(3000)], p.MultipleOpeKind.ADD)
    registry, data = Indrel({}, 0, {}, {}), InstanceData({}, {}, [])
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = fresh.substitute(registry, data)
        del result
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 3000 * 8, grown  # a dict per node would be 3000 * 100 bytes and more


# --- bounded and interruptible ------------------------------------------------------------------------

LONG_RUNS = {
    # a reduction over 10^12 values
    "reduction": """
        i = v.Element("i", e.Number(0), e.Number(10**12))
        f.Foldex(i, e.TrueCondition(), e.Number(0), f.ReductionOpeKind.SUM).substitute(Indrel({}, 0, {}, {}), data)
    """,
    # a forall walk over 10^12 values whose condition never holds
    "walk": """
        from calyxa_transpiler.core.compile import sprawlet
        i = v.Element("i", e.Number(0), e.Number(10**12))
        sprawlet.sprawlet([(i, c.OtherConstraintCondition(i, e.Number(0), c.OtherConstraintKind.LESSTHAN))], data)
    """,
    # a power within the bound (keys of up to 30000 indices) that takes seconds to form
    "power": """
        x = v.DecisionVariable.create_binaryvar("x", (e.Number(1),))
        dy.Dyrex(v.Subscript(x, [e.Number(0)]), e.Number(30000), dy.BinaryOpeKind.POW).substitute(
            Indrel({}, 0, {}, {}), data)
    """,
    # the same power of a record, through its own method
    "record power": """
        from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
        SubstitutedExpression(coeff={(0,): 1.0}, constant=0, order=1).power(30000)
    """,
}


@pytest.mark.parametrize("run", LONG_RUNS)
def test_long_native_loops_stop_at_ctrl_c(run):
    import textwrap

    out = run_isolated(ISOLATED_PRELUDE + """
    import signal, time
    from calyxa_transpiler.core.substitute.substitutable_expr import conditions as c
    from calyxa_transpiler.core.substitute.substitutable_expr import dyrex as dy
    data = InstanceData({}, {}, [])
    # A real signal, as Ctrl-C sends one (a thread could not run while the loop holds the GIL).
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    start = time.perf_counter()
    try:
""" + textwrap.indent(textwrap.dedent(LONG_RUNS[run]), " " * 8) + """
        print("finished")
    except KeyboardInterrupt:
        print("interrupted after", time.perf_counter() - start)
    """, timeout=60)
    # Stopped soon after the signal (at 0.3 s), not when the loop would have ended anyway.
    assert out.startswith("interrupted") and float(out.split()[-1]) < 3, out


X1 = v.Subscript(X, [N(1)])


@pytest.mark.parametrize("base, exponent", [
    (X1, 2**40),  # would never end
    (X1, 10.0**300),
    (p.MultipleOperator([X1, v.Subscript(X, [N(2)]), N(1)], p.MultipleOpeKind.ADD), 3 * 10**4),
    (e.Difference(X1, X1), 2**40),  # a term with coefficient 0 is a term
])
def test_a_power_too_large_to_form_is_refused_up_front(base, exponent):
    tree = dy.Dyrex(base, N(exponent), dy.BinaryOpeKind.POW)
    error = same(tree)[0]
    assert error[0] is SubstituteError and error[1] == (
        "The power `%s` is too large: its result would hold more than 10^9 index entries (terms times degree)."
        % tree)


@pytest.mark.parametrize("base, exponent", [
    (X1, 1000),  # 1001 terms of degree up to 1000
    (p.MultipleOperator([X1, v.Subscript(X, [N(2)]), N(3)], p.MultipleOpeKind.ADD), 40),
    (N(1), 2**40),  # a constant: a number
    (X1, 0), (X1, 1),
])
def test_powers_within_the_bound_are_formed(base, exponent):
    result = same(dy.Dyrex(base, N(exponent), dy.BinaryOpeKind.POW))[0]
    assert type(result[0]) is list


def test_compilation_names_where_a_power_was_refused(monkeypatch):
    from calyxa_transpiler.core.compile import compile as compile_module
    from calyxa_transpiler.core.compile import tessaly

    monkeypatch.setattr(compile_module, "convert_problem_to_substutitable", lambda problem: problem)
    power = dy.Dyrex(X1, N(2**40), dy.BinaryOpeKind.POW)
    problem = tessaly.Problem(name="p", sense=tessaly.ProblemSense.MINIMIZE, objective=power, constraints={},
                              penalties={})
    with pytest.raises(SubstituteError) as info:
        compile_module.compile_model(problem, {})
    assert str(info.value).startswith("In objective: The power `%s` is too large" % power)
