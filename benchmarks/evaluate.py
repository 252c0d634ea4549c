"""Evaluating sampler reads against a compiled instance, beside dimod's energies.

    python benchmarks/evaluate.py [--repeat N] [--cities N] [--samples N]

The example TSP (n = 50 by default) is compiled once; 1,000 random reads are given as a sampler
gives them (dicts from variable index to numpy int8). Each figure is the best of --repeat fresh
processes, after an untimed warm-up call in the same process:

- evaluate:  `evaluate(reads, compiled)` (objective, every constraint value and violation, penalties);
- generic:   the same on 50 of the reads with the native path switched off, scaled to all reads;
- dimod:     `BinaryQuadraticModel.energies` of the objective alone, on the same reads given as one
             numpy array (the BQM built from the compiled objective, untimed).

The table gives the per-sample cost and the ratios evaluate / dimod and generic / evaluate.
Both results are checked equal (objective values) before anything is timed.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GENERIC_SAMPLES = 50


def setup(cities: int, samples: int):
    import numpy as np

    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import models

    from calyxa_transpiler.core.compile.compile import compile_model

    compiled = compile_model(models.tsp(), models.tsp_data(num_cities=cities, seed=0))
    n = compiled.var_map.var_num
    rng = np.random.default_rng(0)
    array = rng.integers(0, 2, size=(samples, n), dtype=np.int8)
    reads = [dict(zip(range(n), row)) for row in array]  # np.int8 values, as a sampler reads them
    return compiled, array, reads


def objective_bqm(compiled):
    """The compiled objective as a dimod BQM over every variable index (dimod's side of the race)."""
    import dimod

    objective = compiled.objective
    linear = {k[0]: c for k, c in objective.coeff.items() if len(k) == 1}
    quadratic = {k: c for k, c in objective.coeff.items() if len(k) == 2}
    bqm = dimod.BinaryQuadraticModel(linear, quadratic, objective.constant, "BINARY")
    bqm.add_variables_from((i, 0.0) for i in range(compiled.var_map.var_num))
    return bqm


def child(kind: str, cities: int, samples: int) -> float:
    import numpy as np

    from calyxa_transpiler.core.decode import evaluate

    ev = importlib.import_module("calyxa_transpiler.core.decode.evaluate")
    tm = importlib.import_module("calyxa_transpiler.core.decode.tallion")
    compiled, array, reads = setup(cities, samples)
    bqm = objective_bqm(compiled)
    order = list(range(array.shape[1]))

    if kind == "check":
        ours = evaluate(reads[:20], compiled).objective
        theirs = bqm.energies((array[:20], order))
        assert np.allclose(ours, theirs), "objective values differ from dimod's energies"
        return 0.0
    if kind == "evaluate":
        evaluate(reads[:5], compiled)
        start = time.perf_counter()
        evaluate(reads, compiled)
        return time.perf_counter() - start
    if kind == "generic":
        ev._force_generic = tm._force_generic = True
        evaluate(reads[:2], compiled)
        start = time.perf_counter()
        evaluate(reads[:GENERIC_SAMPLES], compiled)
        return (time.perf_counter() - start) * len(reads) / GENERIC_SAMPLES
    if kind == "dimod":
        bqm.energies((array[:5], order))
        start = time.perf_counter()
        bqm.energies((array, order))
        return time.perf_counter() - start
    raise ValueError(kind)


def run(kind: str, args) -> float:
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--cities", str(args.cities),
                          "--samples", str(args.samples)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cities", type=int, default=50)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args.cities, args.samples)))
        return
    run("check", args)
    best = {kind: min(run(kind, args) for _ in range(args.repeat)) for kind in ("evaluate", "generic", "dimod")}
    per = {k: v / args.samples * 1e6 for k, v in best.items()}
    print(f"evaluate: TSP n = {args.cities}, {args.samples} int8 reads (best of {args.repeat} processes)")
    print(f"  {'':10} {'total s':>9} {'per sample us':>14}")
    for kind in ("evaluate", "generic", "dimod"):
        print(f"  {kind:10} {best[kind]:9.3f} {per[kind]:14.1f}")
    print(f"  evaluate / dimod energies: {best['evaluate'] / best['dimod']:.2f}x; "
          f"generic / evaluate: {best['generic'] / best['evaluate']:.1f}x")


if __name__ == "__main__":
    main()
