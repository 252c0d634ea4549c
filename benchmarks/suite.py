"""Every stage of the package against the tool a user would pick instead, in one run.

    python benchmarks/suite.py              # the full suite: prints the table, writes build/bench/benchmarks.{md,png}
    python benchmarks/suite.py --out docs   # the same, refreshing the committed docs/benchmarks.{md,png}
    python benchmarks/suite.py --quick      # a smoke run: the smallest sizes, one process each, writes nothing

The package is imported as installed (`make install`; `make bench` adds the `bench` extra); set
PYTHONPATH=src to measure an in-place build (`make dev`) instead. What the selected stages need
besides the package (PyQUBO, python-mip, matplotlib for the plot) is checked before anything runs.

Stages, each a row per size:

- model -> QUBO: `compile_model`, `transpile_to_pubo`, `get_qubo_dict`, against PyQUBO's whole road
  (the expression built, `compile`, `to_qubo`), Amplify SDK's (TSP and max-cut: array variables from
  a `VariableGenerator`, the objective by `einsum`, the constraints by `one_hot` with our weights,
  `to_unconstrained_poly`, `as_dict`: its one dict, the constant under the key `()`) and the floor (the same QUBO handed over as numpy
  index and coefficient arrays, made beforehand, turned into the dict: key tuples and floats made
  in the timed part, i.e. the cost of the output alone). Integers and slacks are log-encoded the
  way PyQUBO's `LogEncInteger` encodes them, so the QUBOs are compared entry by entry.
- model -> CQM: `compile_model` then the dimod bridge, against dimod building the same model from
  arrays and term lists made from the instance data (both of these phases timed).
- model -> MIP: `compile_model` then the python-mip bridge, against python-mip building the same
  model directly from the instance data.
- evaluation: `evaluate` on 1,000 reads (objective, every constraint value and violation) against
  dimod's `BinaryQuadraticModel.energies` of the objective alone on the same reads.
- compile: `compile_model` alone against its floor (benchmarks/compile.py: plain dicts of the same
  terms built with numpy, each variable's bounds the values the registry holds).

Method: before a row is timed, one process builds ours and every other side and checks that they
agree (the same QUBO up to key order, the same CQM with each constraint's constant moved to one
side, the same MIP model, the same objective values, the same number of terms). Each measurement
then runs in a fresh process: the instance made and a tiny instance of the same model taken
through the same road untimed (one-time costs stay out), then the timed road with its phases timed
apart. A road that takes under 50 ms runs again in the same process, up to 5 times in all (its
best time is kept). Time is the best over --repeat processes, the sides interleaved; memory is the
growth of the resident high-water mark over the resident size just before the timed road (the mark
reset through /proc/self/clear_refs), the lowest over the processes.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib.metadata
import importlib.util
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [ROOT, os.path.join(ROOT, "examples")]  # `benchmarks.*` and the example models

from benchmarks import bridges, bridges_mip  # noqa: E402
from benchmarks import compile as compile_bench  # noqa: E402
from benchmarks import evaluate as evaluate_bench  # noqa: E402
from benchmarks import qubo as qubo_bench  # noqa: E402

SHORT_RUN = 0.05  # seconds: a road this quick runs again in its process
INNER_RUNS = 5
WORKER_TIMEOUT = 900  # seconds, one process
SAMPLES = 1000
# The modules a stage needs besides the package and its dependencies (the `bench` extra).
STAGE_NEEDS = {"qubo": ["pyqubo", "amplify"], "mip": ["mip"]}
SCRATCH: tempfile.TemporaryDirectory | None = None  # the driver's, handed to its workers


@dataclass
class Case:
    key: str  # "stage/model/size": names the case to a worker process
    stage: str
    model: str  # an example model of examples/models.py
    label: str
    size: int  # the plot's x value
    args: dict  # instance generator arguments
    warm: dict  # generator arguments of the untimed warm-up instance
    sides: tuple  # "ours" first, then the peer and the floor where there are
    quick: bool = False
    extra: dict = field(default_factory=dict)


STAGES = {
    "qubo": "model → QUBO",
    "cqm": "model → CQM",
    "mip": "model → MIP",
    "evaluate": "evaluate",
    "compile": "compile",
}
PEER_NAMES = {"pyqubo": "PyQUBO", "amplify": "Amplify", "dimod": "dimod", "mip": "python-mip",
              "dimod_energies": "dimod energies"}
MODEL_NAMES = {"tsp": "TSP", "graph_colouring": "graph colouring", "bounded_knapsack": "bounded knapsack",
               "bin_packing": "bin packing", "max_cut": "max-cut", "knapsack": "pseudo-boolean inequality"}
SIZE_NAMES = {"tsp": "cities", "graph_colouring": "nodes", "bounded_knapsack": "items",
              "bin_packing": "integer variables", "max_cut": "edges", "knapsack": "bits"}


def _cases() -> dict[str, Case]:
    cases = []

    def add(stage, model, label, size, args, warm, sides, quick=False, **extra):
        cases.append(Case(f"{stage}/{model}/{size}", stage, model, label, size, args, warm, sides, quick, extra))

    tsp_warm = dict(num_cities=4, seed=1)
    ks_warm = dict(num_items=5, seed=1)
    bp_warm = dict(num_types=3, num_bins=2, seed=1)
    for n in (10, 20, 50, 100, 150):
        # PyQUBO at n = 150 would take some 45 s and 7 GB per process: Amplify is the peer there.
        peers = ("amplify",) if n > 100 else ("pyqubo", "amplify")
        add("qubo", "tsp", f"TSP n={n}", n, dict(num_cities=n, seed=0), tsp_warm, ("ours", *peers, "floor"),
            quick=n == 10)
    add("qubo", "max_cut", "max-cut 800 nodes", 19_176, dict(num_nodes=800, num_edges=19_176, seed=0),
        dict(num_nodes=6, num_edges=8, seed=1), ("ours", "pyqubo", "amplify", "floor"))
    # A pseudo-boolean inequality: the 0/1 knapsack's capacity over 800 bits, with a log-encoded slack.
    add("qubo", "knapsack", "inequality over 800 bits", 800, dict(num_items=800, seed=0),
        dict(num_items=5, seed=1), ("ours", "pyqubo", "floor"))
    for v in (100, 300, 1000):
        add("qubo", "graph_colouring", f"colouring {v} nodes", v, dict(num_vertices=v, num_colours=4, seed=0),
            dict(num_vertices=4, num_colours=4, seed=1), ("ours", "pyqubo", "floor"), quick=v == 100)
    # 10,000 items would make a dense penalty over about 20,000 bits: 2 x 10^8 QUBO entries, more
    # than the machine's memory holds for any of the three sides.
    for n in (100, 300, 1000):
        add("qubo", "bounded_knapsack", f"knapsack {n} items", n, dict(num_items=n, seed=0), ks_warm,
            ("ours", "pyqubo", "floor"), quick=n == 100)
    for n in (20, 50, 100):
        add("cqm", "tsp", f"TSP n={n}", n, dict(num_cities=n, seed=0), tsp_warm, ("ours", "dimod"), quick=n == 20)
    for n in (1_000, 10_000, 100_000):
        add("cqm", "bounded_knapsack", f"knapsack {n} items", n, dict(num_items=n, seed=0), ks_warm,
            ("ours", "dimod"), quick=n == 1_000)
    for n in (1_000, 10_000, 100_000):
        add("mip", "bounded_knapsack", f"knapsack {n} items", n, dict(num_items=n, seed=0), ks_warm,
            ("ours", "mip"), quick=n == 1_000)
    for types, bins in ((30, 12), (100, 40), (300, 120)):
        add("mip", "bin_packing", f"bin packing {types}x{bins}", types * bins,
            dict(num_types=types, num_bins=bins, seed=0), bp_warm, ("ours", "mip"), quick=types == 30)
    for n in (10, 20, 50):
        add("evaluate", "tsp", f"TSP n={n}, {SAMPLES} reads", n, dict(num_cities=n, seed=0), tsp_warm,
            ("ours", "dimod_energies"), quick=n == 10)
    for name, (model, args) in compile_bench.CASES.items():
        size = args["num_types"] * args["num_bins"] if "num_types" in args else \
            next(v for k, v in args.items() if k != "seed")
        add("compile", model, name, size, args, compile_bench.WARMUP[model], ("ours", "floor"), quick=name == "tsp20")
    return {case.key: case for case in cases}


CASES = _cases()


def instance(model: str, args: dict):
    import models

    build, generate = models.EXAMPLES[model]
    return build, generate(**args)


# --- model -> QUBO ------------------------------------------------------------------------------


def qubo_multipliers(model: str, data: dict):
    """Constraint weights large enough for the optimum to be feasible; the same on both sides."""
    if model == "tsp":
        weight = int(data["d"].max())
        return {"one_city_per_step": weight, "one_step_per_city": weight}
    if model in ("bounded_knapsack", "knapsack"):
        return {"capacity": int(data["v"].max())}
    return None


def ours_qubo(model: str, problem, data: dict, timings: dict):
    from calyxa_transpiler.core.compile.compile import compile_model
    from calyxa_transpiler.core.pubo.to_pubo import transpile_to_pubo

    multipliers = qubo_multipliers(model, data)
    start = time.perf_counter()
    compiled = compile_model(problem, data)
    compiled_at = time.perf_counter()
    hexmold = transpile_to_pubo(compiled)
    built_at = time.perf_counter()
    qubo, constant = hexmold.get_qubo_dict(multipliers=multipliers)
    done = time.perf_counter()
    timings.update(compile=compiled_at - start, transpile=built_at - compiled_at, qubo=done - built_at)
    return qubo, constant, compiled, hexmold


def pyqubo_tsp(data: dict, timings: dict):
    import pyqubo

    d = data["d"].tolist()
    n = len(d)
    weight = qubo_multipliers("tsp", data)["one_city_per_step"]
    start = time.perf_counter()
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    objective = sum(d[i][j] * x[i, t] * x[j, (t + 1) % n]
                    for i in range(n) for j in range(n) if i != j for t in range(n))
    steps = sum((sum(x[i, t] for i in range(n)) - 1) ** 2 for t in range(n))
    cities = sum((sum(x[i, t] for t in range(n)) - 1) ** 2 for i in range(n))
    expression = objective + weight * steps + weight * cities
    return pyqubo_finish(expression, start, timings)


def pyqubo_graph_colouring(data: dict, timings: dict):
    import pyqubo

    V, K, edges = int(data["V"]), int(data["K"]), data["edges"].tolist()
    start = time.perf_counter()
    x = pyqubo.Array.create("x", shape=(V, K), vartype="BINARY")
    one_colour = sum((sum(x[v, k] for k in range(K)) - 1) ** 2 for v in range(V))
    conflict = sum(x[a, k] * x[b, k] for a, b in edges for k in range(K))
    expression = one_colour + conflict
    return pyqubo_finish(expression, start, timings)


def pyqubo_bounded_knapsack(data: dict, timings: dict):
    """The capacity h = w.y - W <= 0 with a slack s in [0, W], weighted as our inequalities are by
    default: A ((h + s)^2 + (h + s)), zero exactly on the feasible packings with the fitting slack."""
    import pyqubo

    v, w, u, W = data["v"].tolist(), data["w"].tolist(), data["u"].tolist(), int(data["W"])
    weight = qubo_multipliers("bounded_knapsack", data)["capacity"]
    start = time.perf_counter()
    y = [pyqubo.LogEncInteger(f"y[{i}]", (0, u[i])) for i in range(len(v))]
    slack = pyqubo.LogEncInteger("slack", (0, W))
    h = sum(w[i] * y[i] for i in range(len(v))) - W + slack
    expression = -sum(v[i] * y[i] for i in range(len(v))) + weight * (h + h * h)
    return pyqubo_finish(expression, start, timings)


def pyqubo_knapsack(data: dict, timings: dict):
    """The 0/1 knapsack's capacity w.x - W <= 0 as pyqubo_bounded_knapsack weights it."""
    import pyqubo

    v, w, W = data["v"].tolist(), data["w"].tolist(), int(data["W"])
    weight = qubo_multipliers("knapsack", data)["capacity"]
    start = time.perf_counter()
    x = pyqubo.Array.create("x", shape=(len(v),), vartype="BINARY")
    slack = pyqubo.LogEncInteger("slack", (0, W))
    h = sum(w[i] * x[i] for i in range(len(v))) - W + slack
    expression = -sum(v[i] * x[i] for i in range(len(v))) + weight * (h + h * h)
    return pyqubo_finish(expression, start, timings)


def pyqubo_max_cut(data: dict, timings: dict):
    import pyqubo

    N, edges = int(data["N"]), data["edges"].tolist()
    start = time.perf_counter()
    x = pyqubo.Array.create("x", shape=(N,), vartype="BINARY")
    expression = -sum(x[a] + x[b] - 2 * x[a] * x[b] for a, b in edges)
    return pyqubo_finish(expression, start, timings)


def pyqubo_finish(expression, start: float, timings: dict):
    built_at = time.perf_counter()
    model = expression.compile()
    compiled_at = time.perf_counter()
    qubo, constant = model.to_qubo()
    done = time.perf_counter()
    timings.update(build=built_at - start, compile=compiled_at - built_at, qubo=done - compiled_at)
    return qubo, constant


PYQUBO = {"tsp": pyqubo_tsp, "graph_colouring": pyqubo_graph_colouring,
          "bounded_knapsack": pyqubo_bounded_knapsack, "knapsack": pyqubo_knapsack, "max_cut": pyqubo_max_cut}


def amplify_tsp(data: dict, timings: dict):
    """x[t, i] = 1 when city i is visited at step t (the transpose of our x[i, t])."""
    import amplify
    import numpy as np

    d = data["d"]
    n = len(d)
    weight = qubo_multipliers("tsp", data)["one_city_per_step"]
    start = time.perf_counter()
    distances = np.where(np.eye(n, dtype=bool), 0, d).astype(np.float64)  # i != j
    x = amplify.VariableGenerator().array("Binary", shape=(n, n))
    objective = amplify.einsum("ij,ti,tj->", distances, x, x.roll(-1, axis=0))
    constraints = amplify.one_hot(x, axis=0) + amplify.one_hot(x, axis=1)
    model = objective + weight * constraints
    return amplify_finish(model, x, start, timings)


def amplify_max_cut(data: dict, timings: dict):
    """-(sum_v deg(v) x[v] - 2 sum_(a, b) x[a] x[b]), the edges as an adjacency matrix for einsum."""
    import amplify
    import numpy as np

    N, edges = int(data["N"]), data["edges"]
    start = time.perf_counter()
    adjacency = np.zeros((N, N))
    np.add.at(adjacency, (edges[:, 0], edges[:, 1]), 1.0)
    degree = np.bincount(edges.ravel(), minlength=N).astype(np.float64)
    x = amplify.VariableGenerator().array("Binary", shape=(N,))
    cut = amplify.einsum("i,i->", degree, x) - 2.0 * amplify.einsum("ij,i,j->", adjacency, x, x)
    return amplify_finish(amplify.Model(-cut), x, start, timings)


def amplify_finish(model, x, start: float, timings: dict):
    built_at = time.perf_counter()
    poly = model.to_unconstrained_poly()
    penalised_at = time.perf_counter()
    qubo = poly.as_dict()
    done = time.perf_counter()
    timings.update(build=built_at - start, penalty=penalised_at - built_at, qubo=done - penalised_at)
    return qubo, x


AMPLIFY = {"tsp": amplify_tsp, "max_cut": amplify_max_cut}


def amplify_as_ours(model: str, compiled, qubo: dict, x) -> tuple[dict, float]:
    """Amplify's dict over its variable ids -> (QUBO over our bits, constant)."""
    variables = x.to_list() if model == "max_cut" else [row for rows in x.to_list() for row in rows]
    ids = [poly.as_variable().id for poly in variables]
    if model == "tsp":  # x[t, i] is our x[i, t]
        n = compiled.deci_var_shape["x"][0]
        ours = {ids[t * n + i]: k for (i, t), k in compiled.var_map.var_map["x"].items()}
    else:
        ours = {ids[v]: k for (v,), k in compiled.var_map.var_map["x"].items()}
    mapped, constant = {}, 0.0
    for key, value in qubo.items():
        if not key:
            constant += value
            continue
        pair = tuple(sorted(ours[v] for v in key)) * (2 if len(key) == 1 else 1)
        mapped[pair] = mapped.get(pair, 0.0) + value
    return mapped, constant


def bit_matrix(compiled, label: str, shape) -> "np.ndarray":
    import numpy as np

    bit = np.full(shape, -1, dtype=np.int64)
    for key, index in compiled.var_map.var_map[label].items():
        bit[key] = index
    return bit


def floor_arrays(model: str, data: dict, compiled):
    """The QUBO as numpy arrays (row <= column, coefficient) and its constant, worked out from the
    instance data with numpy; only the numbering of the variables is read from the compiled instance."""
    import numpy as np

    def pairs(group):  # every pair of a group of bits, as (smaller, larger)
        p, q = np.triu_indices(len(group), 1)
        return np.minimum(group[p], group[q]), np.maximum(group[p], group[q])

    rows, cols, coeffs = [], [], []

    def put(a, b, c):
        rows.append(np.asarray(a, dtype=np.int64)), cols.append(np.asarray(b, dtype=np.int64))
        coeffs.append(np.broadcast_to(np.asarray(c, dtype=np.float64), np.shape(a)))

    if model == "tsp":
        n = data["d"].shape[0]
        rows_, cols_, coeffs_, constant = qubo_bench.floor_arrays(n)
        put(rows_, cols_, coeffs_)
    elif model == "graph_colouring":
        V, K, edges = int(data["V"]), int(data["K"]), data["edges"]
        bit = bit_matrix(compiled, "x", (V, K))
        # one colour per node: (sum_k x[v, k] - 1)^2 = 1 - sum_k x[v, k] + 2 sum_{k < l} x[v, k] x[v, l]
        for v in range(V):
            put(*pairs(bit[v]), 2.0)
        put(bit.ravel(), bit.ravel(), -1.0)
        # a conflict per edge and colour
        a, b = bit[edges[:, 0]].ravel(), bit[edges[:, 1]].ravel()
        put(np.minimum(a, b), np.maximum(a, b), 1.0)
        constant = float(V)
    elif model == "max_cut":  # -(x[a] + x[b] - 2 x[a] x[b]) per edge
        N, edges = int(data["N"]), data["edges"]
        bit = bit_matrix(compiled, "x", (N,))
        used = np.unique(edges)
        put(bit[used], bit[used], -np.bincount(edges.ravel(), minlength=N)[used].astype(np.float64))
        a, b = bit[edges[:, 0]], bit[edges[:, 1]]
        put(np.minimum(a, b), np.maximum(a, b), 2.0)
        constant = 0.0
    else:  # (bounded) knapsack: every bit b_m with its weight a_m in h = sum_m a_m b_m - W
        A = float(qubo_multipliers(model, data)["capacity"])
        W = float(data["W"])
        label = "y" if model == "bounded_knapsack" else "x"
        # The bits of the integers y[i] (in the order of their registry indices) from var_num up
        # (the binaries x[i] are their own bits), then the slack's: each a log encoding (weights
        # 1, 2, 4, ... and the rest).
        order = sorted(compiled.var_map.var_map[label].items(), key=lambda item: item[1])
        a, value, bits = [], [], []
        for (i,), index in order:
            weights = log_weights(int(data["u"][i])) if label == "y" else [1]
            a += [float(data["w"][i]) * c for c in weights]
            value += [float(data["v"][i]) * c for c in weights]
            bits += [index] if label == "x" else []
        slack = log_weights(int(data["W"]))
        a += [float(c) for c in slack]
        value += [0.0] * len(slack)
        a, value = np.array(a), np.array(value)
        start = compiled.var_map.var_num
        bits = np.array(bits + list(range(start, start + len(a) - len(bits))), dtype=np.int64)
        # -sum v y + A ((h + s)^2 + (h + s)), with b^2 = b
        put(bits, bits, -value + A * (a * a + a - 2.0 * W * a))
        p, q = np.triu_indices(len(bits), 1)
        put(bits[p], bits[q], 2.0 * A * a[p] * a[q])
        constant = A * (W * W - W)
    return np.concatenate(rows), np.concatenate(cols), np.concatenate(coeffs), constant


def log_weights(span: int) -> list[int]:
    """1, 2, 4, ..., and a last weight that makes the sum exactly `span`."""
    m = span.bit_length()
    return [1 << k for k in range(m - 1)] + [span - ((1 << (m - 1)) - 1)]


def pyqubo_labels(model: str, compiled, hexmold, ours: dict) -> dict:
    """PyQUBO's bit labels -> our bit indices."""
    if model in ("tsp", "graph_colouring"):
        return {f"x[{i}][{j}]": k for (i, j), k in compiled.var_map.var_map["x"].items()}
    if model == "max_cut":
        return {f"x[{i}]": k for (i,), k in compiled.var_map.var_map["x"].items()}
    if model == "knapsack":  # the items' bits, then the slack's
        labels = {f"x[{i}]": k for (i,), k in compiled.var_map.var_map["x"].items()}
        slack = sorted({b for key in ours for b in key} - set(labels.values()))
        return {**labels, **{f"slack[{k}]": b for k, b in enumerate(slack)}}
    labels, taken = {}, set()
    for (i,), index in compiled.var_map.var_map["y"].items():
        for k, b in enumerate(hexmold.spoolexr["y"].encoder_decoder[index].bits):
            labels[f"y[{i}][{k}]"] = b
            taken.add(b)
    slack = sorted({b for key in ours for b in key} - taken)  # the bits after the items' ones
    labels.update({f"slack[{k}]": b for k, b in enumerate(slack)})
    return labels


def same_qubo(name: str, got: dict, got_constant, want: dict, want_constant, drop_zeros=False) -> None:
    def close(x, y):
        return abs(x - y) <= 1e-9 * max(1.0, abs(x), abs(y))

    if drop_zeros:  # a tool may drop entries that cancel to zero, ours keeps them
        got = {k: v for k, v in got.items() if v != 0.0}
        want = {k: v for k, v in want.items() if v != 0.0}
    if len(got) != len(want) or not close(got_constant, want_constant):
        raise SystemExit(f"{name}: {len(got)} entries and constant {got_constant}, "
                         f"ours {len(want)} and {want_constant}")
    for key, value in want.items():
        if key not in got or not close(got[key], value):
            raise SystemExit(f"{name}: {key} is {got.get(key)}, ours {value}")


def qubo_check(case: Case) -> dict:
    build, data = instance(case.model, case.args)
    qubo, constant, compiled, hexmold = ours_qubo(case.model, build(), data, {})
    if any(len(key) != 2 or key[0] > key[1] for key in qubo):
        raise SystemExit(f"{case.label}: ours holds a key that is not a pair in order")
    arrays = floor_arrays(case.model, data, compiled)
    same_qubo("floor", *qubo_bench.floor(arrays), qubo, constant)
    # The floor's processes read the arrays from here, so that they never run our code.
    _, warm = instance(case.model, case.warm)
    warm_arrays = floor_arrays(case.model, warm, ours_qubo(case.model, build(), warm, {})[2])
    save_arrays(case, data=arrays, warm=warm_arrays)
    if "pyqubo" in case.sides:
        theirs, their_constant = PYQUBO[case.model](data, {})
        labels = pyqubo_labels(case.model, compiled, hexmold, qubo)
        mapped = {}
        for (u, v), value in theirs.items():
            key = tuple(sorted((labels[u], labels[v])))
            mapped[key] = mapped.get(key, 0.0) + value
        same_qubo("PyQUBO", mapped, their_constant, qubo, constant, drop_zeros=True)
    if "amplify" in case.sides:
        theirs, their_constant = amplify_as_ours(case.model, compiled, *AMPLIFY[case.model](data, {}))
        same_qubo("Amplify", theirs, their_constant, qubo, constant, drop_zeros=True)
    bits = len({b for key in qubo for b in key})
    return {"output": f"{len(qubo):,} entries, {bits:,} bits"}


def qubo_side(case: Case, side: str):
    build, data = instance(case.model, case.args)
    _, warm = instance(case.model, case.warm)
    if side == "ours":
        problem = build()
        ours_qubo(case.model, problem, warm, {})
        return lambda timings: ours_qubo(case.model, problem, data, timings)
    if side in ("pyqubo", "amplify"):
        road = (PYQUBO if side == "pyqubo" else AMPLIFY)[case.model]
        road(warm, {})
        return lambda timings: road(data, timings)
    arrays, warm_arrays = load_arrays(case, "data"), load_arrays(case, "warm")
    qubo_bench.floor(warm_arrays)
    return lambda timings: qubo_bench.floor(arrays)


def arrays_path(case: Case) -> str:
    return os.path.join(os.environ["CALYXA_BENCH_SCRATCH"], case.key.replace("/", "-") + ".npz")


def save_arrays(case: Case, **arrays) -> None:
    import numpy as np

    np.savez(arrays_path(case), **{f"{name}_{k}": np.asarray(part) for name, four in arrays.items()
                                   for k, part in enumerate(four)})


def load_arrays(case: Case, name: str):
    import numpy as np

    with np.load(arrays_path(case)) as saved:
        rows, cols, coeffs, constant = (saved[f"{name}_{k}"] for k in range(4))
    return rows, cols, coeffs, float(constant)


# --- model -> CQM ------------------------------------------------------------------------------


def ours_bridge(build_bridge, problem, data, timings: dict):
    from calyxa_transpiler.core.compile.compile import compile_model

    start = time.perf_counter()
    compiled = compile_model(problem, data)
    compiled_at = time.perf_counter()
    model = build_bridge(compiled)
    done = time.perf_counter()
    timings.update(compile=compiled_at - start, build=done - compiled_at)
    return model


def cqm_bridge(compiled):
    from calyxa_transpiler.core.dimod import quadrel

    return quadrel.transpile_quadrel_cqm(compiled).get_model()


def dimod_cqm(model: str, data: dict, timings: dict):
    prepare, own_path = bridges.DIMOD[model]
    start = time.perf_counter()
    prepared = prepare(data)
    prepared_at = time.perf_counter()
    cqm = own_path(prepared)
    done = time.perf_counter()
    timings.update(arrays=prepared_at - start, build=done - prepared_at)
    return cqm


def cqm_check(case: Case) -> dict:
    from calyxa_transpiler.core.dimod import quadrel

    build, data = instance(case.model, case.args)
    runs = quadrel._bulk_runs()
    mine = ours_bridge(cqm_bridge, build(), data, {})
    if quadrel._bulk_runs() != runs + 1:
        raise SystemExit(f"{case.label}: the CQM was not built on the bulk path")
    if bridges.canonical(mine) != bridges.canonical(dimod_cqm(case.model, data, {})):
        raise SystemExit(f"{case.label}: dimod's CQM differs from ours")
    terms = len(mine.objective.linear) + mine.objective.num_interactions
    return {"output": f"{len(mine.variables):,} vars, {terms:,} terms, {len(mine.constraints):,} cons."}


def cqm_side(case: Case, side: str):
    build, data = instance(case.model, case.args)
    _, warm = instance(case.model, case.warm)
    if side == "ours":
        problem = build()
        ours_bridge(cqm_bridge, problem, warm, {})
        return lambda timings: ours_bridge(cqm_bridge, problem, data, timings)
    dimod_cqm(case.model, warm, {})
    return lambda timings: dimod_cqm(case.model, data, timings)


# --- model -> MIP ------------------------------------------------------------------------------


def mip_bridge(compiled):
    from calyxa_transpiler.core.mip import lintrex

    return lintrex.transpile_lintrex(compiled).get_model()


def python_mip(model: str, data: dict, timings: dict):
    start = time.perf_counter()
    built = bridges_mip.PEERS[model](data)
    timings.update(build=time.perf_counter() - start)
    return built


def mip_check(case: Case) -> dict:
    build, data = instance(case.model, case.args)
    mine = bridges_mip.snapshot(ours_bridge(mip_bridge, build(), data, {}))
    theirs = bridges_mip.snapshot(python_mip(case.model, data, {}))
    for key in mine:
        if mine[key] != theirs[key]:
            raise SystemExit(f"{case.label}: python-mip's model differs from ours in {key}")
    nonzeros = sum(len(row[1]) for row in mine["rows"])
    return {"output": f"{len(mine['vars']):,} vars, {len(mine['rows']):,} rows, {nonzeros:,} nz"}


def mip_side(case: Case, side: str):
    build, data = instance(case.model, case.args)
    _, warm = instance(case.model, case.warm)
    if side == "ours":
        problem = build()
        ours_bridge(mip_bridge, problem, warm, {})
        return lambda timings: ours_bridge(mip_bridge, problem, data, timings)
    python_mip(case.model, warm, {})
    return lambda timings: python_mip(case.model, data, timings)


# --- evaluation --------------------------------------------------------------------------------


def evaluation_inputs(case: Case, args: dict):
    compiled, array, reads = evaluate_bench.setup(args["num_cities"], SAMPLES)
    return compiled, array, reads, evaluate_bench.objective_bqm(compiled), list(range(array.shape[1]))


def evaluate_check(case: Case) -> dict:
    import numpy as np

    from calyxa_transpiler.core.decode import evaluate

    compiled, array, reads, bqm, order = evaluation_inputs(case, case.args)
    if not np.allclose(evaluate(reads, compiled).objective, bqm.energies((array, order))):
        raise SystemExit(f"{case.label}: the objective values differ from dimod's energies")
    return {"output": f"{SAMPLES:,} reads x {array.shape[1]:,} vars"}


def evaluate_side(case: Case, side: str):
    from calyxa_transpiler.core.decode import evaluate

    compiled, array, reads, bqm, order = evaluation_inputs(case, case.args)
    if side == "ours":
        evaluate(reads[:5], compiled)
        return lambda timings: evaluate(reads, compiled)
    bqm.energies((array[:5], order))
    return lambda timings: bqm.energies((array, order))


# --- compile alone -----------------------------------------------------------------------------


def compile_check(case: Case) -> dict:
    from calyxa_transpiler.core.compile.compile import compile_model

    build, data = instance(case.model, case.args)
    compiled = compile_model(build(), data)
    terms = compile_bench.count_compiled_terms(compiled)
    floor_terms = compile_bench.count_floor_terms(compile_bench.FLOORS[case.model](data))
    if terms != floor_terms:
        raise SystemExit(f"{case.label}: the floor holds {floor_terms} terms, the compiled instance {terms}")
    return {"output": f"{terms:,} terms"}


def compile_side(case: Case, side: str):
    from calyxa_transpiler.core.compile.compile import compile_model

    build, data = instance(case.model, case.args)
    _, warm = instance(case.model, case.warm)
    problem = build()
    compile_model(problem, warm)
    floor = compile_bench.FLOORS[case.model]
    floor(warm)
    if side == "ours":
        return lambda timings: compile_model(problem, data)
    return lambda timings: floor(data)


CHECKS = {"qubo": qubo_check, "cqm": cqm_check, "mip": mip_check, "evaluate": evaluate_check,
          "compile": compile_check}
SIDES = {"qubo": qubo_side, "cqm": cqm_side, "mip": mip_side, "evaluate": evaluate_side,
         "compile": compile_side}


# --- one process -------------------------------------------------------------------------------


def status_kb(field_name: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field_name} in /proc/self/status")


def worker(side: str, key: str) -> dict:
    case = CASES[key]
    if side == "check":
        return CHECKS[case.stage](case)
    run = SIDES[case.stage](case, side)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # reset the resident high-water mark to the present resident size
    base = status_kb("VmRSS")
    timings: dict = {}
    start = time.perf_counter()
    result = run(timings)
    seconds = time.perf_counter() - start
    peak_kb = status_kb("VmHWM") - base
    del result
    best = (seconds, timings)
    for _ in range(INNER_RUNS - 1):
        if seconds >= SHORT_RUN:
            break
        timings = {}
        start = time.perf_counter()
        result = run(timings)
        seconds = time.perf_counter() - start
        del result
        best = min(best, (seconds, timings), key=lambda b: b[0])
    return {"seconds": best[0], "phases": best[1], "peak_kb": peak_kb}


def run_worker(side: str, key: str) -> dict:
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spinning beside the measured work
    env["CALYXA_BENCH_SCRATCH"] = SCRATCH.name
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", side, key], env=env,
                          capture_output=True, text=True, timeout=WORKER_TIMEOUT)
    if done.returncode != 0:
        raise SystemExit(f"{key} ({side}) failed:\n{done.stderr.strip() or done.stdout.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the table, the document and the plot ------------------------------------------------------


def measure(case: Case, repeat: int) -> dict:
    row = {"case": case, **run_worker("check", case.key)}
    runs = {side: [] for side in case.sides}
    for _ in range(repeat):
        for side in case.sides:  # interleaved, so that a busy spell on the machine hits every side
            runs[side].append(run_worker(side, case.key))
    for side, results in runs.items():
        fastest = min(results, key=lambda r: r["seconds"])
        row[side] = {**fastest, "peak_kb": min(r["peak_kb"] for r in results)}
    return row


def peer_of(case: Case) -> str | None:
    """The peer of the `peer` columns; Amplify has columns of its own (it joins PyQUBO on some rows)."""
    return next((s for s in case.sides if s not in ("ours", "floor", "amplify")), None)


def fmt_s(seconds: float) -> str:
    return f"{seconds:.4f}" if seconds < 0.01 else f"{seconds:.3f}" if seconds < 10 else f"{seconds:.1f}"


def fmt_mb(kb: int) -> str:
    return f"{kb / 1024:.1f}"


def fmt_phases(measured: dict) -> str:
    phases = measured.get("phases") or {}
    return " + ".join(f"{name} {fmt_s(s)}" for name, s in phases.items()) if len(phases) > 1 else ""


COLUMNS = ["stage", "case", "output", "ours s", "ours phases", "peer", "peer s", "peer phases", "ours / peer",
           "floor s", "ours / floor", "Amplify s", "Amplify phases", "ours / Amplify", "ours MB", "peer MB",
           "floor MB", "Amplify MB"]


def cells(row: dict) -> list[str]:
    case = row["case"]
    ours, peer_side = row["ours"], peer_of(case)
    peer, floor, amp = row.get(peer_side), row.get("floor"), row.get("amplify")
    return [
        STAGES[case.stage], case.label, row["output"], fmt_s(ours["seconds"]), fmt_phases(ours),
        PEER_NAMES.get(peer_side, "") if peer else "", fmt_s(peer["seconds"]) if peer else "",
        fmt_phases(peer) if peer else "", f"{ours['seconds'] / peer['seconds']:.2f}x" if peer else "",
        fmt_s(floor["seconds"]) if floor else "", f"{ours['seconds'] / floor['seconds']:.2f}x" if floor else "",
        fmt_s(amp["seconds"]) if amp else "", fmt_phases(amp) if amp else "",
        f"{ours['seconds'] / amp['seconds']:.2f}x" if amp else "",
        fmt_mb(ours["peak_kb"]), fmt_mb(peer["peak_kb"]) if peer else "", fmt_mb(floor["peak_kb"]) if floor else "",
        fmt_mb(amp["peak_kb"]) if amp else "",
    ]


def print_header(widths: list[int]) -> None:
    line = "  ".join(f"{c:<{w}}" for c, w in zip(COLUMNS, widths))
    print(line)
    print("-" * len(line), flush=True)


def print_row(row: dict, widths: list[int]) -> None:
    print("  ".join(f"{c:<{w}}" for c, w in zip(cells(row), widths)), flush=True)


WIDTHS = [12, 25, 30, 7, 48, 14, 7, 44, 11, 7, 12, 9, 44, 14, 7, 7, 8, 10]


def goals(rows: list[dict], elapsed: float, full: bool) -> list[tuple[str, str, bool]]:
    """(goal, what was measured, met) for each goal of the suite."""
    out = []

    def find(stage, model, size):
        return next((r for r in rows if (r["case"].stage, r["case"].model, r["case"].size) == (stage, model, size)),
                    None)

    tsp = find("qubo", "tsp", 100)
    if tsp:
        ratio = tsp["ours"]["seconds"] / tsp["floor"]["seconds"]
        out.append(("model → QUBO, TSP n=100: within 2.5x of the floor", f"{ratio:.2f}x", ratio <= 2.5))
        speedup = tsp["pyqubo"]["seconds"] / tsp["ours"]["seconds"]
        out.append(("model → QUBO, TSP n=100: at least 4x faster than PyQUBO", f"{speedup:.1f}x faster",
                    speedup >= 4))
    for row in (r for r in rows if "amplify" in r):
        limit = 1.2 if row["case"].size > 100 and row["case"].model == "tsp" else 1.0
        if row["case"].size < 50 and row["case"].model == "tsp":
            continue
        ratio = row["ours"]["seconds"] / row["amplify"]["seconds"]
        out.append((f"model → QUBO, {row['case'].label}: within {limit:g}x of Amplify", f"{ratio:.2f}x",
                    ratio <= limit))
        if row["case"].model == "max_cut":
            per_edge = row["ours"]["phases"]["compile"] / row["case"].size * 1e6
            out.append(("model → QUBO, max-cut: compile within 0.45 us per edge", f"{per_edge:.2f} us",
                        per_edge <= 0.45))
        if row["case"].model == "tsp" and row["case"].size == 100:
            out.append(("model → QUBO, TSP n=100: peak memory below Amplify's",
                        f"{fmt_mb(row['ours']['peak_kb'])} MB against {fmt_mb(row['amplify']['peak_kb'])} MB",
                        row["ours"]["peak_kb"] < row["amplify"]["peak_kb"]))
    for stage, peer, limit, what in (("cqm", "dimod", 2.0, "dimod's from-arrays path"),
                                     ("mip", "mip", 1.5, "python-mip's own path"),
                                     ("evaluate", "dimod_energies", 3.0, "dimod's energies")):
        for row in (r for r in rows if r["case"].stage == stage):
            ratio = row["ours"]["seconds"] / row[peer]["seconds"]
            measured = f"{ratio:.2f}x"
            if stage in ("cqm", "mip"):  # the bridge alone: the compiled instance to the solver's model
                alone = row["ours"]["phases"]["build"] / row[peer]["seconds"]
                measured += f" (the bridge alone {alone:.2f}x)"
            out.append((f"{STAGES[stage]}, {row['case'].label}: within {limit:g}x of {what}", measured,
                        ratio <= limit))
    compile_ratio = {}
    for row in (r for r in rows if r["case"].stage == "compile"):
        compile_ratio[row["case"].model, row["case"].size] = (row["ours"]["seconds"] / row["floor"]["seconds"],
                                                              row["ours"]["peak_kb"] / max(row["floor"]["peak_kb"], 1))
    knapsack = sorted((size, ratio) for (model, size), (ratio, _) in compile_ratio.items() if model == "bounded_knapsack")
    if knapsack:
        worst = max(ratio for _, ratio in knapsack)
        out.append(("compile, bounded knapsack: within 3x of the floor at every size", f"at most {worst:.2f}x",
                    worst <= 3))
        (_, first), (_, last) = knapsack[0], knapsack[-1]
        out.append((f"compile, bounded knapsack: linear (the ratio at {knapsack[-1][0]:,} items within 1.5x of "
                    f"that at {knapsack[0][0]:,})", f"{last:.2f}x against {first:.2f}x", last <= 1.5 * first))
    for (model, size), (ratio, memory) in sorted(compile_ratio.items()):
        if model == "quadratic_form" or (model, size) == ("tsp", 100):
            label = f"dense quadratic form n={size}" if model == "quadratic_form" else "TSP n=100"
            out.append((f"compile, {label}: within 2x of the floor in time", f"{ratio:.2f}x", ratio <= 2))
            if model == "tsp":
                out.append((f"compile, {label}: within 1.5x of the floor in peak memory", f"{memory:.2f}x",
                            memory <= 1.5))
    if full:
        out.append(("the whole run under 10 minutes", f"{elapsed / 60:.1f} min", elapsed <= 600))
    return out


def notes(rows: list[dict], met: list) -> list[str]:
    """What the table says about each goal that is missed."""
    out = []
    limits = {"cqm": ("dimod", 2.0), "mip": ("mip", 1.5)}
    missed = [r for r in rows if r["case"].stage in limits
              and r["ours"]["seconds"] / r[limits[r["case"].stage][0]]["seconds"] > limits[r["case"].stage][1]]
    if missed:
        shares = [r["ours"]["phases"]["compile"] / r["ours"]["seconds"] for r in missed]
        alone = sum(r["ours"]["phases"]["build"] / r[limits[r["case"].stage][0]]["seconds"]
                    <= limits[r["case"].stage][1] for r in missed)
        out.append(f"{len(missed)} of the CQM and MIP rows miss their goal; in them compiling takes "
                   f"{min(shares):.0%} to {max(shares):.0%} of our road, and the bridge alone (from the compiled "
                   f"instance to the solver's model) is within the goal in {alone} of the {len(missed)}.")
    slow = [r for r in rows if r["case"].stage == "evaluate"
            and r["ours"]["seconds"] / r["dimod_energies"]["seconds"] > 3.0]
    if slow:
        parts = ", ".join(f"{r['case'].label}: {r['ours']['seconds'] / SAMPLES * 1e6:.0f} us per read against "
                          f"{r['dimod_energies']['seconds'] / SAMPLES * 1e6:.1f} us" for r in slow)
        out.append(f"Evaluation misses its goal in {len(slow)} row(s) ({parts}): each read has a fixed cost "
                   "(its dict read, every constraint instance evaluated, the violation arrays made) that weighs "
                   "most on small instances.")
    return out


def machine() -> dict:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as info:
            memory = f"{int(info.readline().split()[1]) / 1024 ** 2:.0f} GiB"
    except OSError:
        pass

    def version(name):
        try:
            return importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            return "(in-place build)" if name == "calyxa_transpiler" else "not installed"

    return {
        "cpu": cpu, "memory": memory,
        "cores": f"{usable} of {os.cpu_count()}" if (usable := len(os.sched_getaffinity(0))) < os.cpu_count()
        else str(usable),
        "load": " ".join(f"{x:.1f}" for x in os.getloadavg()),
        "python": platform.python_version(), "system": f"{platform.system()} {platform.release()}",
        "versions": ", ".join(f"{n} {version(n)}" for n in ("calyxa_transpiler", "numpy", "dimod", "mip", "pyqubo",
                                                             "amplify")),
    }


def write_markdown(path: str, rows: list[dict], met: list, info: dict, command: str, repeat: int,
                   elapsed: float, plot: str) -> None:
    def line(values):
        return "| " + " | ".join(v.replace("|", "\\|") for v in values) + " |"

    text = [
        "# Benchmarks",
        "",
        f"Made by `{command}` on {datetime.date.today().isoformat()} in {elapsed / 60:.1f} minutes.",
        "",
        f"Machine: {info['cpu']}, {info['cores']} cores, {info['memory']}, {info['system']}, "
        f"Python {info['python']}; {info['versions']}. Load average when the run started: {info['load']} "
        "(other work on the machine slows single figures, hence the best of several fresh processes).",
        "",
        "Each side starts from the same instance data. Ours is the package's whole road from the model "
        "(compile included) to the object a solver takes; PyQUBO builds its expression, compiles it and "
        "makes the QUBO; Amplify builds array variables, its objective by `einsum` and its constraints by "
        "`one_hot` (with our weights) and hands over `to_unconstrained_poly().as_dict()`, its one dict (the "
        "constant under the key `()`); dimod and python-mip build the same model from arrays and lists made from the data "
        "(making them is timed, as the `arrays` phase for dimod); the floor is the bare cost of making the "
        "output: the same dicts built from ready numpy index and coefficient arrays, key tuples and floats "
        "made in the timed part (for compile alone, with each variable's bounds as the values the registry "
        "holds). Before anything is timed, every peer's output is checked equal to ours "
        "(the same QUBO up to key order; the same CQM with each constraint's constant moved to one side; the "
        "same python-mip model; the same objective values; for the floor the same entries or the same number "
        "of terms). Times are in seconds, best of "
        f"{repeat} fresh processes after an untimed warm-up on a tiny instance; ratios are time ratios "
        "(below 1: ours is faster); memory is the peak resident growth during the timed road, in MB.",
        "",
        "The bounded knapsack's QUBO stops at 1,000 items: its capacity penalty is dense, and at 10,000 items "
        "it has about 2 x 10^8 entries over some 20,000 bits, more than the machine's memory holds.",
        "",
        line(COLUMNS),
        line(["---"] * 3 + ["---:", "---", "---", "---:", "---", "---:", "---:", "---:", "---:", "---", "---:",
                            "---:", "---:", "---:", "---:"]),
        *(line(cells(r)) for r in rows),
        "",
        "## Goals",
        "",
        "The CQM and MIP rows compare the whole road (compile and bridge) with the peer's whole path; the "
        "ratio of the bridge alone (from the compiled instance) is given beside it.",
        "",
        line(["goal", "measured", "met"]),
        line(["---", "---", "---"]),
        *(line([g, m, "yes" if ok else "**no**"]) for g, m, ok in met),
        "",
        *(f"- {n}" for n in notes(rows, met)),
        "",
        f"![time against problem size]({os.path.basename(plot)})",
        "",
    ]
    with open(path, "w") as out:
        out.write("\n".join(text))


PANELS = [("qubo", "tsp"), ("qubo", "graph_colouring"), ("qubo", "bounded_knapsack"), ("qubo", "max_cut"),
          ("qubo", "knapsack"), ("cqm", "tsp"),
          ("cqm", "bounded_knapsack"), ("mip", "bounded_knapsack"), ("mip", "bin_packing"), ("evaluate", "tsp"),
          ("compile", "tsp")]


def write_plot(path: str, rows: list[dict], info: dict) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    fig, axes = plt.subplots(4, 3, figsize=(15, 16.5))
    styles = {"ours": dict(color="tab:blue", marker="o", lw=2), "floor": dict(color="0.45", marker="s", ls=":"),
              "peer": dict(color="tab:red", marker="^", ls="--"), "amplify": dict(color="tab:green", marker="v", ls="--")}
    for ax, (stage, model) in zip(axes.flat, PANELS):
        panel = sorted((r for r in rows if (r["case"].stage, r["case"].model) == (stage, model)),
                       key=lambda r: r["case"].size)
        ax.set_title(f"{STAGES[stage]}: {MODEL_NAMES[model]}", fontsize=11)
        if not panel:
            ax.set_axis_off()
            continue
        sizes = [r["case"].size for r in panel]
        for side in panel[0]["case"].sides:
            kind = side if side in ("ours", "floor", "amplify") else "peer"
            name = "calyxa_transpiler" if side == "ours" else "floor" if side == "floor" else PEER_NAMES[side]
            present = [r for r in panel if side in r]  # PyQUBO sits out the largest TSP
            ax.plot([r["case"].size for r in present], [r[side]["seconds"] for r in present], label=name,
                    **styles[kind])
        if stage in ("qubo", "cqm", "mip"):
            after = [r["ours"]["seconds"] - r["ours"]["phases"]["compile"] for r in panel]
            ax.plot(sizes, after, label="calyxa_transpiler, compile left out", color="tab:blue", marker=".", ls="-.",
                    alpha=0.5)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(sizes, [f"{x:,}" for x in sizes])
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xlabel(SIZE_NAMES[model] + (f" ({SAMPLES:,} reads)" if stage == "evaluate" else ""))
        ax.set_ylabel("seconds (best of the runs)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    for ax in axes.flat[len(PANELS):]:
        ax.set_axis_off()
    fig.suptitle(f"calyxa_transpiler against its peers: time against problem size\n"
                 f"{info['cpu']}, {info['cores']} cores, Python {info['python']}", fontsize=12)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run: the smallest sizes, one process each")
    parser.add_argument("--repeat", type=int, help="fresh processes per side and case (default 3, quick 1)")
    parser.add_argument("--stages", default=",".join(STAGES), help="comma-separated among " + ", ".join(STAGES))
    parser.add_argument("--out", help="where to write benchmarks.md and benchmarks.png "
                                      "(default: build/bench/ for a full run; a quick run writes nothing)")
    parser.add_argument("--worker", nargs=2, metavar=("SIDE", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(*args.worker)))
        return

    import calyxa_transpiler

    global SCRATCH
    SCRATCH = tempfile.TemporaryDirectory(prefix="calyxa-bench-")
    repeat = args.repeat or (1 if args.quick else 3)
    stages = args.stages.split(",")
    unknown = set(stages) - set(STAGES)
    if unknown:
        parser.error(f"unknown stages: {', '.join(sorted(unknown))}")
    selected = [c for c in CASES.values() if c.stage in stages and (c.quick or not args.quick)]
    out = args.out or (None if args.quick else os.path.join(ROOT, "build", "bench"))
    needed = [m for stage in stages for m in STAGE_NEEDS.get(stage, [])] + (["matplotlib"] if out else [])
    missing = [m for m in dict.fromkeys(needed) if importlib.util.find_spec(m) is None]
    if missing:
        sys.exit(f"not installed: {', '.join(missing)}, of the `bench` extra (`make bench` installs it; "
                 f"or pip install {' '.join(missing)})")
    info = machine()
    print(f"calyxa_transpiler from {os.path.dirname(calyxa_transpiler.__file__)}")
    print(f"{info['cpu']}, {info['cores']} cores, {info['memory']}, Python {info['python']}, "
          f"load {info['load']}; {info['versions']}")
    print(f"{len(selected)} cases, best of {repeat} fresh processes per side; times in s, memory in MB\n")
    print_header(WIDTHS)
    started = time.perf_counter()
    rows = []
    for case in selected:
        rows.append(measure(case, repeat))
        print_row(rows[-1], WIDTHS)
    elapsed = time.perf_counter() - started
    met = goals(rows, elapsed, full=len(selected) == len(CASES))
    print()
    for goal, measured, ok in met:
        print(f"  {'met    ' if ok else 'NOT MET'}  {goal}: {measured}")
    for note in notes(rows, met):
        print(f"\n{note}")
    if out:
        os.makedirs(out, exist_ok=True)
        plot = os.path.join(out, "benchmarks.png")
        write_plot(plot, rows, info)
        command = "make bench" if not (args.quick or args.repeat or args.stages != ",".join(STAGES)) \
            else "python benchmarks/suite.py " + " ".join(sys.argv[1:])
        if len(os.sched_getaffinity(0)) < os.cpu_count():  # run on some of the cores only
            command = f"taskset -c {','.join(map(str, sorted(os.sched_getaffinity(0))))} {command}"
        write_markdown(os.path.join(out, "benchmarks.md"), rows, met, info, command, repeat, elapsed, plot)
        print(f"\nwrote {os.path.join(out, 'benchmarks.md')} and {plot}")


if __name__ == "__main__":
    main()
