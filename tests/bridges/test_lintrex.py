"""The python-mip bridge (module lintrex): models built from compiled instances, on python-mip with
CBC, and solutions decoded back into sample sets.

Models are compared through what the solver holds (`snapshot`): variables with their types,
bounds and objective coefficients, the objective constant, and every row with its coefficients in
order, its sense and its right side.
"""

import importlib
import random
from types import SimpleNamespace

import mip
import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.compile.tessaly import ProblemSense
from calyxa_transpiler.core.indrel import Indrel, IntegerBound
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr import ConstraintKind, OtherConstraintKind
from examples import models
from tests.support import model_eval

L = importlib.import_module("calyxa_transpiler.core.mip.lintrex")
evaluate = importlib.import_module("calyxa_transpiler.core.decode.evaluate").evaluate

EQ, LE = ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL
MIN, MAX = ProblemSense.MINIMIZE, ProblemSense.MAXIMIZE
OPTIMAL = mip.OptimizationStatus.OPTIMAL


def poly(coeff, constant=0.0):
    return SubstitutedExpression(coeff=coeff, constant=constant, order=1)


def compiled(var_map, objective=None, constraint=None, kinds=None, integer_bound=None, continuous_bound=None,
             sense=MIN, name="m"):
    """A compiled instance written by hand; `kinds` gives each constraint label's kind (default <=)."""
    constraint = constraint or {}
    kinds = kinds or {}
    problem = SimpleNamespace(name=name, sense=sense, constraints={
        label: SimpleNamespace(condition=SimpleNamespace(kind=kinds.get(label, LE))) for label in constraint})
    registry = Indrel(var_map, sum(map(len, var_map.values())), integer_bound or {}, continuous_bound or {})
    shapes = {label: (None,) * len(next(iter(inner))) for label, inner in var_map.items()}
    return CompiledInstance(sense=sense, objective=objective or poly({}), constraint=constraint, penalty={},
                            var_map=registry, data=SimpleNamespace(fixed_variables={}), problem=problem,
                            deci_var_shape=shapes)


def snapshot(model):
    """What the solver holds of a model, as plain values (numbers by repr, so -0.0 and types show)."""
    return {
        "name": model.name,
        "sense": model.sense,
        "objective_const": repr(model.objective_const),
        "vars": [(v.name, v.var_type, repr(v.lb), repr(v.ub), repr(v.obj)) for v in model.vars],
        "rows": [(r.name, [(v.name, repr(c)) for v, c in r.expr.expr.items()], r.expr.sense, repr(r.rhs))
                 for r in model.constrs],
    }


def rows(model):
    return {r.name: ({v.name: c for v, c in r.expr.expr.items()}, r.expr.sense, r.rhs) for r in model.constrs}


def solve(model):
    model.verbose = 0
    return model.optimize()


@pytest.fixture
def xsum_calls(monkeypatch):
    """Counts python-mip's `xsum` calls: the per-expression arithmetic makes one per expression,
    the module's bulk build none."""
    calls = []
    real = mip.xsum

    def spy(terms):
        calls.append(1)
        return real(terms)

    monkeypatch.setattr(mip, "xsum", spy)
    return calls


@pytest.fixture(params=["bulk", "generic"])
def path(request, monkeypatch, xsum_calls):
    monkeypatch.setattr(L, "_force_generic", request.param == "generic")
    yield request.param
    # Whichever path was asked for is the one that ran.
    assert bool(xsum_calls) == (request.param == "generic")


# --- module surface -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: L.transpile_lintrex(), TypeError, "transpile_lintrex() takes at least 1 positional argument (0 given)"),
        (lambda: L.transpile_lintrex(1, None, "CBC", None, 5), TypeError,
         "transpile_lintrex() takes at most 4 positional arguments (5 given)"),
        (lambda: L.transpile_lintrex(compiled({}), ("x",)), TypeError,
         "Argument 'relax_list' has incorrect type (expected list, got tuple)"),
        (lambda: L.transpile_lintrex(compiled({}), type("L", (list,), {})()), TypeError,
         "Argument 'relax_list' has incorrect type (expected list, got L)"),
        (lambda: L._expr_lintrex(poly({})), TypeError, "_expr_lintrex() takes exactly 2 positional arguments (1 given)"),
        (lambda: L._expr_lintrex(poly({}), None), TypeError,
         "Argument 'variable' has incorrect type (expected dict, got NoneType)"),
        (lambda: L.MIPBuilder(1, 2).get_model(3), TypeError, "get_model() takes exactly 1 positional argument (2 given)"),
        (lambda: L.MIPBuilder(1, 2).decode_from_mip(OPTIMAL), TypeError,
         "decode_from_mip() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_relax_list_refused_before_anything_is_built():
    model = mip.Model(solver_name="CBC")
    with pytest.raises(TypeError):
        L.transpile_lintrex(compiled({"x": {(0,): 0}}, constraint={"c": {(): poly({(0,): 1.0}, -1.0)}}), ("x",),
                            "CBC", model)
    assert len(model.vars) == 0 and len(model.constrs) == 0


# --- variables, names, types and bounds -----------------------------------------------------------


@pytest.mark.parametrize(
    "var_map, integer_bound, continuous_bound, relax, expected",
    [
        ({"y": {(): 0}}, {}, {}, None, [("y_", "B", 0.0, 1.0)]),
        ({"x": {(0, 3): 0}}, {"x": {(0, 3): IntegerBound(2, 9)}}, {}, None, [("x_0_3", "I", 2.0, 9.0)]),
        ({"x": {(0, 3): 0}}, {"x": {(0, 3): IntegerBound(2, 9)}}, {}, ["x"], [("x_0_3", "C", 2.0, 9.0)]),
        ({"y": {(1,): 0, (0,): 1}}, {}, {}, ["y"], [("y_1", "C", 0.0, 1.0), ("y_0", "C", 0.0, 1.0)]),
        ({"r": {(5,): 0}}, {}, {"r": {(5,): IntegerBound(-1.5, 2.25)}}, None, [("r_5", "C", -1.5, 2.25)]),
        # A label in both bound dicts is integer, over its integer bounds.
        ({"b": {(0,): 0}}, {"b": {(0,): IntegerBound(0, 4)}}, {"b": {(0,): IntegerBound(-9, 9)}}, None,
         [("b_0", "I", 0.0, 4.0)]),
        # Labels and subscripts holding "_" or negative numbers are written as they are.
        ({"a_b": {(-1, 10): 0}}, {}, {}, None, [("a_b_-1_10", "B", 0.0, 1.0)]),
        # An integer label makes variables for its bound entries only, in their order.
        ({"n": {(0,): 0, (1,): 1, (2,): 2}}, {"n": {(2,): IntegerBound(0, 3), (0,): IntegerBound(1, 5)}}, {}, None,
         [("n_2", "I", 0.0, 3.0), ("n_0", "I", 1.0, 5.0)]),
    ],
)
def test_variables(var_map, integer_bound, continuous_bound, relax, expected):
    model = L.transpile_lintrex(compiled(var_map, integer_bound=integer_bound, continuous_bound=continuous_bound),
                                relax).get_model()
    assert [(v.name, v.var_type, v.lb, v.ub) for v in model.vars] == expected


def test_variables_made_label_by_label_with_their_indices():
    # Registration order x[0], y[0], x[1] (indices 0, 1, 2): the model holds x_0, x_1, y_0, and
    # index 1 is y_0.
    ci = compiled({"x": {(0,): 0, (1,): 2}, "y": {(0,): 1}}, poly({(0,): 1.0, (1,): 2.0, (2,): 3.0}))
    model = L.transpile_lintrex(ci).get_model()
    assert [(v.name, v.obj) for v in model.vars] == [("x_0", 1.0), ("x_1", 3.0), ("y_0", 2.0)]


def test_missing_bound_subscript_is_a_key_error():
    ci = compiled({"n": {(0,): 0}}, integer_bound={"n": {(1,): IntegerBound(0, 1)}})
    with pytest.raises(KeyError):
        L.transpile_lintrex(ci)


# --- objective, sense, constraints ----------------------------------------------------------------


@pytest.mark.parametrize("sense, mip_sense", [(MIN, mip.MINIMIZE), (MAX, mip.MAXIMIZE), ("other", mip.MAXIMIZE)])
def test_objective_keeps_its_constant(path, sense, mip_sense):
    model = L.transpile_lintrex(compiled({"x": {(0,): 0}}, poly({(0,): 2.0}, 5.0), sense=sense, name="p")).get_model()
    assert (model.name, model.sense, model.objective_const) == ("p", mip_sense, 5.0)
    assert [v.obj for v in model.vars] == [2.0]
    assert solve(model) == OPTIMAL and model.objective_value == (7.0 if mip_sense == mip.MAXIMIZE else 5.0)


def test_constraints(path):
    var_map = {"x": {(0,): 0, (1,): 1}}
    ci = compiled(var_map, constraint={
        "c": {(2, 7): poly({(0,): 1.0, (1,): 1.0}, -3.0)},
        "d": {(): poly({(0,): 1.0}, -4.0)},
    }, kinds={"c": EQ, "d": LE})
    model = L.transpile_lintrex(ci).get_model()
    assert rows(model) == {"c_2_7": ({"x_0": 1.0, "x_1": 1.0}, "=", 3.0), "d_": ({"x_0": 1.0}, "<", 4.0)}


def test_empty_instance(path):
    model = L.transpile_lintrex(compiled({})).get_model()
    assert len(model.vars) == 0 and len(model.constrs) == 0 and model.objective_const == 0.0


@pytest.mark.parametrize("kind", [OtherConstraintKind.NOTEQUAL, OtherConstraintKind.LESSTHAN, None, 2])
def test_unknown_condition(path, kind):
    # Rows of earlier labels are in; none of the label with the unknown kind.
    model = mip.Model(solver_name="CBC")
    ci = compiled({"x": {(0,): 0}}, constraint={"a": {(): poly({(0,): 1.0})}, "b": {(0,): poly({(0,): 1.0})},
                                                 "c": {(): poly({(0,): 1.0})}}, kinds={"b": kind})
    with pytest.raises(ValueError) as info:
        L.transpile_lintrex(ci, None, "CBC", model)
    assert str(info.value) == "unknown condition"
    assert [r.name for r in model.constrs] == ["a_"]


def test_passed_model_takes_the_problem_sense_and_keeps_the_rest(path):
    model = mip.Model(name="mine", sense=mip.MINIMIZE, solver_name="CBC")
    own = model.add_var("own", lb=0, ub=3)
    model.objective = own
    model += (own <= 2, "own_row")
    ci = compiled({"x": {(0,): 0}}, poly({(0,): 4.0}, 1.0), {"c": {(): poly({(0,): 1.0}, -1.0)}}, sense=MAX)
    builder = L.transpile_lintrex(ci, None, "not a solver", model)
    assert builder.get_model() is model and builder.get_model() is builder.model
    assert (model.name, model.sense, model.objective_const) == ("mine", mip.MAXIMIZE, 1.0)
    assert [(v.name, v.obj) for v in model.vars] == [("own", 0.0), ("x_0", 4.0)]
    assert list(rows(model)) == ["own_row", "c_"]


# --- _expr_lintrex: linear terms only -------------------------------------------------------------


def variables_of(var_map, integer_bound=None, relax=None):
    ci = compiled(var_map, integer_bound=integer_bound)
    model = L.transpile_lintrex(ci, relax).get_model()
    by_name = {v.name: v for v in model.vars}
    return {index: by_name[f"{label}_{'_'.join(map(str, subs))}"]
            for label, inner in var_map.items() for subs, index in inner.items()}


def test_expr_lintrex_terms():
    v = variables_of({"x": {(0,): 0, (1,): 1}})
    e = L._expr_lintrex(poly({(1,): 2.0, (): 1.5, (0,): -1.0, (1, 1): 0.5, (0, 0): -0.0}, 99.0), v)
    assert type(e) is mip.LinExpr and e.sense == ""
    assert [(var.name, c) for var, c in e.expr.items()] == [("x_1", 2.5), ("x_0", -1.0)]
    assert e.const == 1.5  # the () monomial; the expression's own constant is not part of it


@pytest.mark.parametrize(
    "key, var_map, integer_bound, relax, error",
    [
        ((0, 1), {"x": {(0,): 0, (1,): 1}}, None, None, ValueError),
        ((0, 0, 0), {"x": {(0,): 0}}, None, None, ValueError),
        ((0, 0), {"x": {(0,): 0}}, None, ["x"], ValueError),  # relaxed: continuous
        ((0, 0), {"n": {(0,): 0}}, {"n": {(0,): IntegerBound(0, 5)}}, None, ValueError),
        ((3,), {"x": {(0,): 0}}, None, None, KeyError),
        ((3, 3), {"x": {(0,): 0}}, None, None, KeyError),
    ],
)
def test_expr_lintrex_refusals(key, var_map, integer_bound, relax, error):
    v = variables_of(var_map, integer_bound, relax)
    with pytest.raises(error) as info:
        L._expr_lintrex(poly({(0,): 1.0, key: 2.0}), v)
    if error is ValueError:
        # The term is named by its python-mip variables.
        term = "*".join(v[k].name for k in key)
        assert str(info.value) == (f"the expression has the term {term}, which a MIP model cannot hold: it takes "
                                   "constants, linear terms and squares of binary variables only")
    else:
        assert info.value.args == (key[0],)


@pytest.mark.parametrize(
    "key, var_map, integer_bound, error",
    [
        ((0, 1), {"x": {(0,): 0, (1,): 1}}, None, None),  # left out before any variable is looked up
        ((7, 8), {"x": {(0,): 0}}, None, None),
        ((0, 0, 0), {"x": {(0,): 0}}, None, None),
        ((0, 0), {"n": {(0,): 0}}, {"n": {(0,): IntegerBound(0, 5)}}, None),  # looked up, then left out
        ((7, 7), {"x": {(0,): 0}}, None, KeyError),  # a square's variable is looked up first
    ],
)
def test_zero_products_a_row_cannot_hold(path, key, var_map, integer_bound, error):
    ci = compiled(var_map, poly({(0,): 1.0}), {"c": {(): poly({(0,): 1.0, key: 0.0})}}, integer_bound=integer_bound)
    if error:
        with pytest.raises(error):
            L.transpile_lintrex(ci)
        return
    model = L.transpile_lintrex(ci).get_model()
    assert [(var.name, c) for var, c in model.constrs[0].expr.expr.items()] == [(model.vars[0].name, 1.0)]


@pytest.mark.parametrize("key, error", [((0, 1), ValueError), ((7,), KeyError)])
def test_refusals_in_the_model(path, key, error):
    # The same error from the objective and from a constraint; rows before it stay in a passed model.
    ci = compiled({"x": {(0,): 0, (1,): 1}}, poly({key: 1.0}))
    with pytest.raises(error):
        L.transpile_lintrex(ci)
    model = mip.Model(solver_name="CBC")
    ci = compiled({"x": {(0,): 0, (1,): 1}}, constraint={"c": {(0,): poly({(0,): 1.0}), (1,): poly({key: 1.0})}})
    with pytest.raises(error):
        L.transpile_lintrex(ci, None, "CBC", model)
    assert [r.name for r in model.constrs] == ["c_0"]


def test_tsp_is_refused():
    ci = compile_model(models.tsp(), models.tsp_data(num_cities=4))
    with pytest.raises(ValueError, match=r"^the objective has the term x\[\d, \d\]\*x\[\d, \d\], which a MIP model cannot hold"):
        L.transpile_lintrex(ci)


# --- the bulk build against the per-expression arithmetic -----------------------------------------

EXAMPLES = {
    "knapsack": dict(num_items=12, seed=3),
    "bounded_knapsack": dict(num_items=12, seed=3),
    "bin_packing": dict(num_types=5, num_bins=4, seed=3),
    "graph_colouring": dict(num_vertices=6, num_colours=3, seed=3),  # penalties stay out of the model
}

# Numbers the bulk build mirrors (-0.0, repeats, ints, big ints, the () monomial, (i, i) of a binary
# variable) and numbers it leaves to the per-expression arithmetic (bool, numpy scalars).
ODD = compiled(
    {"x": {(0,): 0, (1,): 1}, "n": {(0,): 2}},
    poly({(1,): -0.0, (0,): 3, (): 2.5, (1, 1): 1.5, (2,): 2**70, (0, 0): -3}, 7),
    {"a": {(0,): poly({(0,): -0.0, (1,): 1.0, (0, 0): 0.0}, -0.0), (1,): poly({(2,): 2, (): -1}, 3)},
     "b": {(): poly({(0,): True, (2,): 1.0}, 1.0), (1,): poly({(0,): np.float64(0.5)}, np.float64(2.5)),
           (2,): poly({(2,): 1.0}, np.int64(-4))}},
    {"a": EQ},
    integer_bound={"n": {(0,): IntegerBound(-3, 3)}},
)
# Indices far from 0, 1, 2, ...: the registry's dict serves every lookup.
SPARSE = compiled({"x": {(0,): 10**12, (1,): 5}}, poly({(10**12,): 1.0, (5,): 2.0}),
                  {"c": {(): poly({(5,): 1.0, (10**12,): -1.0}, 0.5)}})


def example(name):
    build, generate = models.EXAMPLES[name]
    return compile_model(build(), generate(**EXAMPLES[name]))


@pytest.mark.parametrize("case", [*EXAMPLES, "odd", "sparse"])
def test_bulk_build_is_the_per_expression_model(case, monkeypatch, xsum_calls):
    ci = {"odd": ODD, "sparse": SPARSE}.get(case) or example(case)
    bulk = snapshot(L.transpile_lintrex(ci).get_model())
    bulk_calls = len(xsum_calls)
    monkeypatch.setattr(L, "_force_generic", True)
    generic = snapshot(L.transpile_lintrex(ci).get_model())
    assert bulk == generic
    expressions = 1 + sum(map(len, ci.constraint.values()))
    assert len(xsum_calls) - bulk_calls == expressions  # the forced path went through _expr_lintrex
    # The bulk build ran for every expression it mirrors (here all but the ones with other numbers).
    assert bulk_calls == {"odd": 2, "sparse": expressions}.get(case, 0)


class RandomInstances:
    """Seeded random compiled instances: binary, integer and continuous labels registered in an
    interleaved order, linear expressions with repeats, () and (i, i) monomials and mixed numbers,
    and now and then a monomial the model cannot take or an index without a variable."""

    COEFFS = [1.0, -0.0, 0.0, 2.5, -3, 7, 0.1, 2**62, 2**70, -1e-300]
    ODD_COEFFS = [True, np.float64(1.5), np.int64(-2)]
    CONSTANTS = [0.0, -0.0, 3, -2.5, 1e-70, 2**64, np.float64(4.0)]

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def build(self):
        rng = self.rng
        var_map, integer_bound, continuous_bound, kinds = {}, {}, {}, {}
        labels = {"x": None, "n": integer_bound, "r": continuous_bound}
        binary = []
        for index in range(rng.randrange(1, 9)):
            label = rng.choice(list(labels))
            subscripts = (len(var_map.get(label, {})), rng.randrange(3))
            var_map.setdefault(label, {})[subscripts] = index
            if labels[label] is not None:
                lower = rng.choice([0, -2, 1.5])
                labels[label].setdefault(label, {})[subscripts] = IntegerBound(lower, lower + rng.choice([1, 4]))
            else:
                binary.append(index)
        count = sum(map(len, var_map.values()))

        def expression():
            coeff = {}
            for _ in range(rng.randrange(0, 7)):
                r = rng.random()
                if r < 0.1:
                    key = ()
                elif r < 0.25 and binary:
                    i = rng.choice(binary)
                    key = (i, i)
                elif r < 0.27:
                    key = rng.choice([(0, count), (count + 3,), (0, 0, 0)])  # refused or missing
                else:
                    key = (rng.randrange(count),)
                pool = self.ODD_COEFFS if rng.random() < 0.05 else self.COEFFS
                coeff[key] = rng.choice(pool)
            return poly(coeff, rng.choice(self.CONSTANTS))

        constraint = {}
        for label in rng.sample(["a", "b", "c"], rng.randrange(0, 4)):
            constraint[label] = {(k,) if rng.random() < 0.7 else (): expression() for k in range(rng.randrange(0, 4))}
            kinds[label] = rng.choice([EQ, LE])
        ci = compiled(var_map, expression(), constraint, kinds, integer_bound, continuous_bound,
                      sense=rng.choice([MIN, MAX]))
        relax = rng.sample(sorted(var_map), rng.randrange(0, len(var_map) + 1)) if rng.random() < 0.3 else None
        return ci, relax, rng.random() < 0.5


@pytest.mark.parametrize("seed", range(40))
def test_bulk_build_on_random_instances(seed, monkeypatch):
    ci, relax, passed = RandomInstances(seed).build()

    def outcome():
        model = mip.Model(name="given", sense=mip.MINIMIZE, solver_name="CBC") if passed else None
        try:
            model = L.transpile_lintrex(ci, relax, "CBC", model).get_model()
            error = None
        except (ValueError, KeyError) as exc:
            error = (type(exc), str(exc))
        return error, snapshot(model) if model is not None else None

    bulk = outcome()
    monkeypatch.setattr(L, "_force_generic", True)
    assert outcome() == bulk


def test_patched_expr_lintrex_is_called_per_expression(monkeypatch, xsum_calls):
    ci = example("bin_packing")
    expected = snapshot(L.transpile_lintrex(ci).get_model())
    assert not xsum_calls
    seen = []
    original = L._expr_lintrex

    def patched(expr, variable):
        seen.append(expr)
        return original(expr, variable)

    monkeypatch.setattr(L, "_expr_lintrex", patched)
    assert snapshot(L.transpile_lintrex(ci).get_model()) == expected
    assert seen[0] is ci.objective and len(seen) == 1 + sum(map(len, ci.constraint.values()))


# --- decoding -------------------------------------------------------------------------------------


class FakeVar:
    """A solved variable: `x` is solution 0, `xi(k)` solution k; reads are counted."""

    def __init__(self, name, values):
        self.name, self.values, self.reads = name, values, []

    @property
    def x(self):
        self.reads.append("x")
        return self.values[0]

    def xi(self, k):
        self.reads.append(k)
        return self.values[k]


def fake_model(names_values, n):
    return SimpleNamespace(vars=[FakeVar(name, values) for name, values in names_values], num_solutions=n)


DECODE = compiled(
    {"x": {(0, 3): 0}, "y": {(): 1}, "a_b": {(1,): 2}},
    poly({(0,): 2.0, (1,): 1.0, (2,): 10.0}, 0.5),
    {"c": {(0,): poly({(0,): 1.0}, -1.0), (1,): poly({(1,): 1.0}, -1.0)}, "d": {(): poly({(2,): 1.0})}},
    {"d": EQ},
    sense=MAX,
)


@pytest.mark.parametrize("n", [1, 3])
def test_decode_reads_each_solution_once(n):
    values = {"x_0_3": [3.0, 0.0, 1.0], "y_": [0.0, 1.0, 1.0], "a_b_1": [1.0, 0.0, 0.0]}
    model = fake_model(values.items(), n)
    ss = L.MIPBuilder(DECODE, model).decode_from_mip(mip.OptimizationStatus.FEASIBLE, model)
    for v in model.vars:
        assert v.reads == (["x"] if n == 1 else [0, 1, 2])
    samples = [{0: values["x_0_3"][k], 1: values["y_"][k], 2: values["a_b_1"][k]} for k in range(n)]
    assert ss.record.solution == importlib.import_module(
        "calyxa_transpiler.core.decode.decode").dict_to_record(samples, DECODE).solution
    assert ss.record.num_occurrences == [1] * n
    reference = evaluate(samples, DECODE)
    assert np.array_equal(ss.evaluation.objective, reference.objective)
    assert list(ss.evaluation.objective) == [2 * values["x_0_3"][k] + values["y_"][k] + 10 * values["a_b_1"][k] + 0.5
                                             for k in range(n)]
    assert ss.evaluation.constraint_violations == reference.constraint_violations
    assert ss.evaluation.penalty == {} and isinstance(ss.measuring_time, cx.MeasuringTime)


def test_decode_optimal_reports_zero_violations_and_the_model_objective():
    model = fake_model([("a_b_1", [1.0, 0.0]), ("y_", [1.0, 1.0]), ("x_0_3", [2.0, 1.0])], 2)
    ss = L.MIPBuilder(DECODE, model).decode_from_mip(OPTIMAL, model)
    e = ss.evaluation
    assert e.objective == [15.5, 3.5] and type(e.objective) is list
    assert e.constraint_violations == {"c": [0.0, 0.0], "d": [0.0, 0.0]}
    assert np.array_equal(e.constraint_forall["c"], [[0], [1]]) and e.constraint_forall["d"].shape == (1, 0)
    assert len(e.constraint_values) == 2
    for values in e.constraint_values:
        assert list(values) == ["c", "d"] and values["c"].tolist() == [0.0, 0.0] and values["d"].tolist() == [0.0]
    assert e.constraint_values[0]["c"] is not e.constraint_values[1]["c"]
    assert e.penalty is None and e.energy is None


@pytest.mark.parametrize("status", [OPTIMAL, mip.OptimizationStatus.INFEASIBLE])
def test_decode_without_solutions(status):
    # No pass over the solutions: no name is decoded, so a variable of the caller's does not matter.
    model = fake_model([("x_0_3", []), ("y_", []), ("a_b_1", []), ("own", [])], 0)
    ss = L.MIPBuilder(DECODE, model).decode_from_mip(status, model)
    assert ss.record.num_occurrences == [] and ss.record.solution == {"x": [], "y": [], "a_b": []}
    assert list(ss.evaluation.objective) == [] and ss.evaluation.constraint_violations == {"c": [], "d": []}


SHARED = compiled({"x": {(1, 2): 0}, "x_1": {(2,): 1}, "z": {(): 2}}, poly({(0,): 1.0, (1,): 2.0}))


@pytest.mark.parametrize(
    "names, error",
    [
        (["x_1_2", "x_1_2", "z_"], None),
        (["z_", "x_1_2", "w_0", "x_1_2"], "w_0"),  # a variable the bridge did not make
        (["x_1_2", "x_1_2", "x_1_2"], "x_1_2"),  # more of a shared name than the registry has
        (["z"], "z"),  # the registry's z is named z_
    ],
)
def test_decode_names(names, error):
    model = fake_model([(name, [float(k + 1)]) for k, name in enumerate(names)], 1)
    builder = L.MIPBuilder(SHARED, model)
    if error:
        with pytest.raises(KeyError) as info:
            builder.decode_from_mip(OPTIMAL, model)
        assert info.value.args == (error,)
        return
    solution = builder.decode_from_mip(OPTIMAL, model).record.solution
    # A shared name hands out its variable keys in the order the bridge made them: x, then x_1.
    assert solution == {"x": [(([1], [2]), [1.0], (0, 0))], "x_1": [(([2],), [2.0], (0,))], "z": [((), [3.0], ())]}


def test_labels_with_underscores_decode_to_their_own_variables():
    # x[1, 2] and x_1[2] share the name x_1_2; constraints tell them apart in the solution.
    ci = compiled({"x": {(1, 2): 0}, "x_1": {(2,): 1}, "q_r": {(0,): 2}}, poly({(0,): 1.0, (1,): 1.0, (2,): 1.0}),
                  {"one": {(): poly({(0,): 1.0}, -1.0)}, "zero": {(): poly({(1,): 1.0})}}, {"one": EQ, "zero": EQ},
                  sense=MAX)
    builder = L.transpile_lintrex(ci)
    model = builder.get_model()
    assert [v.name for v in model.vars] == ["x_1_2", "x_1_2", "q_r_0"]
    ss = builder.decode_from_mip(solve(model), model)
    assert ss.record.solution["x"][0][1] == [1.0] and ss.record.solution["x_1"][0][1] == []
    assert ss.record.solution["q_r"][0] == (([0],), [1.0], (0,))
    assert ss.evaluation.objective == [2.0]


def test_decode_linear_relaxation_reads_x():
    # A model without integer variables has one solution, read through `x`.
    ci = example("knapsack")
    builder = L.transpile_lintrex(ci, list(ci.var_map.var_map))
    model = builder.get_model()
    assert {v.var_type for v in model.vars} == {"C"}
    status = solve(model)
    assert status == OPTIMAL and model.num_solutions == 1
    ss = builder.decode_from_mip(status, model)
    assert ss.evaluation.objective == pytest.approx([model.objective_value])


# --- the example models solved with CBC -----------------------------------------------------------

SOLVED = {
    "knapsack": dict(num_items=8, seed=5),
    "bounded_knapsack": dict(num_items=5, seed=2),
    "bin_packing": dict(num_types=2, num_bins=2, seed=4),
}


def assignment_of(record, sample=0):
    out = {}
    for label, entries in record.solution.items():
        subscripts, values, _ = entries[sample]
        out[label] = {tuple(axis[k] for axis in subscripts): value for k, value in enumerate(values)}
    return out


@pytest.mark.parametrize("name", SOLVED)
def test_examples_solve_to_their_optimum(name, path):
    build, generate = models.EXAMPLES[name]
    problem, data = build(), generate(**SOLVED[name])
    best, _, feasible = model_eval.brute_force(problem, data)
    assert feasible
    ci = compile_model(problem, data)
    builder = L.transpile_lintrex(ci)
    model = builder.get_model()
    status = solve(model)
    assert status == OPTIMAL and model.objective_value == pytest.approx(best)
    ss = builder.decode_from_mip(status, model)
    assert ss.evaluation.objective == [pytest.approx(best)]
    # The decoded solution, read back from the record, is an optimum of the model itself.
    value = model_eval.evaluate_model(problem, data, assignment_of(ss.record))
    assert value.feasible and value.objective == pytest.approx(best)
    # Decoded under another status, the same samples go through evaluate: the same objective,
    # nothing violated.
    reference = builder.decode_from_mip(mip.OptimizationStatus.FEASIBLE, model).evaluation
    assert list(reference.objective) == ss.evaluation.objective
    assert reference.constraint_violations == {label: [0.0] for label in ss.evaluation.constraint_violations}
