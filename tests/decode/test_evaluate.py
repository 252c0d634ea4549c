"""Evaluation of samples: per-sample values, the evaluation record, the native path against the
generic one, and brute-force agreement with the reference evaluator on the example models."""

import importlib
import math
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import pytest

import calyxa as cx
import calyxa_transpiler.core.decode as decode
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr import ConstraintKind
from examples import models
from tests.support.model_eval import evaluate_model, variables

ev = importlib.import_module("calyxa_transpiler.core.decode.evaluate")
tm = importlib.import_module("calyxa_transpiler.core.decode.tallion")

EQ, LE = ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL


def const(value):
    return SubstitutedExpression(coeff={}, constant=value, order=0)


def linear(coeff, constant=0.0):
    return SubstitutedExpression(coeff=coeff, constant=constant, order=1)


def instance(constraint=None, penalty=None, kinds=None, objective=None):
    """A compiled instance written by hand; `kinds` gives each constraint label's kind."""
    constraint = constraint or {}
    kinds = kinds or {}
    problem = SimpleNamespace(constraints={
        label: SimpleNamespace(condition=SimpleNamespace(kind=kinds.get(label, LE))) for label in constraint})
    return CompiledInstance(sense=None, objective=objective or linear({(0,): 1.0}), constraint=constraint,
                            penalty=penalty or {}, var_map=None, data=None, problem=problem, deci_var_shape={})


@pytest.fixture(params=["native", "generic"])
def path(request, monkeypatch):
    if request.param == "generic":
        monkeypatch.setattr(ev, "_force_generic", True)
        monkeypatch.setattr(tm, "_force_generic", True)
    return request.param


def test_no_samples(path):
    ci = instance({"c": {(0,): const(1.0)}}, {"p": {(): const(2.0)}})
    e = decode.evaluate(iter([]), ci)
    assert e.objective.dtype == np.float64 and e.objective.shape == (0,)
    assert (e.constraint_violations, e.constraint_forall, e.constraint_values, e.penalty) == ({"c": []}, {}, [], {"p": []})
    assert e.energy is None


@pytest.mark.parametrize(
    "kind, raw, array, total",
    [
        (LE, [-3.0, 0.0, 2.5], [0.0, 0.0, 2.5], 2.5),
        (EQ, [-2.0, 1.5], [2.0, 1.5], 3.5),
        (LE, [-0.0], [0.0], 0.0),
        (LE, [math.nan, 1.0], [math.nan, 1.0], math.nan),
        (EQ, [], [], 0.0),
    ],
)
def test_violation_arrays(path, kind, raw, array, total):
    ci = instance({"c": {(k, 2 * k): const(v) for k, v in enumerate(raw)}}, kinds={"c": kind})
    e = decode.evaluate([{}, {}], ci)
    arr = e.constraint_values[0]["c"]
    assert arr.dtype == np.float64 and np.array_equal(arr, array, equal_nan=True)
    assert np.signbit(arr).sum() == 0 if not np.isnan(arr).any() else True
    s = e.constraint_violations["c"]
    assert len(s) == 2 and (s[0] == total or (math.isnan(total) and math.isnan(s[0])))
    assert isinstance(s[0], np.floating)
    assert e.constraint_values[0]["c"] is not e.constraint_values[1]["c"]
    assert np.array_equal(e.constraint_forall["c"], [[k, 2 * k] for k in range(len(raw))])


def test_forall_and_penalty_shapes(path):
    ci = instance({"no_forall": {(): linear({(0,): 1.0}, -1.0)}, "empty": {}},
                  {"p": {(0,): const(1.5), (1,): const(2.0)}, "none": {}})
    e = decode.evaluate([{0: 3}], ci)
    assert e.constraint_forall["no_forall"].shape == (1, 0) and e.constraint_forall["empty"].shape == (0,)
    assert list(e.constraint_values[0]["no_forall"]) == [2.0]
    assert e.penalty == {"p": [3.5], "none": [0]} and type(e.penalty["none"][0]) is int
    assert list(e.objective) == [3.0]


def test_int_constants_keep_numpy_inference(path):
    # A constraint whose instances are int constants makes an int array, as numpy infers it.
    ci = instance({"c": {(0,): const(-2), (1,): const(3)}}, kinds={"c": LE})
    e = decode.evaluate([{}], ci)
    arr = e.constraint_values[0]["c"]
    assert arr.dtype == np.array([1]).dtype and list(arr) == [0, 3]


@pytest.mark.parametrize(
    "samples",
    [
        [OrderedDict([(0, 1), (1, 2)])],
        [[(0, 1), (1, 2)]],
        [{0: 1, 1: 2, 99: 7}],
        [{0: np.int8(1), 1: np.int8(2)}],
    ],
)
def test_sample_forms(path, samples):
    ci = instance({"c": {(): linear({(0,): 1.0, (1,): 1.0}, -4.0)}})
    e = decode.evaluate((s for s in samples), ci)  # walked once, as a generator
    assert list(e.objective) == [1.0] and e.constraint_violations["c"] == [0.0]


def test_calc_expr_and_eval_constraint():
    key = (4,)
    ci = instance({"c": {key: linear({(0,): 2.0}, -1.0)}}, {"p": {(): linear({(1,): 1.0})}})
    sample = {0: 1}
    ce = ev.calc_expr(sample, ci)
    assert type(ce) is ev.CalculatedExpression
    assert (ce.objective, ce.constraint, ce.penalty) == (1.0, {"c": {key: 1.0}}, {"p": {(): 0.0}})
    assert next(iter(ce.constraint["c"])) is key
    assert ev.eval_constraint(sample, compield_model=ci) == {"c": {key: 1.0}}
    with pytest.raises(TypeError):
        ev.eval_constraint(sample, compiled_model=ci)
    for fn in (ev.calc_expr, ev.eval_constraint):
        with pytest.raises(TypeError, match=r"Argument 'sample' has incorrect type \(expected dict, got collections.OrderedDict\)"):
            fn(OrderedDict(), ci)


def _with(ci, **fields):
    values = {f: getattr(ci, f) for f in ("sense", "objective", "constraint", "penalty", "var_map", "data",
                                            "problem", "deci_var_shape")}
    values.update(fields)
    return CompiledInstance(**values)


def test_errors_propagate(path):
    ci = instance({"c": {(): const(1.0)}})
    with pytest.raises(KeyError, match="'c'"):
        decode.evaluate([{}], _with(ci, problem=SimpleNamespace(constraints={})))
    with pytest.raises(AttributeError, match="keys"):
        decode.evaluate([{}], _with(ci, penalty=None))
    with pytest.raises(TypeError):
        decode.evaluate([5], ci)


# Values the interpreter must compute: two NaNs meeting in one addition (which one survives is not
# IEEE's to say), and numpy's floating-point errors (invalid, overflow, underflow: raised here).
NAN_OR_FP = instance(
    {"c": {(0,): SubstitutedExpression(coeff={(): 3.0, (2,): -0.0}, constant=math.nan, order=1),
           (1,): linear({(0,): 0.0}), (2,): linear({(0,): 1e308, (3,): 1e308})},
     "u": {(): linear({(0, 0): 1.0})}},
    kinds={"u": EQ})


@pytest.mark.parametrize("sample", [{2: math.inf}, {0: np.float64(math.inf)}, {0: np.int8(1), 3: 1},
                                    {0: np.float64(1e-300)}])
def test_nan_and_floating_point_errors_as_the_interpreter_gives_them(sample, monkeypatch):
    def run(generic):
        monkeypatch.setattr(ev, "_force_generic", generic)
        monkeypatch.setattr(tm, "_force_generic", generic)
        with np.errstate(all="raise"):
            try:
                return decode.evaluate([sample], NAN_OR_FP)
            except FloatingPointError as exc:
                return str(exc)

    before = ev._native_samples()
    native = run(False)
    assert ev._native_samples() == before  # the sample was left to the generic path
    generic = run(True)
    if isinstance(generic, str):
        assert native == generic
    else:
        assert_same_evaluation(native, generic)


def test_patched_names_take_the_generic_path(monkeypatch):
    ci = instance({"c": {(): linear({(0,): 1.0})}})
    before = ev._native_samples()
    monkeypatch.setattr(ev, "tallion", lambda s, e: 5.0)
    e = decode.evaluate([{0: 1}], ci)
    assert list(e.objective) == [5.0] and e.constraint_violations["c"] == [5.0]
    assert ev._native_samples() == before


# ------------------------------------------------------------------------------------------------
# Example models: native against generic, and against the reference evaluator

EXAMPLES = {
    "knapsack": (models.knapsack, models.knapsack_data(num_items=6)),
    "bounded_knapsack": (models.bounded_knapsack, models.bounded_knapsack_data(num_items=5)),
    "tsp": (models.tsp, models.tsp_data(num_cities=4)),
    "graph_colouring": (models.graph_colouring, models.graph_colouring_data(num_vertices=5)),
    "bin_packing": (models.bin_packing, models.bin_packing_data(num_types=3, num_bins=2)),
}


def assignments(problem, data, seed, count=6):
    rng = np.random.default_rng(seed)
    infos = variables(problem, data)
    out = []
    for k in range(count):
        a = {}
        for info in infos:
            lo, hi = (0, 1) if info.kind == "binary" else (int(info.lower), int(info.upper))
            # alternate all-zero, all-high (infeasible) and random assignments
            value = {0: lo, 1: hi}.get(k, int(rng.integers(lo, hi + 1)))
            a.setdefault(info.label, {})[info.subscripts] = value
        out.append(a)
    return out


def index_sample(ci, assignment, convert=lambda v: v):
    return {index: convert(assignment.get(label, {}).get(subs, 0))
            for label, table in ci.var_map.var_map.items() for subs, index in table.items()}


@pytest.mark.parametrize("name", EXAMPLES)
def test_examples_against_reference(name):
    build, data = EXAMPLES[name]
    problem = build()
    ci = compile_model(problem, data)
    samples = assignments(problem, data, seed=len(name))
    e = decode.evaluate([index_sample(ci, a) for a in samples], ci)
    for i, a in enumerate(samples):
        ref = evaluate_model(problem, data, a)
        assert e.objective[i] == pytest.approx(ref.objective)
        for label, arr in e.constraint_values[i].items():
            assert list(ref.violations[label]) == [tuple(r) for r in e.constraint_forall[label].tolist()]
            assert list(arr) == pytest.approx(list(ref.violations[label].values()))
            assert e.constraint_violations[label][i] == pytest.approx(sum(ref.violations[label].values()))
        for label, sums in e.penalty.items():
            assert sums[i] == pytest.approx(sum(ref.penalties[label].values()))


@pytest.mark.parametrize("name", EXAMPLES)
@pytest.mark.parametrize("convert", [int, float, np.int8, np.int64, np.float64, bool])
def test_native_equals_generic(name, convert, monkeypatch):
    build, data = EXAMPLES[name]
    problem = build()
    ci = compile_model(problem, data)
    samples = [index_sample(ci, a, convert) for a in assignments(problem, data, seed=7)]
    samples.append({**samples[-1], 0: 2**80})  # one sample the native reader declines
    before = ev._native_samples()
    native = decode.evaluate(samples, ci)
    assert ev._native_samples() - before == len(samples) - 1
    monkeypatch.setattr(ev, "_force_generic", True)
    monkeypatch.setattr(tm, "_force_generic", True)
    generic = decode.evaluate(samples, ci)
    assert ev._native_samples() - before == len(samples) - 1
    assert_same_evaluation(native, generic)


def assert_same_evaluation(a, b):
    assert a.objective.dtype == b.objective.dtype and a.objective.tobytes() == b.objective.tobytes()
    for field in ("constraint_violations", "penalty"):
        x, y = getattr(a, field), getattr(b, field)
        assert list(x) == list(y)
        for label in x:
            assert [type(v) for v in x[label]] == [type(v) for v in y[label]]
            assert np.array(x[label], dtype=object).tolist() == pytest.approx(np.array(y[label], dtype=object).tolist(), nan_ok=True)
            assert repr(x[label]) == repr(y[label])
    assert list(a.constraint_forall) == list(b.constraint_forall)
    for label in a.constraint_forall:
        assert a.constraint_forall[label].dtype == b.constraint_forall[label].dtype
        assert np.array_equal(a.constraint_forall[label], b.constraint_forall[label])
    assert len(a.constraint_values) == len(b.constraint_values)
    for x, y in zip(a.constraint_values, b.constraint_values):
        assert list(x) == list(y)
        for label in x:
            assert x[label].dtype == y[label].dtype and x[label].tobytes() == y[label].tobytes()


@pytest.mark.parametrize("name", ["knapsack", "tsp", "bin_packing"])
def test_brute_force_optimum_is_feasible(name):
    from tests.support.model_eval import brute_force

    build, _ = EXAMPLES[name]
    data = {"knapsack": models.knapsack_data(num_items=5), "tsp": models.tsp_data(num_cities=3),
            "bin_packing": models.bin_packing_data(num_types=2, num_bins=2)}[name]
    problem = build()
    best, assignment, _ = brute_force(problem, data)
    ci = compile_model(problem, data)
    e = decode.evaluate([index_sample(ci, assignment)], ci)
    assert e.objective[0] == pytest.approx(best)
    assert all(v == [0.0] for v in e.constraint_violations.values())
