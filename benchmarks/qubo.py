"""Model to QUBO dictionary: time and peak memory against the floor and against PyQUBO.

    python benchmarks/qubo.py [--repeat N] [--sizes 20,50,100]

For the travelling salesman of `examples/models.py` with n cities (n^2 binary variables, about
2 n^3 QUBO entries), each of these runs in fresh processes:

- ours:   compile_model, transpile_to_pubo, get_qubo_dict (penalty multiplier: the largest
          distance), each phase timed;
- floor:  the same QUBO entries handed over as numpy arrays (rows, columns, coefficients, made
          beforehand and not timed), turned into the dict: one int object per bit, the key
          tuples and the float values made and inserted: the cost of the output alone;
- pyqubo: (when installed: the `bench` extra) the same formulation in PyQUBO, its whole road
          timed: building the expression, `compile`, `to_qubo`.

Before anything is timed, one process per size builds all three and checks that they hold the
same entries and the same constant (PyQUBO's labels 'x[i][t]' mapped to our bit indices, pairs
unordered). Every timed process first runs its road on a 4-city instance (untimed), so one-time
costs (loading modules, first dispatches) stay out. Time is the best of --repeat processes. Peak
memory is the growth of the process's resident high-water mark over its resident size just before
the timed work (the mark is reset there through /proc/self/clear_refs), the lowest of the runs.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from operator import itemgetter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WARMUP_CITIES = 4
CHUNK = 1 << 16


def instance(n: int):
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import models

    data = models.tsp_data(num_cities=n, seed=0)
    weight = int(data["d"].max())
    multipliers = {"one_city_per_step": weight, "one_step_per_city": weight}
    return models, data, multipliers


# --- the three roads ------------------------------------------------------------------------------


def ours(n: int, timings: dict | None = None):
    from calyxa_transpiler.core.compile.compile import compile_model
    from calyxa_transpiler.core.pubo.to_pubo import transpile_to_pubo

    models, data, multipliers = instance(n)
    problem = models.tsp()
    start = time.perf_counter()
    compiled = compile_model(problem, data)
    compiled_at = time.perf_counter()
    hexmold = transpile_to_pubo(compiled)
    built_at = time.perf_counter()
    qubo, constant = hexmold.get_qubo_dict(multipliers=multipliers)
    done = time.perf_counter()
    if timings is not None:
        timings.update(compile=compiled_at - start, transpile=built_at - compiled_at, qubo=done - built_at)
    return qubo, constant, compiled


def floor_arrays(n: int):
    """The QUBO of the formulation as numpy arrays (a <= b), with the bit numbering of `ours`."""
    import numpy as np

    from calyxa_transpiler.core.compile.compile import compile_model

    models, data, multipliers = instance(n)
    d = data["d"]
    weight = multipliers["one_city_per_step"]
    # The bit of x[i, t], as compilation numbers the variables (in order of first mention).
    registry = compile_model(models.tsp(), models.tsp_data(num_cities=n, seed=0)).var_map.var_map["x"]
    bit = np.empty((n, n), dtype=np.int64)
    for (i, t), index in registry.items():
        bit[i, t] = index
    rows, cols, coeffs = [], [], []
    # objective: d[i, j] x[i, t] x[j, t + 1] for i != j
    i, j, t = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = i != j
    a, b = bit[i[keep], t[keep]], bit[j[keep], (t[keep] + 1) % n]
    rows.append(np.minimum(a, b)), cols.append(np.maximum(a, b)), coeffs.append(d[i[keep], j[keep]] * 1.0)
    # each one-hot group g of bits (a row or a column of x): A (sum g - 1)^2 = A (1 - sum g + 2 sum pairs)
    for group in [bit[:, s] for s in range(n)] + [bit[s, :] for s in range(n)]:
        p, q = np.triu_indices(n, 1)
        a, b = group[p], group[q]
        rows.append(np.minimum(a, b)), cols.append(np.maximum(a, b)), coeffs.append(np.full(len(p), 2.0 * weight))
    rows.append(bit.ravel()), cols.append(bit.ravel()), coeffs.append(np.full(n * n, -2.0 * weight))
    return np.concatenate(rows), np.concatenate(cols), np.concatenate(coeffs), float(2 * n * weight)


def floor(arrays):
    rows, cols, coeffs, constant = arrays
    ints = list(range(int(max(rows.max(), cols.max())) + 1))  # one int object per bit
    qubo = {}
    for s in range(0, len(rows), CHUNK):
        a = itemgetter(*rows[s:s + CHUNK].tolist())(ints)
        b = itemgetter(*cols[s:s + CHUNK].tolist())(ints)
        qubo.update(zip(zip(a, b), coeffs[s:s + CHUNK].tolist()))
    return qubo, constant


def pyqubo_road(n: int, timings: dict | None = None):
    import pyqubo

    models, data, multipliers = instance(n)
    d = data["d"].tolist()
    weight = multipliers["one_city_per_step"]
    start = time.perf_counter()
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    objective = sum(d[i][j] * x[i, t] * x[j, (t + 1) % n]
                    for i in range(n) for j in range(n) if i != j for t in range(n))
    steps = sum((sum(x[i, t] for i in range(n)) - 1) ** 2 for t in range(n))
    cities = sum((sum(x[i, t] for t in range(n)) - 1) ** 2 for i in range(n))
    expression = objective + weight * steps + weight * cities
    built_at = time.perf_counter()
    model = expression.compile()
    compiled_at = time.perf_counter()
    qubo, constant = model.to_qubo()
    done = time.perf_counter()
    if timings is not None:
        timings.update(build=built_at - start, compile=compiled_at - built_at, qubo=done - compiled_at)
    return qubo, constant


def have_pyqubo() -> bool:
    try:
        import pyqubo  # noqa: F401
    except ImportError:
        return False
    return True


# --- checks and measurements, each in its own process ------------------------------------------


def rss_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def same(name: str, got: dict, got_constant, want: dict, want_constant) -> None:
    if len(got) != len(want) or abs(got_constant - want_constant) > 1e-9:
        raise SystemExit(f"{name}: {len(got)} entries and constant {got_constant}, "
                         f"expected {len(want)} and {want_constant}")
    for key, value in want.items():
        if abs(got.get(key, float("nan")) - value) > 1e-9:
            raise SystemExit(f"{name}: {key} is {got.get(key)}, expected {value}")


def check(n: int) -> dict:
    qubo, constant, compiled = ours(n)
    # Ours in canonical form: pairs (a, b) with a <= b.
    if any(a > b for a, b in qubo):
        raise SystemExit("ours: a key with its indices out of order")
    rows, cols, coeffs, floor_constant = arrays = floor_arrays(n)
    same("floor", *floor(arrays), qubo, constant)
    out = {"entries": len(qubo)}
    if have_pyqubo():
        theirs, their_constant = pyqubo_road(n)
        index = {f"x[{i}][{t}]": k for (i, t), k in compiled.var_map.var_map["x"].items()}
        mapped = {}
        for (u, v), value in theirs.items():
            a, b = sorted((index[u], index[v]))
            mapped[a, b] = mapped.get((a, b), 0.0) + value
        same("pyqubo", mapped, their_constant, qubo, constant)
        out["pyqubo"] = True
    return out


def measure(kind: str, n: int) -> dict:
    timings: dict = {}
    if kind == "ours":
        ours(WARMUP_CITIES)
        run = lambda: ours(n, timings)  # noqa: E731
    elif kind == "floor":
        floor(floor_arrays(WARMUP_CITIES))
        arrays = floor_arrays(n)
        run = lambda: floor(arrays)  # noqa: E731
    else:
        pyqubo_road(WARMUP_CITIES)
        run = lambda: pyqubo_road(n, timings)  # noqa: E731
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # reset the resident high-water mark
    base = rss_kb("VmRSS")
    start = time.perf_counter()
    result = run()
    seconds = time.perf_counter() - start
    peak = rss_kb("VmHWM") - base
    del result
    return {"seconds": seconds, "peak_kb": peak, **timings}


def run_worker(*args: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--worker", *args], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per measurement")
    parser.add_argument("--sizes", default="20,50,100", help="comma-separated numbers of cities")
    parser.add_argument("--worker", nargs=2, metavar=("KIND", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind, n = args.worker[0], int(args.worker[1])
        print(json.dumps(check(n) if kind == "check" else measure(kind, n)))
        return

    kinds = ["ours", "floor"] + (["pyqubo"] if have_pyqubo() else [])
    if "pyqubo" not in kinds:
        print("PyQUBO is not installed (pip install '.[bench]'): its columns are left out.\n")
    head = (f"{'TSP n':>5}{'entries':>10}  {'compile':>8}{'transp.':>8}{'qubo':>7}{'ours s':>8}{'floor s':>8}"
            f"{'x floor':>8}  {'pyqubo s':>9}{'x ours':>7}  {'ours MB':>8}{'floor MB':>9}{'x floor':>8}"
            f"{'pyqubo MB':>10}")
    print(head)
    print("-" * len(head))
    for n in map(int, args.sizes.split(",")):
        checked = run_worker("check", str(n))
        best = {}
        for kind in kinds:
            runs = [run_worker(kind, str(n)) for _ in range(args.repeat)]
            fastest = min(runs, key=lambda r: r["seconds"])
            best[kind] = {**fastest, "peak_kb": min(r["peak_kb"] for r in runs)}
        o, f = best["ours"], best["floor"]
        mb = {k: v["peak_kb"] / 1024 for k, v in best.items()}
        line = (f"{n:>5}{checked['entries']:>10}  {o['compile']:>8.3f}{o['transpile']:>8.3f}{o['qubo']:>7.3f}"
                f"{o['seconds']:>8.3f}{f['seconds']:>8.3f}{o['seconds'] / f['seconds']:>7.1f}x  ")
        if "pyqubo" in best:
            line += f"{best['pyqubo']['seconds']:>9.3f}{best['pyqubo']['seconds'] / o['seconds']:>6.1f}x  "
        else:
            line += f"{'-':>9}{'-':>7}  "
        line += f"{mb['ours']:>8.1f}{mb['floor']:>9.1f}{mb['ours'] / mb['floor']:>7.1f}x"
        line += f"{mb['pyqubo']:>10.1f}" if "pyqubo" in mb else f"{'-':>10}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
