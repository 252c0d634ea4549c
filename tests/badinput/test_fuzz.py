"""Random small models and instance data, valid and malformed, compiled and checked.

Each example builds a model over a fixed cast of names (placeholders d, A, S, K, U, Z; decision
variables x, m, y; elements i, j), with a random objective, constraints and a penalty, and
instance data in random forms (lists, numpy arrays and numpy scalars of every width, NaN, inf).
It may carry one malformation (wrong shapes, missing names, non-numbers, out-of-range subscripts,
bad bounds, bad fixed values, an element bound twice or read outside its sum, a clash of names,
deep nesting). Then:

- no crash: whatever happens is a Python exception or a result;
- a failure is of the expected family and its message names the culprit the malformation
  planted (and a valid example must not fail at all);
- a success agrees with the independent evaluator on random assignments.

Seeded and short by default; CALYXA_FUZZ_EXAMPLES sets the number of examples (10**5 for a long
run), CALYXA_FUZZ_SEED the seed, and CALYXA_FUZZ_REPORT a file that receives the outcome counts.
"""

from __future__ import annotations

import collections
import json
import math
import os
import random

import numpy as np
import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import calyxa as cx
from agreement import check_agreement
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.exceptions import SubstituteError

EXAMPLES = int(os.environ.get("CALYXA_FUZZ_EXAMPLES", "150"))
SEED = int(os.environ.get("CALYXA_FUZZ_SEED", "19"))
FAMILY = (SubstituteError, ValueError, TypeError, KeyError, IndexError)
OUTCOMES: collections.Counter = collections.Counter()

SIGNED = [np.int8, np.int16, np.int32, np.int64]
UNSIGNED = [np.uint8, np.uint16, np.uint32, np.uint64]
FLOATS = [np.float16, np.float32, np.float64]


class Case:
    """One example: the model (or the error building it), its data and fixed values, and the
    names a failure must mention (none for a valid example)."""

    def __init__(self):
        self.problem = None
        self.build_error = None
        self.data = {}
        self.fixed = None
        self.malformation = None
        self.culprits = ()

    def __repr__(self):
        model = self.problem if self.problem is not None else self.build_error
        return f"<Case {self.malformation}\n{model}\ndata={self.data!r}\nfixed={self.fixed!r}>"


def numbers(draw, size, floats=True):
    kind = st.integers(-5, 5) | (st.floats(-5, 5, allow_nan=False).map(lambda v: round(v, 2)) if floats else st.nothing())
    return [draw(kind) for _ in range(size)]


def as_numpy(draw, values):
    """`values` (small numbers) as one of numpy's forms: an array or a list of scalars of a
    random width, unsigned ones for non-negative whole numbers only."""
    whole = all(float(v).is_integer() for v in values)
    choices = list(FLOATS)
    if whole:
        choices += SIGNED
        if all(v >= 0 for v in values):
            choices += UNSIGNED
    dtype = draw(st.sampled_from(choices))
    if draw(st.booleans()):
        return np.array(values, dtype=dtype)
    return [dtype(v) for v in values]


class Names:
    """The model's cast, made anew for every example."""

    def __init__(self):
        self.d = cx.Placeholder("d", ndim=1)
        self.A = cx.Placeholder("A", ndim=2)
        self.S = cx.Placeholder("S")
        self.K = cx.Placeholder("K")
        self.U = cx.Placeholder("U")
        self.Z = cx.Placeholder("Z")
        self.x = cx.BinaryVar("x", shape=(self.d.shape[0],))
        self.m = cx.IntegerVar("m", shape=(2,), lower_bound=0, upper_bound=self.U)
        self.y = cx.BinaryVar("y")
        self.i = cx.Element("i", belong_to=self.d.shape[0])  # d's positions
        self.j = cx.Element("j", belong_to=cx.Range(0, 2))
        self.e = cx.Element("e", belong_to=self.d)  # d's entries

    def d_at_i(self):
        return self.d[self.i]


@st.composite
def data_expr(draw, names, bound, depth):
    """An expression of data and bound elements only (safe under max, abs and powers)."""
    leaves = [lambda: cx.NumberLit(draw(st.integers(-3, 3))), lambda: names.S, lambda: names.d[names.K]]
    if "i" in bound:
        leaves.append(names.d_at_i)
        if "j" in bound:
            leaves.append(lambda: names.A[names.i, names.j])
    if depth <= 0 or draw(st.integers(0, 2)) == 0:
        return draw(st.sampled_from(leaves))()
    a = draw(data_expr(names, bound, depth - 1))
    b = draw(data_expr(names, bound, depth - 1))
    op = draw(st.sampled_from(["+", "*", "-", "max", "min", "abs", "sq"]))
    return {"+": lambda: a + b, "*": lambda: a * b, "-": lambda: a - b, "max": lambda: cx.max(a, b),
            "min": lambda: cx.min(a, b), "abs": lambda: cx.abs(a), "sq": lambda: a ** 2}[op]()


@st.composite
def expr(draw, names, bound, depth):
    """An expression that may hold decision variables, sums over i and j, and data."""
    leaves = [lambda: names.y, lambda: draw(data_expr(names, bound, 1))]
    if "i" in bound:
        leaves.append(lambda: names.x[names.i])
    if "j" in bound:
        leaves.append(lambda: names.m[names.j])
    if depth <= 0 or draw(st.integers(0, 3)) == 0:
        return draw(st.sampled_from(leaves))()
    choice = draw(st.sampled_from(["+", "*data", "-", "sum_i", "sum_j"]))
    if choice == "sum_i" and "i" not in bound:
        inner = draw(expr(names, bound | {"i"}, depth - 1))
        condition = None if draw(st.booleans()) else names.d_at_i() <= draw(st.integers(-2, 3))
        return cx.sum(names.i, inner, condition)
    if choice == "sum_j" and "j" not in bound:
        return cx.sum(names.j, draw(expr(names, bound | {"j"}, depth - 1)))
    a = draw(expr(names, bound, depth - 1))
    if choice == "*data":
        return a * draw(data_expr(names, bound, 1))
    b = draw(expr(names, bound, depth - 1))
    return a + b if choice == "+" else a - b


def deep(names, depth):
    """Nesting that no flattening undoes: ((y + 1) * 1 + 1) * 1 ..."""
    node = names.y
    for _ in range(depth):
        node = (node + 1) * cx.NumberLit(1)
    return node


MALFORMATIONS = [
    None, None, None, None, "numpy", "nan", "deep", "fixed-ok", "trivial",
    "d-2d", "d-scalar", "S-text", "S-none", "missing", "K-beyond", "x-beyond", "U-reversed", "U-nan", "U-text",
    "fixed-table", "fixed-empty", "fixed-domain", "fixed-shape", "rebind", "free", "Z-shape", "clash",
]


@st.composite
def cases(draw):
    case = Case()
    size = draw(st.integers(1, 4))
    kind = case.malformation = draw(st.sampled_from(MALFORMATIONS))
    d = numbers(draw, size)
    case.data = {
        "d": d,
        "A": [numbers(draw, 2) for _ in range(size)],
        "S": draw(st.integers(-3, 3)),
        "K": draw(st.integers(0, size - 1)),
        "U": draw(st.integers(0, 3)),
        "Z": draw(st.integers(1, 3)),
    }
    names = Names()
    extra = []  # what the malformation adds to the model

    if kind == "numpy":
        case.data["d"] = as_numpy(draw, case.data["d"])
        flat = as_numpy(draw, [v for row in case.data["A"] for v in row])
        case.data["A"] = [list(flat[k:k + 2]) for k in range(0, 2 * size, 2)]
        case.data["S"] = draw(st.sampled_from(SIGNED + FLOATS))(case.data["S"])
        case.data["K"] = draw(st.sampled_from(SIGNED + UNSIGNED))(case.data["K"])
        case.data["U"] = np.array(case.data["U"], dtype=draw(st.sampled_from(UNSIGNED + SIGNED)))
    elif kind == "nan":
        case.data["d"][draw(st.integers(0, size - 1))] = draw(st.sampled_from([math.nan, math.inf, -math.inf]))
        if draw(st.booleans()):
            case.data["S"] = draw(st.sampled_from([math.nan, math.inf]))
    elif kind == "deep":
        extra.append(lambda: deep(names, draw(st.integers(20, 150))))
    elif kind == "fixed-ok":
        case.fixed = {"y": {(): draw(st.integers(0, 1))}, "m": {(1,): draw(st.integers(0, case.data["U"]))}}
    elif kind == "trivial":
        extra.append(lambda: cx.Constraint("t", names.x[names.i] == names.d_at_i(), forall=[names.i]))
    elif kind == "d-2d":
        case.data["d"] = [[v, v] for v in d]
        case.culprits = ("'d'",)
    elif kind == "d-scalar":
        case.data["d"] = 3
        case.culprits = ("'d'",)
    elif kind == "S-text":
        case.data["S"] = "ab"
        case.culprits = ("'S'",)
    elif kind == "S-none":
        case.data["S"] = None
        case.culprits = ("'S'",)
    elif kind == "missing":
        name = draw(st.sampled_from(["d", "A", "S", "K", "U"]))
        del case.data[name]
        case.culprits = (f"'{name}'",)
    elif kind == "K-beyond":
        case.data["K"] = draw(st.sampled_from([size, size + 2, -size - 1]))
        case.culprits = ("'d'",)
    elif kind == "x-beyond":
        case.data["K"] = draw(st.sampled_from([-1, -size]))  # fine for data, which counts from the end
        extra.append(lambda: names.x[names.K])
        case.culprits = ("`x`",)
    elif kind == "U-reversed":
        case.data["U"] = -1
        case.culprits = ("`m`",)
    elif kind == "U-nan":
        case.data["U"] = math.nan
        case.culprits = ("`m`",)
    elif kind == "U-text":
        case.data["U"] = "3"
        case.culprits = ("'U'",)
    elif kind == "fixed-table":
        case.fixed = {"y": 5}
        case.culprits = ("'y'",)
    elif kind == "fixed-empty":
        case.fixed = {"y": {}}
        case.culprits = ("'y'",)
    elif kind == "fixed-domain":
        case.fixed = draw(st.sampled_from([{"y": {(): 2}}, {"y": {(): 0.5}}, {"m": {(0,): 9}}, {"m": {(0,): -1}}]))
        case.culprits = tuple(f"of {label} at" for label in case.fixed)
    elif kind == "fixed-shape":
        case.fixed = draw(st.sampled_from([{"x": {(size,): 1}}, {"x": {(-1,): 1}}, {"m": {(2,): 0}}, {"x": {(0, 0): 1}}]))
        case.culprits = tuple(f"'{label}'" for label in case.fixed) + tuple(f"of {label} at" for label in case.fixed)
    elif kind == "rebind":
        extra.append(lambda: cx.sum(names.i, cx.sum(names.i, names.x[names.i])))
        case.culprits = ("'i'",)
    elif kind == "free":
        extra.append(lambda: cx.sum(names.j, names.m[names.j]) + names.m[names.j])
        case.culprits = ("'j'",)
    elif kind == "Z-shape":
        case.data["Z"] = draw(st.sampled_from(["3", 2.5, -1, math.nan]))
        case.culprits = ("`z`",)
    elif kind == "clash":
        other = draw(st.sampled_from(["integer", "array"]))
        extra.append(lambda: cx.IntegerVar("y", lower_bound=0, upper_bound=1) if other == "integer"
                     else cx.BinaryVar("y", shape=(2,))[0])
        case.culprits = ("'y'",)

    try:
        problem = cx.Problem("fuzz", sense=draw(st.sampled_from(list(cx.ProblemSense))))
        # Every name once, so that a malformed value is always read; then random parts.
        problem += names.S * names.y + cx.sum(names.i, names.d_at_i() * names.x[names.i])
        problem += cx.sum(names.i, cx.sum(names.j, names.A[names.i, names.j] * names.m[names.j])) + names.d[names.K]
        problem += cx.sum(names.e, names.e * names.y) + cx.BinaryVar("z", shape=(names.Z,))[0] * 0
        problem += draw(expr(names, frozenset(), draw(st.integers(0, 3))))
        bound = frozenset({"i"}) if draw(st.booleans()) else frozenset()
        left, right = draw(expr(names, bound, 2)), draw(data_expr(names, bound, 1))
        condition = draw(st.sampled_from([left <= right, left >= right, left == right]))
        problem += cx.Constraint("c", condition, forall=[names.i] if bound else None)
        problem += cx.CustomPenaltyTerm("pen", draw(expr(names, frozenset({"j"}), 1)), forall=[names.j])
        for make in extra:
            problem += make()
        case.problem = problem
    except FAMILY as error:
        case.build_error = error
    return case


@pytest.fixture(scope="module", autouse=True)
def report():
    yield
    path = os.environ.get("CALYXA_FUZZ_REPORT")
    if path:
        with open(path, "w") as out:
            json.dump(dict(OUTCOMES), out, indent=1, sort_keys=True)


@seed(SEED)
@settings(max_examples=EXAMPLES, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(cases(), st.integers(0, 2**32))
def test_random_models_fail_by_name_or_agree_with_the_evaluator(case, rng_seed):
    error = case.build_error
    if error is None:
        try:
            compiled = compile_model(case.problem, case.data, case.fixed)
        except FAMILY as caught:
            error = caught
    if error is not None:
        OUTCOMES[f"refused: {case.malformation}"] += 1
        message = str(error)
        assert case.culprits, f"a valid example failed: {type(error).__name__}: {message}\n{case!r}"
        assert any(name in message for name in case.culprits), (
            f"{type(error).__name__}: {message!r} names none of {case.culprits}\n{case!r}")
        return
    OUTCOMES[f"compiled: {case.malformation or 'valid'}"] += 1
    assert not case.culprits, f"{case.malformation} was compiled:\n{case!r}"
    check_agreement(case.problem, case.data, compiled, random.Random(rng_seed))
