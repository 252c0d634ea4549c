"""The reference evaluator against the compiler's polynomials, a hand-computed model and brute force."""

import random

import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from examples import models
from tests.support.model_eval import VarInfo, brute_force, evaluate_model, poly_value, variables


def mixed_model() -> cx.Problem:
    """One of each construct the examples leave out: >=, a forall condition,
    an element over an array's rows, a sum condition, %, cx.abs, cx.max, a
    range element, array bounds and a penalty term."""
    d = cx.Placeholder("d", ndim=1)
    pairs = cx.Placeholder("pairs", ndim=2)
    N = d.shape[0]
    x = cx.IntegerVar("x", shape=(N,), lower_bound=0, upper_bound=d)
    i = cx.Element("i", belong_to=N)
    j = cx.Element("j", belong_to=cx.Range(1, N))
    p = cx.Element("p", belong_to=pairs)

    problem = cx.Problem("mixed", sense=cx.ProblemSense.MAXIMIZE)
    problem += cx.sum(i, d[i] * x[i], condition=i % 2 == 0) + cx.max(d[0], d[1])
    problem += cx.Constraint("ge", x[p[0]] + x[p[1]] >= cx.abs(d[p[0]] - d[p[1]]), forall=[p])
    problem += cx.Constraint("le", x[j] <= x[(j + 1) % N] + 1, forall=[(j, j != 2)])
    problem += cx.CustomPenaltyTerm("pen", x[i] ** 2, forall=[(i, i >= 1)])
    return problem


MIXED_DATA = {"d": np.array([3, 1, 4]), "pairs": np.array([[0, 2], [1, 2]])}

CASES = {
    "knapsack": (models.knapsack, models.knapsack_data()),
    "bounded_knapsack": (models.bounded_knapsack, models.bounded_knapsack_data(seed=1)),
    "tsp": (models.tsp, models.tsp_data(num_cities=4)),
    "graph_colouring": (models.graph_colouring, models.graph_colouring_data(num_vertices=5)),
    "bin_packing": (models.bin_packing, models.bin_packing_data(as_list=True)),
    "mixed": (mixed_model, MIXED_DATA),
}


@pytest.mark.parametrize("name", CASES)
def test_agrees_with_compiled_polynomials(name):
    build, data = CASES[name]
    problem = build()
    compiled = compile_model(problem, data)
    infos = variables(problem, data)
    by_key = {(v.label, v.subscripts): v for v in infos}

    # Every registered variable is listed, with the registry's kind and bounds.
    registry = compiled.var_map
    for label, entries in registry.var_map.items():
        for subscripts in entries:
            info = by_key[label, subscripts]
            bound = registry.integer_bound.get(label, {}).get(subscripts)
            assert info.kind == ("integer" if bound is not None else "binary")
            if bound is not None:
                assert (info.lower, info.upper) == (bound.lower.item(), bound.upper.item())

    rng = random.Random(name)
    for _ in range(4):
        assignment = {}
        for v in infos:
            assignment.setdefault(v.label, {})[v.subscripts] = rng.randint(v.lower, v.upper)
        values = {index: assignment[label][subscripts]
                  for label, entries in registry.var_map.items()
                  for subscripts, index in entries.items()}
        result = evaluate_model(problem, data, assignment)

        assert result.objective == poly_value(compiled.objective, values)
        for label, instances in compiled.constraint.items():
            assert result.constraints[label].keys() == instances.keys()
            for key, poly in instances.items():
                assert result.constraints[label][key][0] == poly_value(poly, values)
        assert result.penalties.keys() == compiled.penalty.keys()
        for label, instances in compiled.penalty.items():
            assert result.penalties[label] == {k: poly_value(p, values) for k, p in instances.items()}


def test_mixed_model_by_hand():
    problem = mixed_model()
    assert variables(problem, MIXED_DATA) == [
        VarInfo("x", (0,), "integer", 0, 3),
        VarInfo("x", (1,), "integer", 0, 1),
        VarInfo("x", (2,), "integer", 0, 4),
    ]
    result = evaluate_model(problem, MIXED_DATA, {"x": {(0,): 2, (1,): 1, (2,): 3}})
    assert result.objective == 3 * 2 + 4 * 3 + 3
    assert result.constraints == {
        "ge": {(0,): (1 - 5, "LESSTHANEQUAL"), (1,): (3 - 4, "LESSTHANEQUAL")},
        "le": {(1,): (1 - 4, "LESSTHANEQUAL")},
    }
    assert result.penalties == {"pen": {(1,): 1, (2,): 9}}
    assert result.feasible

    # x[2] missing counts as 0: both "ge" instances are now violated, "le" still holds.
    result = evaluate_model(problem, MIXED_DATA, {"x": {(0,): 0, (1,): 1}})
    assert result.violations == {"ge": {(0,): 1, (1,): 2}, "le": {(1,): 0}}
    assert not result.feasible


def test_equality_violation_is_absolute():
    problem = models.tsp()
    result = evaluate_model(problem, models.tsp_data(num_cities=3), {"x": {(0, 0): 1, (1, 0): 1}})
    assert result.constraints["one_city_per_step"] == {
        (0,): (1, "EQUAL"), (1,): (-1, "EQUAL"), (2,): (-1, "EQUAL")
    }
    assert result.violations["one_city_per_step"] == {(0,): 1, (1,): 1, (2,): 1}


# v = (10, 7, 6, 4), w = (5, 4, 3, 1), W = 8: items 1, 2, 3 weigh 8 and are worth 17;
# 11 of the 16 subsets fit, and 7 of the 8 without item 1 (best: items 0 and 2, worth 16).
KNAPSACK = {"v": np.array([10, 7, 6, 4]), "w": np.array([5, 4, 3, 1]), "W": 8}


@pytest.mark.parametrize("fixed, best, chosen, count", [
    (None, 17, (0, 1, 1, 1), 11),
    ({"x": {(1,): 0}}, 16, (1, 0, 1, 0), 7),
])
def test_brute_force_knapsack(fixed, best, chosen, count):
    value, assignment, feasible_count = brute_force(models.knapsack(), KNAPSACK, fixed=fixed)
    assert (value, feasible_count) == (best, count)
    assert tuple(assignment["x"][(k,)] for k in range(4)) == chosen


@pytest.mark.parametrize("capacity, bins", [(3, 2), (5, 1)])
def test_brute_force_minimises_with_integers(capacity, bins):
    data = {"w": [3, 2], "c": [1, 1], "C": capacity, "B": 2, "U": 1}
    value, assignment, _ = brute_force(models.bin_packing(), data)
    assert value == bins
    assert evaluate_model(models.bin_packing(), data, assignment).feasible


def test_brute_force_penalty_weight():
    # Every colouring of a path a-b-c with two colours is feasible; only the
    # alternating ones avoid the conflict penalty.
    data = {"V": 3, "K": 2, "edges": np.array([[0, 1], [1, 2]])}
    assert brute_force(models.graph_colouring(), data)[2] == 8
    value, assignment, _ = brute_force(models.graph_colouring(), data, penalty_weight=1)
    assert value == 0
    colour = {v: k for (v, k), bit in assignment["x"].items() if bit}
    assert colour[0] != colour[1] != colour[2]


def test_brute_force_refuses():
    y = cx.ContinuousVar("y", lower_bound=0, upper_bound=1)
    problem = cx.Problem("cont")
    problem += y
    with pytest.raises(ValueError, match="continuous"):
        brute_force(problem, {})
    with pytest.raises(ValueError, match="exceed the limit"):
        brute_force(models.knapsack(), models.knapsack_data(num_items=21))
