"""The example models build, print readably and match their data generators."""

import numpy as np
import pytest

import calyxa as cx
from examples.models import EXAMPLES

EXPECTED_TEXT = {
    "knapsack": """\
Problem 'knapsack' (maximize)
  objective: sum_{i}(v[i] * x[i])
  constraints:
    capacity: sum_{i}(w[i] * x[i]) <= W""",
    "bounded_knapsack": """\
Problem 'bounded_knapsack' (maximize)
  objective: sum_{i}(v[i] * y[i])
  constraints:
    capacity: sum_{i}(w[i] * y[i]) <= W""",
    "tsp": """\
Problem 'tsp' (minimize)
  objective: sum_{i}(sum_{j | i != j}(d[i, j] * sum_{t}(x[i, t] * x[j, (t + 1) % d.shape[0]])))
  constraints:
    one_city_per_step: sum_{i}(x[i, t]) == 1  forall t
    one_step_per_city: sum_{t}(x[i, t]) == 1  forall i""",
    "graph_colouring": """\
Problem 'graph_colouring' (minimize)
  objective: 0
  constraints:
    one_colour: sum_{k}(x[v, k]) == 1  forall v
  custom penalty terms:
    conflict: sum_{k}(x[e[0], k] * x[e[1], k])  forall e""",
    "bin_packing": """\
Problem 'bin_packing' (minimize)
  objective: sum_{b}(y[b])
  constraints:
    all_packed: sum_{b}(n[t, b]) == c[t]  forall t
    capacity: sum_{t}(w[t] * n[t, b]) <= C * y[b]  forall b""",
    "quadratic_form": """\
Problem 'quadratic_form' (minimize)
  objective: sum_{i}(sum_{j}(Q[i, j] * x[i] * x[j]))""",
    "max_cut": """\
Problem 'max_cut' (maximize)
  objective: sum_{e}(x[e[0]] + x[e[1]] - 2 * x[e[0]] * x[e[1]])""",
}

CHILDREN = ("terms", "operand", "base", "exponent", "left", "right", "index", "condition",
            "variable", "subscripts", "array", "belong_to", "start", "end",
            "lower_bound", "upper_bound")


def walk(node):
    """Every node reachable from `node`, including elements' sets and variables' shapes."""
    if isinstance(node, tuple):
        for item in node:
            yield from walk(item)
        return
    if node is None or isinstance(node, (int, float)):
        return
    yield node
    for name in CHILDREN:
        yield from walk(getattr(node, name, None))
    if isinstance(node, (cx.BinaryVar, cx.IntegerVar, cx.ContinuousVar)):
        yield from walk(node.shape)  # a placeholder's shape is derived, not a child


def model_nodes(problem):
    yield from walk(problem.objective)
    for term in [*problem.constraints.values(), *problem.custom_penalty_terms.values()]:
        yield from walk(term.expression)
        for element, condition in term.forall:
            yield from walk((element, condition))


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_builds_and_prints_readably(name):
    build, _ = EXAMPLES[name]
    problem = build()
    assert isinstance(problem, cx.Problem)
    assert str(problem) == EXPECTED_TEXT[name]
    assert str(build()) == str(problem)  # text forms are deterministic


@pytest.mark.parametrize("name", EXAMPLES)
def test_generator_supplies_every_placeholder_with_its_dimensions(name):
    build, generate = EXAMPLES[name]
    placeholders = {p.name: p.ndim for p in model_nodes(build()) if isinstance(p, cx.Placeholder)}
    data = generate()
    assert set(data) == set(placeholders)
    assert {key: np.ndim(value) for key, value in data.items()} == placeholders


@pytest.mark.parametrize("name", EXAMPLES)
def test_generator_is_seeded_and_gives_arrays_or_lists(name):
    _, generate = EXAMPLES[name]
    arrays, lists = generate(seed=3), generate(seed=3, as_list=True)
    assert arrays.keys() == lists.keys()
    for key, value in arrays.items():
        if np.ndim(value):
            assert isinstance(value, np.ndarray) and isinstance(lists[key], list)
            np.testing.assert_array_equal(np.array(lists[key]), value)
            np.testing.assert_array_equal(generate(seed=3)[key], value)
        else:
            assert type(value) is int and lists[key] == value
    assert any(
        not np.array_equal(value, generate(seed=4)[key]) for key, value in arrays.items()
    ), "a different seed should give a different instance"


def test_examples_use_the_features_they_stand_for():
    bounded = EXAMPLES["bounded_knapsack"][0]()
    (y,) = {n for n in model_nodes(bounded) if isinstance(n, cx.IntegerVar)}
    assert isinstance(y.upper_bound, cx.Placeholder) and y.upper_bound.ndim == 1

    tsp = EXAMPLES["tsp"][0]()
    assert [(e.name, c) for e, c in tsp.constraints["one_city_per_step"].forall] == [("t", None)]
    assert any(isinstance(n, cx.ModOp) for n in walk(tsp.objective))

    colouring = EXAMPLES["graph_colouring"][0]()
    ((edge, condition),) = colouring.custom_penalty_terms["conflict"].forall
    assert isinstance(edge.belong_to, cx.Placeholder) and edge.belong_to.ndim == 2
    assert edge.ndim == 1 and condition is None

    packing = EXAMPLES["bin_packing"][0]()
    assert any(isinstance(n, cx.IntegerVar) for n in model_nodes(packing))
