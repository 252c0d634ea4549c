"""Substitution of a quadratic form, natively and through the Python-level protocol.

Run from the repository root after `make dev`:  PYTHONPATH=src python benchmarks/substitute.py

The tree is `sum_{i,j} d[i, j] * x[i] * x[j]` with `x` binary and `d` an n x n array of floats given
as a numpy array or as nested lists. Its floor is what merely building a dict of the same entries
costs in the same run: `{(i, j): row[j] for ...}` over the n^2 pairs, reading the nested list.
Times are the best of several runs, each with a fresh registry and instance data (built before
the clock starts). Peak memory is the growth of the peak RSS of a child process over a baseline
child that makes the same imports and the same data and stops there.
"""

import json
import os
import subprocess
import sys
import time

# BLAS worker threads spin beside the single-threaded work measured here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.substitutable_expr import expression as e
from calyxa_transpiler.core.substitute.substitutable_expr import foldex as f
from calyxa_transpiler.core.substitute.substitutable_expr import plurix as p
from calyxa_transpiler.core.substitute.substitutable_expr import variable as v


def tree():
    d = v.Placeholder("d", 2)
    i = v.Element("i", e.Number(0), v.ArrayLength(d, 0))
    j = v.Element("j", e.Number(0), v.ArrayLength(d, 1))
    x = v.DecisionVariable.create_binaryvar("x", (v.ArrayLength(d, 0),))
    body = p.MultipleOperator([v.Subscript(d, [i, j]), v.Subscript(x, [i]), v.Subscript(x, [j])], p.MultipleOpeKind.MUL)
    inner = f.Foldex(j, e.TrueCondition(), body, f.ReductionOpeKind.SUM)
    return f.Foldex(i, e.TrueCondition(), inner, f.ReductionOpeKind.SUM)


def data(n, kind):
    d = np.random.default_rng(n).random((n, n))
    return d if kind == "numpy" else d.tolist()


def fresh(d):
    return Indrel(var_map={}, var_num=0, integer_bound={}, continuous_bound={}), InstanceData({"d": d}, {}, ["d"])


def floor(rows):
    n = len(rows)
    return {(i, j): rows[i][j] for i in range(n) for j in range(n)}


def time_substitute(t, d, generic=False):
    registry, instance = fresh(d)
    e._force_generic = generic
    try:
        start = time.perf_counter()
        t.substitute(registry, instance)
        return time.perf_counter() - start
    finally:
        e._force_generic = False


def time_floor(rows):
    start = time.perf_counter()
    floor(rows)
    return time.perf_counter() - start


def peak_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(what, n, kind):
    """One measurement process: prints the peak RSS (KiB) reached while doing `what`, the peak
    having been reset to the current RSS once the imports and the data are in place."""
    d = data(n, kind)
    t = tree()
    registry, instance = fresh(d)
    rows = d.tolist() if kind == "numpy" else d
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # reset the peak RSS
    if what == "substitute":
        result = t.substitute(registry, instance)  # noqa: F841 (kept alive until the reading)
    elif what == "floor":
        result = floor(rows)  # noqa: F841
    print(json.dumps(peak_rss_kib()))


def peak(what, n, kind):
    out = subprocess.run([sys.executable, __file__, "--child", what, str(n), kind], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    t = tree()
    print(f"{'n':>4} {'d':>6} {'floor ms':>9} {'native ms':>10} {'ratio':>6} {'protocol ms':>12} {'ratio':>6} "
          f"{'floor MiB':>10} {'native MiB':>11} {'ratio':>6}")
    for n in (100, 300):
        for kind in ("numpy", "list"):
            d = data(n, kind)
            rows = d.tolist() if kind == "numpy" else d
            repeat = 25 if n == 100 else 5
            fl = min(time_floor(rows) for _ in range(repeat))
            nat = min(time_substitute(t, d) for _ in range(repeat))
            gen = min(time_substitute(t, d, generic=True) for _ in range(1 if n == 300 else 3))
            base = peak("baseline", n, kind)
            mem_floor = (peak("floor", n, kind) - base) / 1024
            mem_native = (peak("substitute", n, kind) - base) / 1024
            print(f"{n:>4} {kind:>6} {fl * 1e3:>9.2f} {nat * 1e3:>10.2f} {nat / fl:>6.2f} {gen * 1e3:>12.1f} "
                  f"{gen / fl:>6.1f} {mem_floor:>10.1f} {mem_native:>11.1f} {mem_native / max(mem_floor, 1e-9):>6.2f}")


if __name__ == "__main__":
    main()
