"""Compile time and peak memory against the floor.

    python benchmarks/compile.py [--repeat N] [--cases tsp20,tsp50,tsp100,binpack,knap1k,quad100,...]

For each case (the example TSP with n = 20, 50 and 100 cities, a bin packing with integer
variables, the bounded knapsack with 1,000, 10,000 and 100,000 integer variables bounded
by an array, and the dense quadratic form sum_{i,j} Q[i,j] x[i] x[j] with n = 100, 300 and
1,000 binary variables; instance data as numpy arrays) three kinds of fresh processes run with the same
imports and the same instance:

- baseline: imports, builds the model and its instance, and stops;
- compile:  then calls `compile_model`;
- floor:    then builds plain Python dicts holding the same terms as the compiled instance
            (registry, objective, one dict per constraint instance), their keys and coefficients
            computed with numpy: the cost of the output alone. Each entry's bounds are the values
            the registry holds (a fresh `np.array` of a scalar bound, the entry of an array bound
            as numpy gives it), in a tuple where the registry has a record of its own.

Every process first compiles a tiny instance of the same model and builds its floor (untimed),
so what is timed is the steady state a user compiling many instances sees: one-time costs (loading
the node modules on first use, the first dispatch of each converter) stay out of both figures.
Time is the wall time of the compile (or of the floor's construction), the best of --repeat
processes. Memory is the growth of the process's peak RSS over the baseline process's peak.
The table gives both and their ratios (compile / floor).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from operator import itemgetter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# name -> (model, generator arguments)
CASES = {
    "tsp20": ("tsp", dict(num_cities=20, seed=0)),
    "tsp50": ("tsp", dict(num_cities=50, seed=0)),
    "tsp100": ("tsp", dict(num_cities=100, seed=0)),
    "binpack": ("bin_packing", dict(num_types=300, num_bins=120, seed=0)),
    "knap1k": ("bounded_knapsack", dict(num_items=1_000, seed=0)),
    "knap10k": ("bounded_knapsack", dict(num_items=10_000, seed=0)),
    "knap100k": ("bounded_knapsack", dict(num_items=100_000, seed=0)),
    "quad100": ("quadratic_form", dict(num_vars=100, seed=0)),
    "quad300": ("quadratic_form", dict(num_vars=300, seed=0)),
    "quad1000": ("quadratic_form", dict(num_vars=1_000, seed=0)),
}
# model -> generator arguments of the untimed warm-up instance
WARMUP = {"tsp": dict(num_cities=4, seed=1), "bin_packing": dict(num_types=3, num_bins=2, seed=1),
          "bounded_knapsack": dict(num_items=5, seed=1), "quadratic_form": dict(num_vars=4, seed=1)}


# --- the floor: the compiled instance's terms as plain dicts ------------------------------------


def floor_tsp(data):
    import numpy as np

    d = data["d"]
    N = d.shape[0]
    index = np.arange(N * N).reshape(N, N)  # x[i, t]
    ints = list(range(N * N))
    var_map = {"x": {(i, t): ints[i * N + t] for i in range(N) for t in range(N)}}
    # One city i at a time, so that no temporary grows with the number of terms; the keys hold
    # one int object per variable, as a registry hands them out.
    objective_terms = {}
    following = index[:, (np.arange(N) + 1) % N]  # x[j, (t + 1) % N]
    for i in range(N):
        others = np.delete(np.arange(N), i)
        a = itemgetter(*np.broadcast_to(index[i], (N - 1, N)).ravel().tolist())(ints)
        b = itemgetter(*following[others].ravel().tolist())(ints)
        c = [v for v in d[i, others].astype(float).tolist() for _ in range(N)]
        objective_terms.update(zip(zip(a, b), c))
    objective = (objective_terms, 0.0)
    rows, cols = index.tolist(), index.T.tolist()
    constraint = {
        "one_city_per_step": {(s,): ({(k,): 1.0 for k in cols[s]}, -1.0) for s in range(N)},
        "one_step_per_city": {(r,): ({(k,): 1.0 for k in rows[r]}, -1.0) for r in range(N)},
    }
    return var_map, objective, constraint


def floor_bin_packing(data):
    import numpy as np

    w, c, C, B, U = data["w"], data["c"], data["C"], data["B"], data["U"]
    T = w.shape[0]
    y_index = list(range(B))
    n_index = (B + np.arange(T * B)).reshape(T, B)
    var_map = {"y": {(b,): b for b in range(B)},
               "n": {(t, b): int(n_index[t, b]) for t in range(T) for b in range(B)}}
    integer_bound = {"n": {(t, b): (np.array(0), np.array(U)) for t in range(T) for b in range(B)}}
    objective = ({(b,): 1.0 for b in y_index}, 0.0)
    rows, cols = n_index.tolist(), n_index.T.tolist()
    weights = w.astype(float).tolist()
    constraint = {
        "all_packed": {(t,): ({(k,): 1.0 for k in rows[t]}, -float(c[t])) for t in range(T)},
        "capacity": {
            (b,): ({**{(k,): wt for k, wt in zip(cols[b], weights)}, (b,): -float(C)}, 0.0) for b in range(B)
        },
    }
    return var_map, integer_bound, objective, constraint


def floor_bounded_knapsack(data):
    import numpy as np

    v, w, u, W = data["v"], data["w"], data["u"], data["W"]
    n = v.shape[0]
    # The registry's two dicts share their key tuples; each polynomial has keys of its own.
    keys = [(i,) for i in range(n)]
    var_map = {"y": dict(zip(keys, range(n)))}
    integer_bound = {"y": {k: (np.array(0), ub) for k, ub in zip(keys, u)}}
    objective = ({(i,): c for i, c in enumerate(v.tolist())}, 0)
    constraint = {"capacity": {(): ({(i,): c for i, c in enumerate(w.tolist())}, -W)}}
    return var_map, integer_bound, objective, constraint


def floor_quadratic_form(data):
    import numpy as np

    Q = data["Q"]
    n = Q.shape[0]
    var_map = {"x": {(i,): i for i in range(n)}}
    # x[i] x[j] and x[j] x[i] are one term, keyed by the ordered pair; x[i] x[i] keeps its pair.
    both = Q + Q.T
    np.fill_diagonal(both, np.diagonal(Q))
    rows, cols = np.triu_indices(n)
    ints = list(range(n))
    keys = zip(itemgetter(*rows.tolist())(ints), itemgetter(*cols.tolist())(ints))
    objective = (dict(zip(keys, both[rows, cols].tolist())), 0)
    return var_map, objective, {}


# model -> its floor
FLOORS = {"tsp": floor_tsp, "bin_packing": floor_bin_packing, "bounded_knapsack": floor_bounded_knapsack,
          "quadratic_form": floor_quadratic_form}


def count_floor_terms(result) -> int:
    objective, constraint = result[-2], result[-1]
    return len(objective[0]) + sum(len(coeff) for table in constraint.values() for coeff, _ in table.values())


def count_compiled_terms(compiled) -> int:
    polys = [compiled.objective]
    polys += [p for table in compiled.constraint.values() for p in table.values()]
    polys += [p for table in compiled.penalty.values() for p in table.values()]
    return sum(len(p.coeff) for p in polys)


# --- one measurement in this process ------------------------------------------------------------


def worker(kind: str, case: str) -> dict:
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import models  # noqa: E402

    from calyxa_transpiler.core.compile.compile import compile_model  # noqa: E402

    model, arguments = CASES[case]
    build, generate = models.EXAMPLES[model]
    problem = build()
    data = generate(**arguments)
    floors = FLOORS
    tiny = generate(**WARMUP[model])
    compile_model(problem, tiny)
    floors[model](tiny)
    out = {"kind": kind, "case": case}
    if kind != "baseline":
        start = time.perf_counter()
        if kind == "compile":
            result = compile_model(problem, data)
        else:
            result = floors[model](data)
        out["seconds"] = time.perf_counter() - start
        out["terms"] = count_compiled_terms(result) if kind == "compile" else count_floor_terms(result)
    out["peak_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return out


def run_worker(kind: str, case: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--worker", kind, case], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per measurement (best time, lowest peak)")
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated among " + ", ".join(CASES))
    parser.add_argument("--worker", nargs=2, metavar=("KIND", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(*args.worker)))
        return

    header = f"{'case':<9}{'terms':>10}{'compile s':>11}{'floor s':>10}{'ratio':>8}   {'compile MB':>10}{'floor MB':>10}{'ratio':>8}"
    print(header)
    print("-" * len(header))
    for case in args.cases.split(","):
        best = {}
        for kind in ("baseline", "compile", "floor"):
            runs = [run_worker(kind, case) for _ in range(args.repeat)]
            best[kind] = {
                "seconds": min(r.get("seconds", 0.0) for r in runs),
                "peak_kb": min(r["peak_kb"] for r in runs),
                "terms": runs[0].get("terms"),
            }
        if best["compile"]["terms"] != best["floor"]["terms"]:
            raise SystemExit(f"{case}: the floor holds {best['floor']['terms']} terms, "
                             f"the compiled instance {best['compile']['terms']}")
        grow = {k: max(best[k]["peak_kb"] - best["baseline"]["peak_kb"], 1) / 1024 for k in ("compile", "floor")}
        t_c, t_f = best["compile"]["seconds"], best["floor"]["seconds"]
        print(f"{case:<9}{best['compile']['terms']:>10}{t_c:>11.3f}{t_f:>10.3f}{t_c / t_f:>7.1f}x"
              f"   {grow['compile']:>10.1f}{grow['floor']:>10.1f}{grow['compile'] / grow['floor']:>7.1f}x",
              flush=True)


if __name__ == "__main__":
    main()
