"""Example models written with calyxa, with seeded instance-data generators.

Each model is a function returning a `cx.Problem` whose data are placeholders;
its `*_data` generator returns the instance: a dict from placeholder name to a
number or an array, as numpy arrays or, with `as_list=True`, as nested lists.

    python examples/models.py    # prints every model and the size of its instance
"""

from __future__ import annotations

import numpy as np

import calyxa as cx


def _instance(data: dict, as_list: bool) -> dict:
    """Arrays stay numpy arrays or become nested lists; scalars are plain ints."""
    return {
        name: value.tolist() if as_list and isinstance(value, np.ndarray) else value
        for name, value in data.items()
    }


# --- knapsack -------------------------------------------------------------------


def knapsack() -> cx.Problem:
    """0/1 knapsack: maximise sum_i v[i] x[i] subject to sum_i w[i] x[i] <= W."""
    v = cx.Placeholder("v", ndim=1)  # value of item i
    w = cx.Placeholder("w", ndim=1)  # weight of item i
    W = cx.Placeholder("W")  # capacity
    n = v.shape[0]
    x = cx.BinaryVar("x", shape=(n,))  # 1 when item i is packed
    i = cx.Element("i", belong_to=n)

    problem = cx.Problem("knapsack", sense=cx.ProblemSense.MAXIMIZE)
    problem += cx.sum(i, v[i] * x[i])
    problem += cx.Constraint("capacity", cx.sum(i, w[i] * x[i]) <= W)
    return problem


def knapsack_data(num_items: int = 8, seed: int = 0, as_list: bool = False) -> dict:
    rng = np.random.default_rng(seed)
    w = rng.integers(1, 30, num_items)
    data = {"v": rng.integers(1, 50, num_items), "w": w, "W": int(w.sum()) // 2}
    return _instance(data, as_list)


# --- bounded knapsack -----------------------------------------------------------


def bounded_knapsack() -> cx.Problem:
    """Knapsack with up to u[i] copies of item i: maximise sum_i v[i] y[i]
    subject to sum_i w[i] y[i] <= W, with integers 0 <= y[i] <= u[i]."""
    v = cx.Placeholder("v", ndim=1)
    w = cx.Placeholder("w", ndim=1)
    u = cx.Placeholder("u", ndim=1)  # copies available of item i
    W = cx.Placeholder("W")
    n = v.shape[0]
    y = cx.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=u)  # copies packed
    i = cx.Element("i", belong_to=cx.Range(0, n))

    problem = cx.Problem("bounded_knapsack", sense=cx.ProblemSense.MAXIMIZE)
    problem += cx.sum(i, v[i] * y[i])
    problem += cx.Constraint("capacity", cx.sum(i, w[i] * y[i]) <= W)
    return problem


def bounded_knapsack_data(num_items: int = 8, seed: int = 0, as_list: bool = False) -> dict:
    rng = np.random.default_rng(seed)
    w = rng.integers(1, 30, num_items)
    u = rng.integers(1, 5, num_items)
    data = {"v": rng.integers(1, 50, num_items), "w": w, "u": u, "W": int((w * u).sum()) // 3}
    return _instance(data, as_list)


# --- travelling salesman --------------------------------------------------------


def tsp() -> cx.Problem:
    """Travelling salesman over the distance matrix d; x[i, t] = 1 when city i
    is visited at step t. Minimise sum_{i != j} d[i, j] sum_t x[i, t] x[j, (t + 1) % N]
    subject to one city per step and one step per city."""
    d = cx.Placeholder("d", ndim=2)
    N = d.shape[0]
    x = cx.BinaryVar("x", shape=(N, N))
    i = cx.Element("i", belong_to=N)
    j = cx.Element("j", belong_to=N)
    t = cx.Element("t", belong_to=N)

    problem = cx.Problem("tsp")
    tour = cx.sum(t, x[i, t] * x[j, (t + 1) % N])
    problem += cx.sum([i, j], d[i, j] * tour, condition=i != j)
    problem += cx.Constraint("one_city_per_step", cx.sum(i, x[i, t]) == 1, forall=[t])
    problem += cx.Constraint("one_step_per_city", cx.sum(t, x[i, t]) == 1, forall=[i])
    return problem


def tsp_data(num_cities: int = 5, seed: int = 0, as_list: bool = False) -> dict:
    rng = np.random.default_rng(seed)
    points = rng.integers(0, 100, (num_cities, 2))
    gaps = points[:, None, :] - points[None, :, :]
    d = np.rint(np.sqrt((gaps**2).sum(axis=-1))).astype(np.int64)
    return _instance({"d": d}, as_list)


# --- graph colouring ------------------------------------------------------------


def graph_colouring() -> cx.Problem:
    """Colour V vertices with K colours; x[v, k] = 1 when vertex v has colour k.
    Each vertex gets exactly one colour; every edge whose ends share a colour
    adds sum_k x[a, k] x[b, k] as a penalty. The objective stays 0."""
    V = cx.Placeholder("V")
    K = cx.Placeholder("K")
    edges = cx.Placeholder("edges", ndim=2)  # one row (a, b) per edge
    x = cx.BinaryVar("x", shape=(V, K))
    v = cx.Element("v", belong_to=V)
    k = cx.Element("k", belong_to=K)
    e = cx.Element("e", belong_to=edges)  # stands for the row (a, b)

    problem = cx.Problem("graph_colouring")
    problem += cx.Constraint("one_colour", cx.sum(k, x[v, k]) == 1, forall=[v])
    problem += cx.CustomPenaltyTerm("conflict", cx.sum(k, x[e[0], k] * x[e[1], k]), forall=[e])
    return problem


def graph_colouring_data(
    num_vertices: int = 6, num_colours: int = 3, seed: int = 0, as_list: bool = False
) -> dict:
    rng = np.random.default_rng(seed)
    pairs = [(a, b) for a in range(num_vertices) for b in range(a + 1, num_vertices)]
    edges = [pair for pair in pairs if rng.random() < 0.5] or pairs[:1]
    data = {"V": num_vertices, "K": num_colours, "edges": np.array(edges, dtype=np.int64)}
    return _instance(data, as_list)


# --- bin packing ----------------------------------------------------------------


def bin_packing() -> cx.Problem:
    """Pack c[t] items of each type t (weight w[t]) into B bins of capacity C;
    the integer n[t, b] counts the items of type t in bin b (at most U) and
    y[b] = 1 when bin b is used. Minimise sum_b y[b]."""
    w = cx.Placeholder("w", ndim=1)
    c = cx.Placeholder("c", ndim=1)
    C = cx.Placeholder("C")
    B = cx.Placeholder("B")
    U = cx.Placeholder("U")
    T = w.shape[0]
    n = cx.IntegerVar("n", shape=(T, B), lower_bound=0, upper_bound=U)
    y = cx.BinaryVar("y", shape=(B,))
    t = cx.Element("t", belong_to=T)
    b = cx.Element("b", belong_to=B)

    problem = cx.Problem("bin_packing")
    problem += cx.sum(b, y[b])
    problem += cx.Constraint("all_packed", cx.sum(b, n[t, b]) == c[t], forall=[t])
    problem += cx.Constraint("capacity", cx.sum(t, w[t] * n[t, b]) <= C * y[b], forall=[b])
    return problem


def bin_packing_data(num_types: int = 4, num_bins: int = 3, seed: int = 0, as_list: bool = False) -> dict:
    rng = np.random.default_rng(seed)
    w = rng.integers(2, 8, num_types)
    c = rng.integers(1, 6, num_types)
    # Filling bins greedily closes each one above C - max(w) >= total / B, so
    # this capacity always lets the B bins take every item.
    capacity = -(-int((w * c).sum()) // num_bins) + int(w.max())
    data = {"w": w, "c": c, "C": capacity, "B": num_bins, "U": int(c.max())}
    return _instance(data, as_list)


# --- max-cut --------------------------------------------------------------------


def max_cut() -> cx.Problem:
    """Unweighted max-cut: x[v] = 1 puts node v on one side; an edge (a, b) is cut when its ends
    differ, x[a] + x[b] - 2 x[a] x[b] = 1. Maximise the number of cut edges."""
    N = cx.Placeholder("N")
    edges = cx.Placeholder("edges", ndim=2)  # one row (a, b) per edge
    x = cx.BinaryVar("x", shape=(N,))
    e = cx.Element("e", belong_to=edges)

    problem = cx.Problem("max_cut", sense=cx.ProblemSense.MAXIMIZE)
    problem += cx.sum(e, x[e[0]] + x[e[1]] - 2 * x[e[0]] * x[e[1]])
    return problem


def max_cut_data(num_nodes: int = 6, num_edges: int = 8, seed: int = 0, as_list: bool = False) -> dict:
    """A random simple graph: `num_edges` distinct pairs a < b drawn from all pairs of nodes."""
    rng = np.random.default_rng(seed)
    a, b = np.triu_indices(num_nodes, 1)
    chosen = np.sort(rng.choice(len(a), size=min(num_edges, len(a)), replace=False))
    edges = np.stack([a[chosen], b[chosen]], axis=1).astype(np.int64)
    return _instance({"N": num_nodes, "edges": edges}, as_list)


# --- dense quadratic form --------------------------------------------------------


def quadratic_form() -> cx.Problem:
    """Unconstrained binary quadratic form: minimise sum_{i,j} Q[i, j] x[i] x[j]."""
    Q = cx.Placeholder("Q", ndim=2)
    n = Q.shape[0]
    x = cx.BinaryVar("x", shape=(n,))
    i = cx.Element("i", belong_to=n)
    j = cx.Element("j", belong_to=n)

    problem = cx.Problem("quadratic_form")
    problem += cx.sum([i, j], Q[i, j] * x[i] * x[j])
    return problem


def quadratic_form_data(num_vars: int = 6, seed: int = 0, as_list: bool = False) -> dict:
    rng = np.random.default_rng(seed)
    # Positive entries: every pair {i, j} keeps a nonzero coefficient, so the form is dense.
    return _instance({"Q": rng.integers(1, 100, (num_vars, num_vars))}, as_list)


# name -> (model builder, instance generator)
EXAMPLES = {
    "knapsack": (knapsack, knapsack_data),
    "bounded_knapsack": (bounded_knapsack, bounded_knapsack_data),
    "tsp": (tsp, tsp_data),
    "graph_colouring": (graph_colouring, graph_colouring_data),
    "bin_packing": (bin_packing, bin_packing_data),
    "quadratic_form": (quadratic_form, quadratic_form_data),
    "max_cut": (max_cut, max_cut_data),
}


if __name__ == "__main__":
    for name, (build, generate) in EXAMPLES.items():
        sizes = {key: np.shape(value) or value for key, value in generate().items()}
        print(build())
        print(f"  instance: {sizes}\n")
