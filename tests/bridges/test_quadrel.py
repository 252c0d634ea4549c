"""The dimod bridge: CQM building (bulk path held to dimod's own arithmetic) and sample-set decoding.

Models are compared in a canonical form that sees everything a dimod model holds: variables with
vartype and bounds, every linear bias (zeros included), every interaction (zeros and self-loops
included), offsets, constraint labels in order, senses and right sides. NaN equals NaN there and
-0.0 equals 0.0.
"""

from __future__ import annotations

import contextlib
import math
from collections import OrderedDict
from types import SimpleNamespace

import dimod
import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.compile.tessaly import ProblemSense
from calyxa_transpiler.core.dimod import quadrel
from calyxa_transpiler.core.indrel import Indrel, IntegerBound
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr import ConstraintKind
from examples import models
from tests.support import model_eval
from tests.support.paths import force_generic

EQ, LE = ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL


# --- canonical forms ----------------------------------------------------------------------------


def num(x):
    x = float(x)
    return "nan" if math.isnan(x) else x + 0.0


def qm_form(model, vartype=None, bounds=None):
    """Variables with vartype, bounds and linear bias; interactions; offset."""
    vartype = vartype or model.vartype
    lower = bounds[0] if bounds else model.lower_bound
    upper = bounds[1] if bounds else model.upper_bound
    variables = {v: (vartype(v).name, num(lower(v)), num(upper(v)), num(model.linear[v])) for v in model.variables}
    quadratic = {}
    for (u, v), bias in model.quadratic.items():
        quadratic[frozenset((u, v))] = num(bias)
    assert len(quadratic) == model.num_interactions
    return variables, quadratic, num(model.offset)


def bqm_form(model):
    if isinstance(model, dimod.BinaryQuadraticModel):
        model = dimod.QuadraticModel.from_bqm(model)
    return qm_form(model)


def cqm_form(cqm):
    variables = {v: (cqm.vartype(v).name, num(cqm.lower_bound(v)), num(cqm.upper_bound(v))) for v in cqm.variables}
    constraints = []
    for label, constraint in cqm.constraints.items():
        lhs = constraint.lhs
        constraints.append(
            (label, constraint.sense.name, num(constraint.rhs),
             qm_form(lhs, cqm.vartype, (cqm.lower_bound, cqm.upper_bound)))
        )
    objective = qm_form(cqm.objective, cqm.vartype, (cqm.lower_bound, cqm.upper_bound))
    return variables, constraints, objective


def builder_form(builder):
    return (
        cqm_form(builder._model),
        qm_form(builder._objective),
        {label: qm_form(model) for label, model in builder.custome_penalties.items()},
        [type(builder._objective)] + [type(m) for m in builder.custome_penalties.values()],
    )


def generic_builder(compiled):
    with force_generic(quadrel):
        return quadrel.transpile_quadrel_cqm(compiled)


def both(compiled):
    """The builder of the bulk path (which must have run) and of dimod's arithmetic."""
    runs = quadrel._bulk_runs()
    bulk = quadrel.transpile_quadrel_cqm(compiled)
    assert quadrel._bulk_runs() == runs + 1
    generic = generic_builder(compiled)
    assert quadrel._bulk_runs() == runs + 1
    return bulk, generic


# --- hand-made compiled instances -------------------------------------------------------------------


def poly(coeff, constant=0.0):
    return SubstitutedExpression(coeff=dict(coeff), constant=constant, order=max(map(len, coeff), default=0))


def instance(objective, constraints=(), penalties=None, *, var_map, integer=None, continuous=None,
             sense=ProblemSense.MINIMIZE, shapes=None, fixed=None):
    """A compiled instance: `constraints` maps a label to (kind, {forall key: poly})."""
    constraints = dict(constraints)
    registry = Indrel(
        var_map=var_map,
        var_num=sum(map(len, var_map.values())),
        integer_bound={k: {s: IntegerBound(*b) for s, b in v.items()} for k, v in (integer or {}).items()},
        continuous_bound={k: {s: IntegerBound(*b) for s, b in v.items()} for k, v in (continuous or {}).items()},
    )
    problem = SimpleNamespace(
        sense=sense,
        constraints={label: SimpleNamespace(condition=SimpleNamespace(kind=kind)) for label, (kind, _) in constraints.items()},
    )
    return CompiledInstance(
        sense=sense,
        objective=objective,
        constraint={label: terms for label, (_, terms) in constraints.items()},
        penalty=dict(penalties or {}),
        var_map=registry,
        data=SimpleNamespace(fixed_variables=fixed or {}),
        problem=problem,
        deci_var_shape=shapes if shapes is not None else {k: (None,) for k in var_map},
    )


def x(i):
    return ("x", (i,))


XMAP = {"x": {(i,): i for i in range(4)}}


def compiled_example(name, **args):
    build, generate = models.EXAMPLES[name]
    return compile_model(build(), generate(**args))


# --- the pinned behaviours ----------------------------------------------------------------------------


def test_variables_labels_types_and_bounds():
    ci = instance(
        poly({(0,): 1.0, (1,): 1.0, (2,): 1.0, (3,): 1.0}),
        var_map={"x": {(0, 3): 0}, "y": {(): 1}, "z": {(): 2}, "w": {(1,): 3}},
        integer={"x": {(0, 3): (2, 9)}, "w": {(1,): (0, 4)}},
        continuous={"z": {(): (0.5, 4.0)}, "w": {(1,): (-1.5, 2.5)}},
    )
    for builder in both(ci):
        qm = builder._objective
        assert qm_form(qm)[0] == {
            ("x", (0, 3)): ("INTEGER", 2.0, 9.0, 1.0),
            ("y", ()): ("BINARY", 0.0, 1.0, 1.0),
            ("z", ()): ("REAL", 0.5, 4.0, 1.0),  # continuous stays continuous
            ("w", (1,)): ("INTEGER", 0.0, 4.0, 1.0),  # integer wins when in both bound dicts
        }


def test_constraint_labels_senses_and_constants():
    ci = instance(
        poly({}),
        {
            "c": (EQ, {(2, 7): poly({(0,): 1, (1,): 1}, -3), (5,): poly({(0,): 1}, 0)}),
            "d": (LE, {(): poly({(0,): 2}, -4)}),
        },
        var_map=XMAP,
    )
    for builder in both(ci):
        constraints = cqm_form(builder._model)[1]
        assert [(label, sense, rhs) for label, sense, rhs, _ in constraints] == [
            ("c_(2, 7)", "Eq", 0.0), ("c_(5,)", "Eq", 0.0), ("d_()", "Le", 0.0)]
        lhs = {label: form for label, _, _, form in constraints}
        assert lhs["c_(2, 7)"][2] == -3.0 and lhs["d_()"][2] == -4.0
        assert {v: b[3] for v, b in lhs["d_()"][0].items()} == {x(0): 2.0}


@pytest.mark.parametrize(
    "sense, coeff, constant, linear, offset",
    [
        (ProblemSense.MAXIMIZE, {(0,): 3}, 2, {x(0): -3.0}, -2.0),
        (ProblemSense.MINIMIZE, {(0,): 3}, 2, {x(0): 3.0}, 2.0),
        (ProblemSense.MAXIMIZE, {}, 5, {}, -5.0),
        (ProblemSense.MINIMIZE, {}, 5, {}, 5.0),
    ],
)
def test_objective_orientation(sense, coeff, constant, linear, offset):
    ci = instance(poly(coeff, constant), var_map=XMAP, sense=sense)
    for builder in both(ci):
        variables, quadratic, got_offset = qm_form(builder._objective)
        assert {v: b[3] for v, b in variables.items()} == linear and got_offset == offset and not quadratic


@pytest.mark.parametrize(
    "coeff, linear, quadratic, offset",
    [
        # a zero coefficient keeps its variables (and interaction) at zero bias
        ({(0,): 0.0, (1, 2): 0.0}, {x(0): 0.0, x(1): 0.0, x(2): 0.0}, {frozenset((x(1), x(2))): 0.0}, 0.0),
        # a binary (i, i) is linear; (i, j) and (j, i) add up
        ({(0, 0): 2.0, (1, 2): 1.5, (2, 1): 0.25}, {x(0): 2.0, x(1): 0.0, x(2): 0.0},
         {frozenset((x(1), x(2))): 1.75}, 0.0),
        # () adds to the offset
        ({(): 4.0, (3,): -1}, {x(3): -1.0}, {}, 4.0),
        # binary runs of three indices reduce as dimod's products do
        ({(0, 0, 1): 2.0, (3, 3, 3): 1.0}, {x(0): 0.0, x(1): 0.0, x(3): 1.0}, {frozenset((x(0), x(1))): 2.0}, 0.0),
    ],
)
def test_monomials(coeff, linear, quadratic, offset):
    ci = instance(poly(coeff), {"c": (LE, {(): poly(coeff)})}, {"p": {(0,): poly(coeff)}}, var_map=XMAP)
    bulk, generic = both(ci)
    assert builder_form(bulk) == builder_form(generic)
    variables, got_quadratic, got_offset = qm_form(bulk._objective)
    assert {v: b[3] for v, b in variables.items()} == linear
    assert got_quadratic == quadratic and got_offset == offset


def test_integer_square_is_a_self_loop():
    ci = instance(poly({(0, 0): 3.0, (0,): 1.0}), {"c": (LE, {(): poly({(0, 0): 1.0}, -4)})},
                  var_map={"i": {(): 0}}, integer={"i": {(): (0, 5)}})
    for builder in both(ci):
        variables, quadratic, _ = qm_form(builder._objective)
        assert variables == {("i", ()): ("INTEGER", 0.0, 5.0, 1.0)}
        assert quadratic == {frozenset({("i", ())}): 3.0}
        assert cqm_form(builder._model)[1][0][3][1] == {frozenset({("i", ())}): 1.0}


def test_penalties_sum_their_instances():
    ci = instance(poly({}), penalties={"p": {(0,): poly({(0, 1): 1}), (1,): poly({(1, 2): 1})}, "q": {}}, var_map=XMAP)
    for builder in both(ci):
        p, q = builder.custome_penalties["p"], builder.custome_penalties["q"]
        assert list(builder.custome_penalties) == ["p", "q"]
        assert type(p) is dimod.QuadraticModel and type(q) is dimod.QuadraticModel
        assert qm_form(p)[1] == {frozenset((x(0), x(1))): 1.0, frozenset((x(1), x(2))): 1.0}
        assert qm_form(p)[2] == 0.0 and qm_form(q) == ({}, {}, 0.0)


def test_get_model_weights_and_replaces_the_objective():
    ci = instance(poly({(0,): 1.0}), {"c": (LE, {(): poly({(3,): 1.0}, -1)})},
                  {"p": {(0,): poly({(1, 2): 1.0})}}, var_map=XMAP)
    builder = quadrel.transpile_quadrel_cqm(ci)
    assert set(builder._model.variables) == {x(3)}  # no objective yet
    model = builder.get_model()
    assert model is builder._model
    assert qm_form(model.objective, model.vartype, (model.lower_bound, model.upper_bound))[2] == 0.0
    assert builder._model.objective.linear[x(0)] == 1.0
    assert x(1) not in builder._model.variables  # only in the penalty, which is not weighted

    assert builder.get_model({"p": 2.0}) is model
    assert model.objective.quadratic[(x(1), x(2))] == 2.0 and model.objective.num_interactions == 1
    assert qm_form(builder._objective)[1] == {}  # the stored objective is untouched

    with pytest.raises(KeyError):
        builder.get_model({"p": 1.0, "nope": 1.0})
    assert model.objective.quadratic[(x(1), x(2))] == 2.0  # the objective of the failed call stays

    builder.get_model(None)
    assert not model.objective.quadratic and model.objective.linear[x(0)] == 1.0


def test_get_model_without_penalties_ignores_the_weights():
    builder = quadrel.transpile_quadrel_cqm(instance(poly({(0,): 1.0}), var_map=XMAP))
    model = builder.get_model({"anything": 3.0})
    assert model is builder._model and list(model.variables) == [x(0)]
    assert model.num_constraints() == 0


def test_unknown_condition():
    ci = instance(poly({}), {"c": ("GREATER", {(): poly({(0,): 1})})}, var_map=XMAP)
    for force in (False, True):
        with force_generic(quadrel) if force else contextlib.nullcontext():
            with pytest.raises(ValueError, match="^unknown condition$"):
                quadrel.transpile_quadrel_cqm(ci)


@pytest.mark.parametrize("where", ["objective", "constraint", "penalty"])
def test_products_with_continuous_variables_are_refused(where):
    bad = poly({(0,): 1.0, (0, 1): 2.0})
    parts = {"objective": poly({}), "constraints": {}, "penalties": {}}
    if where == "objective":
        parts["objective"] = bad
    elif where == "constraint":
        parts["constraints"] = {"c": (LE, {(): bad})}
    else:
        parts["penalties"] = {"p": {(): bad}}
    ci = instance(parts["objective"], parts["constraints"], parts["penalties"],
                  var_map={"x": {(): 0}, "z": {(): 1}}, continuous={"z": {(): (0, 1)}})
    messages = []
    for force in (False, True):
        with force_generic(quadrel) if force else contextlib.nullcontext():
            with pytest.raises(ValueError) as err:
                quadrel.transpile_quadrel_cqm(ci)
        messages.append(str(err.value))
    assert messages[0] == messages[1]
    assert messages[0].startswith("cannot convert the monomial (0, 1) of SubstitutedExpression(coeff={(0,): 1.0, (0, 1): 2.0}")
    assert "continuous variable ('z', ())" in messages[0]


def test_a_continuous_variable_alone_converts():
    ci = instance(poly({(1,): 2.5}, 1.0), {"c": (LE, {(): poly({(0,): 1.0, (1,): 1.0}, -3.0)})},
                  var_map={"x": {(): 0}, "z": {(): 1}}, continuous={"z": {(): (0, 10)}})
    bulk, generic = both(ci)
    assert builder_form(bulk) == builder_form(generic)
    assert cqm_form(bulk.get_model())[0][("z", ())] == ("REAL", 0.0, 10.0)


def test_expr_conversion_directly():
    var_map = {0: dimod.Binary(x(0)), 1: dimod.Integer(("i", ()), lower_bound=0, upper_bound=3)}
    qm = quadrel._expr_conversion(poly({(0, 1): 2.0, (1, 1): 1.0, (): 1.5}, 0.5), var_map)
    assert type(qm) is dimod.QuadraticModel
    assert qm_form(qm)[1] == {frozenset((x(0), ("i", ()))): 2.0, frozenset({("i", ())}): 1.0}
    assert qm.offset == 2.0
    with pytest.raises(KeyError):
        quadrel._expr_conversion(poly({(2,): 1.0}), var_map)
    with pytest.raises(TypeError, match="cannot multiply QMs with interactions"):
        quadrel._expr_conversion(poly({(0, 1, 1): 1.0}), var_map)
    real = {0: dimod.Real("r", lower_bound=0, upper_bound=1), 1: dimod.Binary("b")}
    with pytest.raises(ValueError, match=r"monomial \(1, 0\) .* continuous variable 'r'"):
        quadrel._expr_conversion(poly({(1, 0): 1.0}), real)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quadrel.transpile_quadrel_cqm(), "transpile_quadrel_cqm() takes exactly 1 positional argument (0 given)"),
        (lambda: quadrel._expr_conversion(poly({}), None),
         "Argument 'var_map' has incorrect type (expected dict, got NoneType)"),
        (lambda: quadrel._expr_conversion(poly({})), "_expr_conversion() takes exactly 2 positional arguments (1 given)"),
        (lambda: quadrel.transpile_quadrel_cqm(instance(poly({}), var_map={})).get_model(OrderedDict()),
         "Argument 'penalty_weight' has incorrect type (expected dict, got collections.OrderedDict)"),
        (lambda: quadrel.DimodBuilder.get_model(), "get_model() takes at least 1 positional argument (0 given)"),
        (lambda: quadrel.transpile_quadrel_cqm(instance(poly({}), var_map={})).get_model({}, 1),
         "get_model() takes at most 2 positional arguments (3 given)"),
        (lambda: quadrel.transpile_quadrel_cqm(instance(poly({}), var_map={})).decode_from_cqm_result(),
         "decode_from_cqm_result() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


# --- the bulk path against dimod's arithmetic ---------------------------------------------------------

EXAMPLE_SIZES = {
    "knapsack": dict(num_items=30),
    "bounded_knapsack": dict(num_items=30),
    "tsp": dict(num_cities=7),
    "graph_colouring": dict(num_vertices=9, num_colours=3),
    "bin_packing": dict(num_types=5, num_bins=4),
}


@pytest.mark.parametrize("name", list(EXAMPLE_SIZES))
def test_bulk_equals_dimods_arithmetic_on_examples(name):
    ci = compiled_example(name, **EXAMPLE_SIZES[name])
    bulk, generic = both(ci)
    assert builder_form(bulk) == builder_form(generic)
    weights = {label: 1.5 for label in ci.penalty}
    assert cqm_form(bulk.get_model(weights)) == cqm_form(generic.get_model(weights))


def odd_instance():
    """Terms the bulk path leaves to dimod's arithmetic next to ones it reads."""
    return instance(
        poly({(0,): np.float64(1.5), (1, 2): 2, (0, 3): 1.0}, np.int64(3)),  # numpy constant: arithmetic
        {
            "c": (EQ, {(0,): poly({(0,): 2**70}), (1,): poly({(1, 1, 2): 1.0}, -1), (2,): poly({(0,): 1.0})}),
            "d": (LE, {(): poly({(True,): 1.0, (2,): np.int32(2)}, 0.5)}),
        },
        {"p": {(0,): poly({(0, 1): 1.0}), (1,): poly({(1, 0): np.float32(0.1)})}, "q": {(0,): poly({(3,): 1.0})}},
        var_map=XMAP,
    )


def test_bulk_falls_back_per_expression():
    bulk, generic = both(odd_instance())
    assert builder_form(bulk) == builder_form(generic)
    assert cqm_form(bulk.get_model({"p": 1.0, "q": -2.0})) == cqm_form(generic.get_model({"p": 1.0, "q": -2.0}))


def test_a_patched_conversion_takes_the_arithmetic(monkeypatch):
    seen = []
    own = quadrel._expr_conversion

    def spy(expr, var_map):
        seen.append(expr)
        return own(expr, var_map)

    ci = compiled_example("bin_packing", num_types=2, num_bins=2)
    reference = builder_form(quadrel.transpile_quadrel_cqm(ci))
    monkeypatch.setattr(quadrel, "_expr_conversion", spy)
    runs = quadrel._bulk_runs()
    assert builder_form(quadrel.transpile_quadrel_cqm(ci)) == reference
    assert quadrel._bulk_runs() == runs
    assert len(seen) == sum(map(len, ci.constraint.values())) + 1


def test_registry_the_bulk_path_does_not_read():
    ci = instance(poly({(0,): 1.0}), var_map={"x": OrderedDict({(0,): 0})})
    runs = quadrel._bulk_runs()
    builder = quadrel.transpile_quadrel_cqm(ci)
    assert quadrel._bulk_runs() == runs
    assert list(builder._objective.variables) == [x(0)]


@pytest.mark.parametrize(
    "bounds, error",
    [((3, 1), ValueError), ((0.2, 0.8), ValueError), ((0, 2**60), ValueError), (("a", 1), TypeError),
     ((np.array(1), np.float64(2.5)), None), ((np.array([0, 1]), 3), TypeError)],
)
def test_bounds_dimod_refuses(bounds, error):
    ci = instance(poly({(0,): 1.0}), var_map={"i": {(): 0}}, integer={"i": {(): bounds}})
    outcomes = []
    for force in (False, True):
        try:
            with force_generic(quadrel) if force else contextlib.nullcontext():
                outcomes.append(builder_form(quadrel.transpile_quadrel_cqm(ci)))
        except Exception as exc:  # the same failure either way
            outcomes.append((type(exc), str(exc)))
    assert outcomes[0] == outcomes[1]
    if error is not None:
        assert outcomes[0][0] is error
    else:
        assert outcomes[0][1][0][("i", ())][:3] == ("INTEGER", 1.0, 2.5)


# --- decoding ------------------------------------------------------------------------------------


def sampleset(labels, rows, energy, feasible, occurrences=None, dtype=np.int64):
    return dimod.SampleSet.from_samples(
        (np.array(rows, dtype=dtype).reshape(len(rows), len(labels)), labels), "INTEGER",
        energy=energy, num_occurrences=occurrences or [1] * len(rows), is_feasible=feasible, sort_labels=False)


def decode(builder, ss):
    """Decoded through the sample matrix's buffer and, element by element, through numpy's
    indexing: the same sample set either way."""
    reads = quadrel._native_reads()
    native = builder.decode_from_cqm_result(ss)
    assert quadrel._native_reads() == reads + 1
    with force_generic(quadrel):
        generic = builder.decode_from_cqm_result(ss)
    assert quadrel._native_reads() == reads + 1
    assert same_result(native, generic)
    return native


def same_result(a, b):
    def form(r):
        sol = {k: [(list(map(list, c)), [(num(v), type(v)) for v in vals], s) for c, vals, s in entries]
               for k, entries in r.record.solution.items()}
        ev = r.evaluation
        return (sol, r.record.num_occurrences, ev.energy, [(num(o), type(o)) for o in ev.objective],
                {k: [num(v) for v in vs] for k, vs in ev.constraint_violations.items()})
    return form(a) == form(b)


def test_record_entries():
    ci = instance(
        poly({(0,): 1.0}),
        var_map={"x": {(0,): 0, (1,): 1, (2,): 2}, "y": {(0, 1): 3, (1, 0): 4}, "s": {(): 5}, "u": {(0,): 6}},
        shapes={"x": (3,), "y": (2, 2), "s": (), "u": (None,), "none": (4,)},
        integer={"y": {(0, 1): (0, 9), (1, 0): (0, 9)}, "s": {(): (0, 9)}},
    )
    builder = quadrel.transpile_quadrel_cqm(ci)
    labels = [("x", (0,)), ("x", (1,)), ("x", (2,)), ("y", (0, 1)), ("y", (1, 0)), ("s", ()), ("u", (0,)), ("other", (1,))]
    ss = sampleset(labels, [[0, 0, 1, 4, 2, 5, 1, 7], [0] * 8], [3.0, 1.0], [True, True], occurrences=[3, 1])
    result = decode(builder, ss)
    sol = result.record.solution
    assert list(sol) == ["x", "y", "s", "u", "none"]
    assert sol["x"][0] == (([2],), [1], (3,))
    assert sol["y"][0] == (([0, 1], [1, 0]), [4, 2], (2, 2))
    assert sol["s"][0] == ((), [5], ())
    assert sol["u"][0] == (([0],), [1], (None,))
    assert sol["none"][0] == (([],), [], (4,))
    assert all(entry[1] == [] for entries in sol.values() for entry in entries[1:])
    assert type(sol["x"][0][1][0]) is np.int64 and type(sol["y"][0][0][0][0]) is int
    assert result.record.num_occurrences == [3, 1]
    assert result.evaluation.energy == [3.0, 1.0]
    assert result.evaluation.constraint_violations == {}


def test_rows_in_record_order():
    # samples() would sort by energy; sample i is row i.
    ci = instance(poly({(0,): 1.0, (1,): 2.0}), var_map=XMAP)
    builder = quadrel.transpile_quadrel_cqm(ci)
    ss = sampleset([x(0), x(1)], [[1, 0], [0, 1], [1, 1]], [9.0, -5.0, 0.0], [True] * 3)
    result = decode(builder, ss)
    assert [entry[1] for entry in result.record.solution["x"]] == [[1], [1], [1, 1]]
    assert [entry[0][0] for entry in result.record.solution["x"]] == [[0], [1], [0, 1]]
    assert result.evaluation.energy == [9.0, -5.0, 0.0]
    assert result.evaluation.objective == [1.0, 2.0, 3.0]


def test_violations_of_infeasible_samples():
    ci = instance(
        poly({}),
        {"c": (EQ, {(0,): poly({(0,): 1.0}, -3.0), (1,): poly({(1,): 1.0})}),
         "d": (LE, {(0,): poly({(0,): 1.0}, -4.0), (1,): poly({(1,): 1.0}, -0.5)})},
        var_map=XMAP,
    )
    builder = quadrel.transpile_quadrel_cqm(ci)
    ss = sampleset([x(0), x(1)], [[1, 0], [1, 1]], [0.0, 0.0], [True, False])
    violations = decode(builder, ss).evaluation.constraint_violations
    # second sample: c instances -2.0 and 1.0, d instances -3.0 and 0.5
    assert violations == {"c": [0.0, 3.0], "d": [0.0, 0.5]}
    assert type(violations["c"][0]) is float


def test_nan_inequality_is_a_nan_violation():
    ci = instance(poly({}), {"d": (LE, {(): poly({(0,): 1.0}, -1.0)})}, var_map=XMAP)
    builder = quadrel.transpile_quadrel_cqm(ci)
    ss = sampleset([x(0)], [[np.nan]], [0.0], [False], dtype=np.float64)
    assert math.isnan(decode(builder, ss).evaluation.constraint_violations["d"][0])


@pytest.mark.parametrize("sense", [ProblemSense.MINIMIZE, ProblemSense.MAXIMIZE])
def test_objective_is_the_models_not_the_energy(sense):
    # weighted penalties and the orientation stay out of the objective values
    ci = instance(poly({(0,): 3.0}, 1.0), penalties={"p": {(): poly({(1,): 1.0})}}, var_map=XMAP, sense=sense)
    builder = quadrel.transpile_quadrel_cqm(ci)
    model = builder.get_model({"p": 10.0})
    rows = [[1, 1], [0, 1], [1, 0]]
    energies = model.objective.energies((np.array(rows), [x(0), x(1)]))
    result = decode(builder, sampleset([x(0), x(1)], rows, list(energies), [True] * 3))
    assert result.evaluation.objective == [4.0, 1.0, 4.0]
    assert result.evaluation.energy == list(energies)


def test_fixed_values_are_recorded():
    # x[2] is fixed, f is fixed throughout (no registry entry), "gone" has no shape: not recorded
    ci = instance(poly({(0,): 1.0}, 7.0), {"c": (LE, {(): poly({(0,): 1.0}, 6.0)})}, var_map={"x": {(0,): 0}},
                  shapes={"x": (3,), "f": (2,)}, fixed={"x": {(2,): 7, (1,): 0}, "f": {(0,): 0.0, (1,): 1.5}, "gone": {(): 1}})
    builder = quadrel.transpile_quadrel_cqm(ci)
    result = decode(builder, sampleset([x(0)], [[1], [0]], [0.0, 0.0], [False, False]))
    assert [e[:2] for e in result.record.solution["x"]] == [(([0, 2],), [1, 7]), (([2],), [7])]
    assert [e[:2] for e in result.record.solution["f"]] == [(([1],), [1.5])] * 2
    # the index samples hold the sample's variables only (fixed values are constants already)
    assert result.evaluation.objective == [8.0, 7.0]
    assert result.evaluation.constraint_violations == {"c": [7.0, 6.0]}


def test_index_samples_go_through_the_registry():
    ci = instance(poly({(0,): 1.0}), var_map=XMAP, shapes={"x": (9,)})
    builder = quadrel.transpile_quadrel_cqm(ci)
    ss = sampleset([x(0), ("x", (8,))], [[1, 0], [1, 1]], [0.0, 0.0], [True, True])
    with pytest.raises(KeyError, match=r"\(8,\)"):
        builder.decode_from_cqm_result(ss)  # x[8] is not registered: its non-zero value has no index
    result = decode(builder, sampleset([x(0), ("x", (8,))], [[1, 0]], [0.0], [True]))
    assert result.evaluation.objective == [1.0]


def test_decode_label_errors():
    builder = quadrel.transpile_quadrel_cqm(instance(poly({}), var_map=XMAP))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        builder.decode_from_cqm_result(sampleset([("x", (0,), 1)], [[1]], [0.0], [True]))
    with pytest.raises(ValueError, match="need more than 1 value to unpack"):
        builder.decode_from_cqm_result(sampleset([("x",)], [[1]], [0.0], [True]))
    with pytest.raises(TypeError):
        builder.decode_from_cqm_result(sampleset([("x", 3)], [[1]], [0.0], [True]))


def test_empty_sampleset():
    ci = instance(poly({}), {"c": (LE, {(): poly({(0,): 1.0})})}, var_map=XMAP, shapes={"x": (4,)})
    builder = quadrel.transpile_quadrel_cqm(ci)
    cqm = builder.get_model()
    empty = dimod.SampleSet.from_samples_cqm(([], list(cqm.variables)), cqm)
    result = builder.decode_from_cqm_result(empty)
    assert result.record.solution == {"x": []} and result.record.num_occurrences == []
    assert result.evaluation.energy == [] and result.evaluation.objective == []
    assert result.evaluation.constraint_violations == {"c": []}
    assert type(result) is cx.SampleSet


# --- solving small instances ---------------------------------------------------------------------

SOLVE_SIZES = {
    "knapsack": dict(num_items=7),
    "bounded_knapsack": dict(num_items=4),
    "tsp": dict(num_cities=3, seed=2),
    "graph_colouring": dict(num_vertices=5, num_colours=2),
    "bin_packing": dict(num_types=2, num_bins=2),
}


@pytest.mark.parametrize("name", list(SOLVE_SIZES))
def test_exact_solver_finds_the_brute_force_optimum(name):
    build, generate = models.EXAMPLES[name]
    problem, data = build(), generate(**SOLVE_SIZES[name])
    ci = compile_model(problem, data)
    builder = quadrel.transpile_quadrel_cqm(ci)
    ss = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    result = decode(builder, ss)

    feasible = [i for i, flag in enumerate(ss.record.is_feasible) if flag]
    objectives = result.evaluation.objective
    best = (max if problem.sense == cx.ProblemSense.MAXIMIZE else min)(objectives[i] for i in feasible)
    optimum, _, count = model_eval.brute_force(problem, data)
    assert best == optimum and len(feasible) == count

    # every decoded sample evaluates as the reference evaluator says
    for i in range(0, len(ss), max(1, len(ss) // 50)):
        assignment = {}
        for label, entries in result.record.solution.items():
            coords, values, _ = entries[i]
            for k, value in enumerate(values):
                assignment.setdefault(label, {})[tuple(int(c[k]) for c in coords)] = value
        reference = model_eval.evaluate_model(problem, data, assignment)
        assert objectives[i] == reference.objective
        for label, violation in result.evaluation.constraint_violations.items():
            expected = 0.0 if ss.record.is_feasible[i] else sum(reference.violations[label].values())
            assert violation[i] == pytest.approx(expected)


def test_exact_solver_tsp_of_four_cities():
    # The feasible samples are the tours: the reference evaluator's best tour is the optimum.
    import itertools

    problem, data = models.tsp(), models.tsp_data(num_cities=4, seed=3)
    builder = quadrel.transpile_quadrel_cqm(compile_model(problem, data))
    ss = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    result = builder.decode_from_cqm_result(ss)
    feasible = [o for o, flag in zip(result.evaluation.objective, ss.record.is_feasible) if flag]
    tours = [
        model_eval.evaluate_model(problem, data, {"x": {(city, step): 1 for step, city in enumerate(order)}}).objective
        for order in itertools.permutations(range(4))
    ]
    assert len(feasible) == len(tours) == 24
    assert min(feasible) == min(tours) and sorted(feasible) == sorted(tours)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.int32, np.int64, np.float32, np.float64, np.bool_])
def test_sample_types(dtype):
    ci = instance(poly({(0,): 1.0, (1, 2): 2.0}, 0.5), {"c": (LE, {(): poly({(0,): 1.0, (3,): 1.0}, -1.0)})},
                  var_map=XMAP, shapes={"x": (4,)})
    builder = quadrel.transpile_quadrel_cqm(ci)
    rows = [[1, 0, 1, 1], [0, 1, 1, 0], [1, 1, 1, 1], [0, 0, 0, 0]]
    ss = sampleset([x(0), x(1), x(2), x(3)], rows, [0.0] * 4, [False, True, False, True], dtype=dtype)
    result = decode(builder, ss)
    values = [entry[1] for entry in result.record.solution["x"]]
    assert [[bool(v) for v in vals] for vals in values] == [[True] * 3, [True] * 2, [True] * 4, []]
    assert all(type(v) is np.dtype(dtype).type for vals in values for v in vals)
    assert result.evaluation.objective == [1.5, 2.5, 3.5, 0.5]
    assert result.evaluation.constraint_violations == {"c": [1.0, 0.0, 1.0, 0.0]}


def test_sample_matrix_read_through_indexing():
    # float16 has no buffer format the native reader takes: numpy's indexing reads it
    ci = instance(poly({(0,): 2.0}), var_map=XMAP, shapes={"x": (4,)})
    builder = quadrel.transpile_quadrel_cqm(ci)
    ss = sampleset([x(0), x(1)], [[1.5, 0.0], [0.0, -2.0]], [0.0, 0.0], [True, True], dtype=np.float16)
    reads = quadrel._native_reads()
    result = builder.decode_from_cqm_result(ss)
    assert quadrel._native_reads() == reads
    assert [e[:2] for e in result.record.solution["x"]] == [(([0],), [1.5]), (([1],), [-2.0])]
    assert type(result.record.solution["x"][0][1][0]) is np.float16
    assert result.evaluation.objective == [3.0, 0.0]
