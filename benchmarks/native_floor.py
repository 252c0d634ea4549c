"""What the observable dicts of the QUBO road cost when C code builds them from ready arrays.

    python benchmarks/native_floor.py [--repeat N] [--cases tsp50,tsp100,tsp150,maxcut]

The road from a model to a QUBO dict must leave two kinds of dict a user can read: the compiled
polynomials' `coeff` (the objective and every constraint and penalty instance) and the final QUBO.
Everything between them (the binary models, our native maps) is the road's own business. This
script measures the least that making those dicts costs: our road is run once (untimed) to take
its entries as numpy arrays (keys, values, which QUBO keys are the compiled keys' very tuples),
then a small C extension (benchmarks/native_floor.c, compiled here with the system's C compiler)
builds the same dicts from those arrays with the C API: an int object per bit made once, a key
tuple per compiled entry, the QUBO reusing those tuples where the road does, a float object per
QUBO entry. Times are the best of --repeat fresh processes, each after a warm-up build.
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(ROOT, "build", "native_floor")
CASES = {
    "tsp50": ("tsp", dict(num_cities=50, seed=0)),
    "tsp100": ("tsp", dict(num_cities=100, seed=0)),
    "tsp150": ("tsp", dict(num_cities=150, seed=0)),
    "maxcut": ("max_cut", dict(num_nodes=800, num_edges=19_176, seed=0)),
}


def extension():
    """The compiled extension, built when missing or older than its source."""
    source = os.path.join(HERE, "native_floor.c")
    target = os.path.join(OUT, "native_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(OUT, exist_ok=True)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                        source, "-o", target], check=True)
    loader = importlib.machinery.ExtensionFileLoader("native_floor", target)
    spec = importlib.util.spec_from_loader("native_floor", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def prepare(name: str) -> str:
    """Our road once; its observable entries as arrays in OUT/<name>.npz."""
    import numpy as np

    sys.path[:0] = [ROOT, os.path.join(ROOT, "examples")]
    from benchmarks.suite import ours_qubo, instance

    model, args = CASES[name]
    build, data = instance(model, args)
    qubo, _, compiled, _ = ours_qubo(model, build(), data, {})
    polys = [compiled.objective.coeff]
    for table in (compiled.constraint, compiled.penalty):
        for instances in table.values():
            polys += [poly.coeff for poly in instances.values()]
    keys, lengths, values, floats, bounds, where = [], [], [], [], [0], {}
    for coeff in polys:
        for key, value in coeff.items():
            if len(key) > 2 or type(value) not in (int, float):
                raise SystemExit(f"{name}: an entry the floor does not model: {key}: {value!r}")
            where.setdefault(id(key), len(keys))
            keys.append((list(key) + [0, 0])[:2])
            lengths.append(len(key))
            values.append(float(value))
            floats.append(type(value) is float)
        bounds.append(len(keys))
    rows = [key[0] for key in qubo]
    cols = [key[1] for key in qubo]
    share = [where.get(id(key), -1) for key in qubo]
    path = os.path.join(OUT, name + ".npz")
    os.makedirs(OUT, exist_ok=True)
    np.savez(path, keys=np.array(keys, dtype=np.int64), lengths=np.array(lengths, dtype=np.int64),
             values=np.array(values), floats=np.array(floats, dtype=np.int64), bounds=np.array(bounds, dtype=np.int64),
             rows=np.array(rows, dtype=np.int64), cols=np.array(cols, dtype=np.int64),
             qvalues=np.array(list(qubo.values()), dtype=np.float64), share=np.array(share, dtype=np.int64))
    return path


def worker(path: str) -> dict:
    import numpy as np

    module = extension()
    with np.load(path) as saved:
        a = [saved[k] for k in ("keys", "lengths", "values", "floats", "bounds", "rows", "cols", "qvalues", "share")]
    small = [x[:0] for x in a[:4]] + [np.zeros(1, dtype=np.int64)] + [x[:0] for x in a[5:]]
    module.build(*small)  # warm-up
    start = time.perf_counter()
    polys, qubo = module.build(*a)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "compiled entries": int(a[1].size), "qubo entries": len(qubo),
            "shared keys": int((a[8] >= 0).sum())}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker)))
        return
    extension()
    for name in args.cases.split(","):
        path = prepare(name)
        runs = []
        for _ in range(args.repeat):
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", path], check=True,
                                  capture_output=True, text=True)
            runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
        best = min(runs, key=lambda r: r["seconds"])
        print(f"{name}: {best['seconds']:.3g} s for {best['compiled entries']:,} compiled entries and "
              f"{best['qubo entries']:,} QUBO entries ({best['shared keys']:,} QUBO keys shared with the compiled "
              f"ones), best of {args.repeat}", flush=True)


if __name__ == "__main__":
    main()
