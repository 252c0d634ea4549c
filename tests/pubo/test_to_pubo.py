"""transpile_to_pubo: bit numbering, encodings, slacks and the binary models of a compiled instance.

The brute-force tests hold the QUBO of small models (binary and integer variables, equalities and
inequalities, custom penalties, both senses) to the independent model evaluator of
tests/support/model_eval.py, over every assignment of the bits.
"""

import itertools
import random
import types

import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.indrel import Indrel, IntegerBound
from calyxa_transpiler.core.pubo import int_encoder, to_pubo
from calyxa_transpiler.core.pubo.kelvrin import decode_from_dict_binary_result
from calyxa_transpiler.core.pubo.to_pubo import transpile_to_pubo
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr import ConstraintKind
from tests.support import model_eval
from tests.support.paths import force_generic

# --- small models ---------------------------------------------------------------------------------


def mixed_model(cap=lambda x, y, z: x[0] + 2 * y - z <= 2):
    """Minimise over three bits and two integers (one below zero), with a product of integers in
    the objective, an equality, an inequality, a >= and a custom penalty."""
    x = cx.BinaryVar("x", shape=(3,))
    y = cx.IntegerVar("y", lower_bound=-1, upper_bound=2)
    z = cx.IntegerVar("z", lower_bound=1, upper_bound=2)
    p = cx.Problem("mixed")
    p += 3 * x[0] - 2 * x[1] + x[0] * x[2] + 2 * y - y * x[1] + y * z + 1
    p += cx.Constraint("one", x[0] + x[1] + x[2] == 1)
    p += cx.Constraint("cap", cap(x, y, z))
    p += cx.Constraint("some", x[1] + y >= 0)
    p += cx.CustomPenaltyTerm("pair", x[1] * x[2])
    return p, {}


def product_model():
    """The mixed model with a product of integers in its inequality: its penalty is of degree 4,
    for a HUBO sampler (the interval of y * z over [-1, 2] x [1, 2] is [-2, 4])."""
    return mixed_model(cap=lambda x, y, z: x[0] + y * z <= 2)


def knapsack_model():
    """Maximise with integer copies y[i] <= u[i] (bounds from the data), a capacity, a link
    y[i] <= 2 x[i] per item, a choice of one x and a custom penalty per item."""
    v, w, u = (cx.Placeholder(name, ndim=1) for name in "vwu")
    W = cx.Placeholder("W")
    y = cx.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=u)
    x = cx.BinaryVar("x", shape=(2,))
    i = cx.Element("i", belong_to=2)
    p = cx.Problem("knap", sense=cx.ProblemSense.MAXIMIZE)
    p += cx.sum(i, v[i] * y[i]) + 2 * x[0] - x[1]
    p += cx.Constraint("cap", cx.sum(i, w[i] * y[i]) + x[0] <= W)
    p += cx.Constraint("link", y[i] <= 2 * x[i], forall=[i])
    p += cx.Constraint("pick", x[0] + x[1] == 1)
    p += cx.CustomPenaltyTerm("late", x[i] * y[i], forall=[i])
    return p, {"v": np.array([3, 2]), "w": np.array([2, 3]), "u": np.array([2, 3]), "W": 6}


MODELS = {"mixed": mixed_model, "knapsack": knapsack_model, "product": product_model}
WEIGHTS = {
    "defaults": (None, None),
    "custom": (
        {"one": 2.5, "cap": 3, "pair": 0.5, "pick": 4, "late": 2, "link": 1.5},
        {"cap": {(): (0.5, 2)}, "link": {(1,): (0, 3)}, "some": {(): (2, 0)}, "late": {(0,): (3, 1)}},
    ),
}


# --- helpers ----------------------------------------------------------------------------------------


def value_of(model, bits):
    """A binary model's value on each row of `bits` (assignments x bit index)."""
    total = np.full(len(bits), float(model.constant))
    for key, c in model.coeff.items():
        total += c * np.prod(bits[:, list(key)], axis=1)
    return total


def energies(road, multipliers=None, details=None):
    """The energy (dictionary plus constant) of every row of bits: from the QUBO where the model
    is quadratic after encoding, else from the HUBO."""
    if road.quadratic:
        table, constant = road.hexmold.get_qubo_dict(multipliers=multipliers, detail_parameters=details)
        assert all(len(k) == 2 and k[0] <= k[1] for k in table)
    else:
        table, constant = road.hexmold.get_hubo_dict(multipliers=multipliers, detail_parameters=details)
    energy = np.full(len(road.bits), float(constant))
    for key, c in table.items():
        energy += c * np.prod(road.bits[:, list(key)], axis=1)
    return energy


class Road:
    """A small model compiled and transpiled, with every assignment of its bits."""

    def __init__(self, name):
        self.problem, self.data = MODELS[name]()
        self.compiled = compile_model(self.problem, self.data)
        self.hexmold = transpile_to_pubo(self.compiled)
        registry = self.compiled.var_map
        self.var_num = registry.var_num
        self.labels = {i: (label, subs) for label, table in registry.var_map.items() for subs, i in table.items()}
        integer_bits = [b for enc in self.hexmold.spoolexr.values()
                        for e in enc.encoder_decoder.values() for b in e.bits]
        self.first_slack = self.var_num + len(integer_bits)
        self.num_bits = max([self.first_slack - 1] + [max(k) for m in self.models() for k in m.coeff]) + 1
        assert self.num_bits <= 16
        self.bits = np.array(list(itertools.product((0, 1), repeat=self.num_bits)))
        self.quadratic = name != "product"

    def models(self):
        h = self.hexmold
        yield h.objective
        for table in (h.linear_penalty, h.penalty, h.custom_penalty):
            for instances in table.values():
                yield from instances.values()

    def assignment(self, row):
        """The model's variables decoded from one row of bits, as the evaluator takes them."""
        sample = dict(enumerate(row.tolist()))
        out = {}
        for i, (label, subs) in self.labels.items():
            out.setdefault(label, {})[subs] = row[i]
        for enc in self.hexmold.spoolexr.values():
            for i, extra in enc.encoded_int.items():
                label, subs = self.labels[i]
                out[label][subs] = enc.encoder_decoder[i].decode(sample, *extra)
        return out

    def slack(self, label, key, row):
        lin = self.hexmold.linear_penalty[label][key]
        return sum(c * row[k[0]] for k, c in lin.coeff.items() if k[0] >= self.first_slack)

    def equal(self, label):
        return self.compiled.problem.constraints[label].condition.kind == ConstraintKind.EQUAL


# --- brute force ----------------------------------------------------------------------------------


@pytest.mark.parametrize("weights", WEIGHTS)
@pytest.mark.parametrize("name", MODELS)
@pytest.mark.filterwarnings("ignore:multipliers for labels the model does not have")  # one table, several models
def test_energy_is_objective_plus_weighted_penalties_on_every_assignment(name, weights):
    road = Road(name)
    multipliers, details = WEIGHTS[weights]
    energy = energies(road, multipliers, details)

    sign = -1 if road.problem.sense == cx.ProblemSense.MAXIMIZE else 1
    multipliers, details = multipliers or {}, details or {}
    cache = {}
    for row, got in zip(road.bits, energy):
        model_bits = tuple(row[: road.first_slack])
        if model_bits not in cache:
            cache[model_bits] = model_eval.evaluate_model(road.problem, road.data, road.assignment(row))
        result = cache[model_bits]
        expected = sign * result.objective
        for label, instances in result.constraints.items():
            default = (0, 1) if road.equal(label) else (1, 1)
            for key, (h, _) in instances.items():
                mu, lam = details.get(label, {}).get(key, default)
                hs = h + road.slack(label, key, row)
                expected += multipliers.get(label, 1) * (lam * hs**2 + mu * hs)
        for label, instances in result.penalties.items():
            for key, p in instances.items():
                expected += multipliers.get(label, 1) * details.get(label, {}).get(key, (1, 1))[0] * p
        assert got == pytest.approx(expected, abs=1e-9), (row, got, expected)


@pytest.mark.parametrize("name", MODELS)
def test_least_penalty_over_the_slack_is_zero_exactly_when_feasible(name):
    road = Road(name)
    h = road.hexmold
    penalty = np.zeros(len(road.bits))
    for label, instances in h.penalty.items():
        for key, squared in instances.items():
            penalty += value_of(squared, road.bits)  # weights (0, 1) or (1, 1)
            if not road.equal(label):
                penalty += value_of(h.linear_penalty[label][key], road.bits)
    assert penalty.min() >= 0
    groups = {}
    for row, p in zip(road.bits, penalty):
        key = tuple(row[: road.first_slack])
        groups[key] = min(groups.get(key, np.inf), p)
    feasible = 0
    for model_bits, least in groups.items():
        row = np.array(model_bits + (0,) * (road.num_bits - road.first_slack))
        result = model_eval.evaluate_model(road.problem, road.data, road.assignment(row))
        assert (least == 0) == result.feasible, (model_bits, least)
        feasible += result.feasible
    assert 0 < feasible < len(groups)


@pytest.mark.parametrize("name", MODELS)
def test_minimum_energy_decodes_to_the_optimum(name):
    road = Road(name)
    energy = energies(road, {label: 50 for label in road.hexmold.penalty})
    best, _, _ = model_eval.brute_force(road.problem, road.data, penalty_weight=1)
    sign = -1 if road.problem.sense == cx.ProblemSense.MAXIMIZE else 1
    assert energy.min() == pytest.approx(sign * best)
    winners = road.bits[np.flatnonzero(energy == energy.min())]
    samples = [{b: np.int8(v) for b, v in enumerate(row)} for row in winners]  # as a sampler reads
    decoded = decode_from_dict_binary_result(samples, road.hexmold.spoolexr, road.compiled)
    for k, row in enumerate(winners):
        assignment = {label: {subs: value for *subs_, value in zip(*entries[k][0], entries[k][1])
                              for subs in [tuple(subs_)]}
                      for label, entries in decoded.record.solution.items()}
        expected = road.assignment(row)  # the integers as their encodings give them
        assert assignment == {label: {s: v for s, v in values.items() if v} for label, values in expected.items()}
        result = model_eval.evaluate_model(road.problem, road.data, assignment)
        assert result.feasible
        penalties = sum(v for per_label in result.penalties.values() for v in per_label.values())
        assert result.objective + sign * penalties == best
        assert decoded.evaluation.objective[k] == result.objective


# --- what the builder holds ---------------------------------------------------------------------


def test_bits_encodings_slacks_and_norms():
    road = Road("knapsack")
    h, registry = road.hexmold, road.compiled.var_map
    # The objective registers y[0], y[1], x[0], x[1] in this order.
    assert registry.var_map == {"y": {(0,): 0, (1,): 1}, "x": {(0,): 2, (1,): 3}}
    (label, encoder), = h.spoolexr.items()
    assert label == "y" and type(encoder) is to_pubo.IntegerEncoder is int_encoder.IntegerEncoder
    assert encoder.label == "y"
    assert encoder.encoded_int == {0: ({(4,): 1, (5,): 1}, 0), 1: ({(6,): 1, (7,): 2}, 0)}
    assert [(e.name, e.bits) for e in encoder.encoder_decoder.values()] == [("y[0]", (4, 5)), ("y[1]", (6, 7))]
    # Maximised: every objective term negated, floats after the key reduction.
    assert h.objective == int_encoder.BinaryModel({(4,): -3.0, (5,): -3.0, (6,): -2.0, (7,): -4.0,
                                                   (2,): -2.0, (3,): 1.0}, 0)
    # cap: 2 y0 + 3 y1 + x0 - 6 <= 0 has L = -6: a slack in [0, 6] on bits 8, 9, 10 (1, 2, 3).
    assert h.linear_penalty["cap"][()] == int_encoder.BinaryModel(
        {(4,): 2.0, (5,): 2.0, (6,): 3.0, (7,): 6.0, (2,): 1.0, (8,): 1.0, (9,): 2.0, (10,): 3.0}, -6)
    # link[i]: y[i] - 2 x[i] <= 0 has L = -2: slack bits 11, 12, then 13, 14.
    assert [sorted(k[0] for k in m.coeff if k[0] >= 8) for m in h.linear_penalty["link"].values()] == [
        [11, 12], [13, 14]]
    assert h.linear_penalty["pick"][()] == int_encoder.BinaryModel({(2,): 1.0, (3,): 1.0}, -1)
    square = h.penalty["pick"][()]
    assert square == int_encoder.BinaryModel({(2, 3): 2.0, (2,): -1.0, (3,): -1.0}, 1.0)
    assert list(h.custom_penalty["late"]) == [(0,), (1,)]
    assert h.obj_norm == 1.0
    assert h.const_norm == {"cap": {(): 1.0}, "link": {(0,): 1.0, (1,): 1.0}, "pick": {(): 1.0}}
    assert h.pena_norm == {"late": {(0,): 1.0, (1,): 1.0}}
    assert list(h.constraint_expr) == ["cap", "link", "pick"]
    assert all(h.constraint_expr[k] is road.compiled.problem.constraints[k] for k in h.constraint_expr)
    for model in road.models():
        assert all(k and list(k) == sorted(set(k)) for k in model.coeff)  # no () key, keys reduced


def test_an_inequality_that_cannot_be_exceeded_below_zero_takes_no_slack():
    x = cx.BinaryVar("x", shape=(2,))
    p = cx.Problem("p")
    p += x[0] - x[1]
    p += cx.Constraint("none", x[0] + x[1] <= 0)
    h = transpile_to_pubo(compile_model(p, {}))
    assert h.linear_penalty["none"][()] == int_encoder.BinaryModel({(0,): 1.0, (1,): 1.0}, 0)
    assert h.spoolexr == {}


def binary_problem(constraint):
    x = cx.BinaryVar("x", shape=(2,))
    i = cx.Element("i", belong_to=2)
    p = cx.Problem("p")
    p += x[0] + x[1]
    p += constraint(x, i)
    return p


@pytest.mark.parametrize("constraint, message", [
    (lambda x, i: cx.Constraint("half", 0.5 * x[0] <= 1),
     r"constraint half: an inequality needs whole-number coefficients .* coefficient of \(0,\) is 0\.5"),
    (lambda x, i: cx.Constraint("cap", x[0] + x[1] <= 1.5),
     r"constraint cap: an inequality needs a whole-number constant .* its constant is -1\.5"),
    (lambda x, i: cx.Constraint("each", 2.5 * x[i] <= 1, forall=[i]), r"constraint each\[0\]:"),
])
def test_an_inequality_with_fractions_is_refused_naming_it(constraint, message):
    with pytest.raises(ValueError, match=message):
        transpile_to_pubo(compile_model(binary_problem(constraint), {}))


def test_an_equality_may_hold_fractions_and_whole_floats_count_in_an_inequality():
    p = binary_problem(lambda x, i: cx.Constraint("eq", 0.5 * x[0] == 0.25))
    assert transpile_to_pubo(compile_model(p, {})).penalty["eq"][()].constant == 0.0625
    p = binary_problem(lambda x, i: cx.Constraint("le", 2.0 * x[0] <= 1.0))
    assert transpile_to_pubo(compile_model(p, {})).linear_penalty["le"][()].coeff == {(0,): 2.0, (2,): 1.0}


def integer_problem(lower, upper):
    n = cx.IntegerVar("n", shape=(2, 2), lower_bound=lower, upper_bound=upper)
    p = cx.Problem("p")
    p += n[0, 1] + n[1, 0]
    return p


@pytest.mark.parametrize("bound, message", [
    ((0, 1.5), r"the bounds of integer variable n\[1, 0\] must be finite whole numbers, got lower=0, upper=1\.5"),
    ((3, 2), r"integer variable n\[1, 0\] has its lower bound 3 above its upper bound 2"),
])
def test_integer_bounds_are_checked_naming_the_variable(bound, message):
    # Compilation refuses such bounds itself; a registry extended by the caller (halvex) may still
    # hold them, so the encoder checks every bound it encodes.
    from calyxa_transpiler.core.indrel import IntegerBound

    compiled = compile_model(integer_problem(0, 2), {})
    compiled.var_map.integer_bound["n"][(1, 0)] = IntegerBound(*bound)
    with pytest.raises(ValueError, match=message):
        transpile_to_pubo(compiled)


def test_a_continuous_variable_is_refused():
    c = cx.ContinuousVar("c", shape=(3,), lower_bound=0, upper_bound=1)
    p = cx.Problem("p")
    p += c[2]
    with pytest.raises(ValueError, match=r"continuous variable c\[2\] cannot be encoded in binary variables"):
        transpile_to_pubo(compile_model(p, {}))


# --- the native path against the generic one ------------------------------------------------------

BINARY, INTEGER = "binary", "integer"
KINDS = [BINARY, BINARY, BINARY, (-2, 3), (0, 0), (2, 9), BINARY]
VALUES = [1, -2, 3, 0, 0.5, -0.0, 7.25, 2**62, -(2**40), 1e150, float('nan')]
WHOLE = [1, -2, 3, 0, 2**61, -5, 4.0]


def registry():
    var_map, bounds = {}, {}
    for i, kind in enumerate(KINDS):
        label = f"v{i}"
        var_map[label] = {(): i}
        if kind != BINARY:
            bounds[label] = {(): IntegerBound(np.array(kind[0]), np.int64(kind[1]))}
    return Indrel(var_map, len(KINDS), bounds, {})


def random_poly(rng, values, size):
    coeff = {}
    for _ in range(size):
        key = tuple(rng.randrange(len(KINDS)) for _ in range(rng.choice([0, 1, 1, 2, 2, 2, 3])))
        coeff[key] = rng.choice(values)
    return SubstitutedExpression(coeff=coeff, constant=rng.choice(values[:7]), order=3)


def random_instance(rng, sense):
    kinds = {"eq": ConstraintKind.EQUAL, "le": ConstraintKind.LESSTHANEQUAL}
    constraint = {
        "eq": {(k,): random_poly(rng, VALUES, 6) for k in range(3)},
        "le": {(k,): random_poly(rng, WHOLE, 5) for k in range(3)},
    }
    problem = types.SimpleNamespace(constraints={
        label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=kind)) for label, kind in kinds.items()})
    return CompiledInstance(
        sense=sense, objective=random_poly(rng, VALUES, 12), constraint=constraint,
        penalty={"p": {(): random_poly(rng, VALUES, 8)}}, var_map=registry(), data=None, problem=problem,
        deci_var_shape={})


def observed(h):
    def model(m):
        return [(k, repr(v), type(v)) for k, v in m.coeff.items()], repr(m.constant), type(m.constant)

    def tables(t):
        return {label: {key: model(m) for key, m in instances.items()} for label, instances in t.items()}

    return (model(h.objective), tables(h.linear_penalty), tables(h.penalty), tables(h.custom_penalty),
            h.spoolexr, h.const_norm, h.pena_norm, h.obj_norm, list(h.constraint_expr))


def generic(compiled):
    with force_generic(to_pubo):
        return transpile_to_pubo(compiled)


@pytest.mark.parametrize("seed", range(40))
def test_native_models_equal_the_generic_ones(seed):
    from calyxa_transpiler.core.compile.tessaly import ProblemSense

    rng = random.Random(seed)
    compiled = random_instance(rng, rng.choice([ProblemSense.MINIMIZE, ProblemSense.MAXIMIZE]))
    runs = to_pubo._fast_path_runs
    native = observed(transpile_to_pubo(compiled))
    assert to_pubo._fast_path_runs > runs  # the native path ran (for every exact int/float model)
    runs = to_pubo._fast_path_runs
    assert observed(generic(compiled)) == native
    assert to_pubo._fast_path_runs == runs


def rehashed(table):
    """`table` rebuilt under new key tuples: equal to it only if it holds each key under its hash."""
    return {tuple(list(key)): value for key, value in table.items()}


@pytest.mark.parametrize("name", sorted(MODELS))
def test_every_dict_finds_its_keys_by_their_hash(name):
    road = Road(name)
    tables = [model.coeff for model in road.models()] + [road.hexmold.get_hubo_dict()[0]]
    if road.quadratic:
        tables.append(road.hexmold.get_qubo_dict()[0])
    for table in tables:
        assert rehashed(table) == table


# Equality constraints over bits only, each key one index (a one-hot row): keys out of index
# order (their cross terms take new reversed keys), ints that overflow when doubled, -0.0, NaN.
ONE_INDEX = [
    ({(6,): 1, (0,): 1, (2,): 1, (1,): 1}, -1),
    ({(2,): -1.5, (0,): 2**62, (6,): -0.0, (1,): 3}, 0.5),
    ({(1,): float("nan"), (6,): -(2**40), (0,): 7}, 2**61),
    ({(2,): 4}, 0),
]


@pytest.mark.parametrize("coeff, constant", ONE_INDEX)
def test_one_index_squares_equal_the_generic_ones(coeff, constant):
    from calyxa_transpiler.core.compile.tessaly import ProblemSense

    compiled = random_instance(random.Random(0), ProblemSense.MINIMIZE)
    compiled.constraint["eq"] = {(0,): SubstitutedExpression(coeff=coeff, constant=constant, order=1)}
    runs = to_pubo._fast_path_runs
    native = observed(transpile_to_pubo(compiled))
    assert to_pubo._fast_path_runs > runs
    assert native == observed(generic(compiled))


def test_models_with_other_numbers_take_the_generic_steps():
    from calyxa_transpiler.core.compile.tessaly import ProblemSense

    compiled = random_instance(random.Random(1), ProblemSense.MINIMIZE)
    compiled.objective.coeff[(0, 1)] = np.float64(2.5)  # a numpy scalar: not a native number
    compiled.penalty["p"][()].coeff[(2,)] = 2**80
    runs = to_pubo._fast_path_runs
    native = observed(transpile_to_pubo(compiled))
    assert to_pubo._fast_path_runs - runs == 12  # of 14: the objective and the penalty are generic
    assert native == observed(generic(compiled))
    assert {k: t for k, _, t in native[0][0]}[0, 1] is np.float64


def test_a_patched_name_takes_the_generic_path(monkeypatch):
    compiled = compile_model(*MODELS["knapsack"]())
    expected = observed(transpile_to_pubo(compiled))
    calls = []
    original = to_pubo.square_coeff

    def recording(coeff, constant):
        calls.append(len(coeff))
        return original(coeff, constant)

    monkeypatch.setattr(to_pubo, "square_coeff", recording)
    runs = to_pubo._fast_path_runs
    assert observed(transpile_to_pubo(compiled)) == expected
    assert to_pubo._fast_path_runs == runs and len(calls) == 4  # cap, link[0], link[1], pick
