"""The example models compile to what they mean.

Every compiled polynomial (objective, each constraint instance, each penalty instance) is
evaluated at random 0/1 and integer points and compared with the model written out directly in
Python from the instance data; the registry's index order is checked against the order in which
the objective, the constraints and the penalties first meet each variable.
"""

import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.tessaly import ProblemSense
from examples import models
from tests.support.model_eval import poly_value as value


# --- the models written out directly -------------------------------------------------------------
# Each takes the instance data (numpy arrays) and X(label, *subscripts), the value of a variable,
# and returns (objective, {constraint label: {forall key: left - right}}, {penalty label: ...}).


def knapsack_meaning(data, X, var="x"):
    v, w, W = data["v"], data["w"], data["W"]
    n = len(v)
    objective = sum(v[i] * X(var, i) for i in range(n))
    capacity = sum(w[i] * X(var, i) for i in range(n)) - W
    return objective, {"capacity": {(): capacity}}, {}


def tsp_meaning(data, X):
    d = data["d"]
    N = len(d)
    objective = sum(
        d[i][j] * sum(X("x", i, t) * X("x", j, (t + 1) % N) for t in range(N))
        for i in range(N) for j in range(N) if i != j
    )
    per_step = {(t,): sum(X("x", i, t) for i in range(N)) - 1 for t in range(N)}
    per_city = {(i,): sum(X("x", i, t) for t in range(N)) - 1 for i in range(N)}
    return objective, {"one_city_per_step": per_step, "one_step_per_city": per_city}, {}


def graph_colouring_meaning(data, X):
    V, K, edges = data["V"], data["K"], data["edges"]
    one_colour = {(v,): sum(X("x", v, k) for k in range(K)) - 1 for v in range(V)}
    conflict = {(e,): sum(X("x", a, k) * X("x", b, k) for k in range(K)) for e, (a, b) in enumerate(edges)}
    return 0, {"one_colour": one_colour}, {"conflict": conflict}


def bin_packing_meaning(data, X):
    w, c, C, B = data["w"], data["c"], data["C"], data["B"]
    T = len(w)
    objective = sum(X("y", b) for b in range(B))
    all_packed = {(t,): sum(X("n", t, b) for b in range(B)) - c[t] for t in range(T)}
    capacity = {(b,): sum(w[t] * X("n", t, b) for t in range(T)) - C * X("y", b) for b in range(B)}
    return objective, {"all_packed": all_packed, "capacity": capacity}, {}


def quadratic_form_meaning(data, X):
    Q = data["Q"]
    n = len(Q)
    return sum(Q[i][j] * X("x", i) * X("x", j) for i in range(n) for j in range(n)), {}, {}


def max_cut_meaning(data, X):
    return sum(X("x", a) + X("x", b) - 2 * X("x", a) * X("x", b) for a, b in data["edges"]), {}, {}


# Per model: its meaning, generator arguments of a few sizes, and the variables in the order
# the compilation first meets them (objective, then constraints, then penalties).
def tsp_order(data):
    N = len(data["d"])
    order = []
    for i in range(N):
        for j in range(N):
            if i != j:
                for t in range(N):
                    order += [("x", (i, t)), ("x", (j, (t + 1) % N))]
    return order


CASES = {
    "knapsack": (knapsack_meaning, [dict(num_items=1), dict(num_items=7, seed=3)],
                 lambda data: [("x", (i,)) for i in range(len(data["v"]))]),
    "bounded_knapsack": (lambda data, X: knapsack_meaning(data, X, "y"), [dict(num_items=6, seed=1)],
                         lambda data: [("y", (i,)) for i in range(len(data["v"]))]),
    "tsp": (tsp_meaning, [dict(num_cities=2), dict(num_cities=5, seed=2)], tsp_order),
    "graph_colouring": (graph_colouring_meaning, [dict(num_vertices=5, num_colours=3, seed=4)],
                        lambda data: [("x", (v, k)) for v in range(data["V"]) for k in range(data["K"])]),
    "bin_packing": (bin_packing_meaning, [dict(num_types=3, num_bins=2), dict(num_types=4, num_bins=3, seed=5)],
                    lambda data: [("y", (b,)) for b in range(data["B"])]
                    + [("n", (t, b)) for t in range(len(data["w"])) for b in range(data["B"])]),
    "quadratic_form": (quadratic_form_meaning, [dict(num_vars=1), dict(num_vars=7, seed=2)],
                       lambda data: [("x", (i,)) for i in range(len(data["Q"]))]),
    "max_cut": (max_cut_meaning, [dict(num_nodes=2, num_edges=1), dict(num_nodes=7, num_edges=12, seed=2)],
                lambda data: [("x", (int(v),)) for v in data["edges"].ravel()]),
}


def cases():
    for name, (_, sizes, _) in CASES.items():
        for size in sizes:
            for as_list in (False, True):
                yield pytest.param(name, size, as_list, id=f"{name}-{'-'.join(map(str, size.values()))}-{'list' if as_list else 'numpy'}")


@pytest.mark.parametrize("name, size, as_list", list(cases()))
def test_example_compiles_to_its_meaning(name, size, as_list):
    build, generate = models.EXAMPLES[name]
    meaning, _, expected_order = CASES[name]
    data = generate(**size)
    compiled = compile_model(build(), generate(**size, as_list=as_list))

    registry = compiled.var_map
    order = [(label, subs) for label, table in registry.var_map.items() for subs in table]
    order.sort(key=lambda pair: registry.var_map[pair[0]][pair[1]])
    assert order == list(dict.fromkeys(expected_order(data)))
    assert [registry.var_map[l][s] for l, s in order] == list(range(len(order))) and registry.var_num == len(order)

    rng = np.random.default_rng(7)
    for draw in range(6):
        low, high = (0, 2) if draw % 2 == 0 else (-4, 6)
        point = {index: int(rng.integers(low, high)) for _, table in registry.var_map.items() for index in table.values()}

        def X(label, *subs):
            return point[registry.var_map[label][subs]]

        objective, constraints, penalties = meaning(data, X)
        assert value(compiled.objective, point) == objective
        for got, want in ((compiled.constraint, constraints), (compiled.penalty, penalties)):
            assert list(got) == list(want)
            for label in want:
                assert list(got[label]) == list(want[label])
                assert {key: value(poly, point) for key, poly in got[label].items()} == want[label]


@pytest.mark.parametrize("name", list(models.EXAMPLES))
def test_compiled_instance_fields(name):
    build, generate = models.EXAMPLES[name]
    problem = build()
    compiled = compile_model(problem, generate())
    expected_sense = ProblemSense.MAXIMIZE if problem.sense == cx.ProblemSense.MAXIMIZE else ProblemSense.MINIMIZE
    assert compiled.sense is expected_sense and compiled.problem.sense is expected_sense
    assert list(compiled.problem.constraints) == list(problem.constraints)
    assert compiled.data.fixed_variables == {}
    data = generate()
    shapes = {
        "knapsack": {"x": (len(data.get("v", [])),)},
        "bounded_knapsack": {"y": (len(data.get("v", [])),)},
        "tsp": {"x": (len(data.get("d", [])),) * 2},
        "graph_colouring": {"x": (data.get("V"), data.get("K"))},
        "bin_packing": {"y": (data.get("B"),), "n": (len(data.get("w", [])), data.get("B"))},
        "quadratic_form": {"x": (len(data.get("Q", [])),)},
        "max_cut": {"x": (data.get("N"),)},
    }[name]
    assert compiled.deci_var_shape == shapes
    assert all(type(n) is int for shape in compiled.deci_var_shape.values() for n in shape)


def test_index_order_objective_then_constraints_then_penalties():
    a = cx.BinaryVar("a", shape=(2,))
    b = cx.BinaryVar("b", shape=(2,))
    c = cx.IntegerVar("c", shape=(2,), lower_bound=0, upper_bound=3)
    i = cx.Element("i", belong_to=2)
    problem = cx.Problem("order")
    # The penalty is added first and the constraint mentions a; the order is still
    # objective, constraints, penalties, each variable at its first meeting.
    problem += cx.CustomPenaltyTerm("p", c[i] + b[i] + a[i], forall=[i])
    problem += cx.Constraint("k", b[1 - i] + a[i] <= 1, forall=[i])
    problem += a[1]
    compiled = compile_model(problem, {})
    assert compiled.var_map.var_map == {"a": {(1,): 0, (0,): 2}, "b": {(1,): 1, (0,): 3}, "c": {(0,): 4, (1,): 5}}
    assert list(compiled.var_map.integer_bound["c"]) == [(0,), (1,)]
    assert compiled.objective.coeff == {(0,): 1.0}
    assert list(compiled.constraint["k"]) == [(0,), (1,)] and list(compiled.penalty["p"]) == [(0,), (1,)]


def test_fixed_variables_become_constants_and_take_no_index():
    build, generate = models.EXAMPLES["knapsack"]
    data = generate(num_items=4)
    fixed = {"x": {(1,): 1, (3,): 0}}
    compiled = compile_model(build(), data, fixed)
    assert compiled.var_map.var_map == {"x": {(0,): 0, (2,): 1}}
    assert compiled.data.fixed_variables == fixed
    v, w = data["v"], data["w"]
    assert compiled.objective.constant == v[1]
    assert compiled.constraint["capacity"][()].constant == w[1] - data["W"]


def test_a_bounded_knapsack_costs_the_same_per_item_with_its_bounds_as_a_list():
    """Each integer variable's upper bound is its entry of the list `u`: numpy infers one dtype
    over the whole list, which a compilation works out once, not once per variable (that made a
    knapsack of n items cost n^2). With 5,000 items a conversion per variable would take about a
    hundred times as long as the same compilation from arrays."""
    import time

    problem = models.bounded_knapsack()
    arrays = models.bounded_knapsack_data(num_items=5_000, seed=3)
    lists = models.bounded_knapsack_data(num_items=5_000, seed=3, as_list=True)
    compile_model(problem, models.bounded_knapsack_data(num_items=5, seed=1))

    def best(data):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            compiled = compile_model(problem, data)
            times.append(time.perf_counter() - start)
        return min(times), compiled

    t_arrays, from_arrays = best(arrays)
    t_lists, from_lists = best(lists)
    assert t_lists < 5 * t_arrays + 0.2, (t_lists, t_arrays)
    bounds = [(b.lower, b.upper) for b in from_lists.var_map.integer_bound["y"].values()]
    assert bounds == [(b.lower, b.upper) for b in from_arrays.var_map.integer_bound["y"].values()]
    assert {type(upper) for _, upper in bounds} == {np.int64}


@pytest.mark.parametrize("num_vars", [2, 6, 7, 256])
def test_every_key_of_a_compiled_dict_and_its_qubo_is_found_under_its_own_hash(num_vars):
    """The result dict is filled under hashes worked out from the indices a few entries ahead of
    each insertion (and, from 32,768 entries on, with each key's place fetched ahead): every key
    must be found again by a plain lookup, in a dict of fewer entries than the look-ahead, of
    just more, and of more than the size from which places are fetched. The QUBO made from it
    is checked the same way."""
    from calyxa_transpiler.core.pubo.to_pubo import transpile_to_pubo

    data = models.quadratic_form_data(num_vars=num_vars, seed=4)
    coeff = compile_model(models.quadratic_form(), data).objective.coeff
    Q = data["Q"]
    expected = {(i, j): int(Q[i, j] + Q[j, i]) if i != j else int(Q[i, i])
                for i in range(num_vars) for j in range(i, num_vars)}
    assert list(coeff) == list(expected) and all(coeff[key] == value for key, value in expected.items())
    qubo, _ = transpile_to_pubo(compile_model(models.quadratic_form(), data)).get_qubo_dict()
    assert len(qubo) == len(expected) and all(qubo[key] is value for key, value in list(qubo.items()))
