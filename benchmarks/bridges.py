"""Building the dimod CQM of a compiled instance, against dimod building the same model itself.

    python benchmarks/bridges.py [--repeat N] [--cases tsp50,knapsack10k] [--generic]

Cases: the example TSP with n = 50 cities (2,500 binary variables, 122,500 quadratic objective
terms, 100 one-hot constraints) and the example bounded knapsack with 10,000 items (10,000 integer
variables, one capacity constraint). Each figure is the best of --repeat fresh processes; every
process first builds a tiny instance of the same model untimed, so one-time costs stay out.

- quadrel:  `transpile_quadrel_cqm(compiled)` then `builder.get_model()` (the compiled instance is
            made before the clock starts);
- dimod:    dimod building the same model from ready arrays and term lists made from the instance
            data (untimed): `BinaryQuadraticModel.from_numpy_vectors` for the TSP objective, a
            `QuadraticModel` with its integer variables and `add_linear_from` for the knapsack one,
            `set_objective`, and `add_constraint_from_iterable` per constraint with the same tuple
            labels and constraint labels;
- generic:  (with --generic) quadrel with its bulk path switched off, i.e. dimod's arithmetic one
            monomial at a time; one process, not repeated.

Before anything is timed, one process builds both models and checks them equal: the same
variables with the same vartypes and bounds, the same constraint labels and senses, the same
biases, and the same constants once each constraint's right side is moved to its left side (quadrel
keeps the constant as the left side's offset against 0, dimod's path puts it on the right).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# name -> (example model, generator arguments, generator arguments of the warm-up)
CASES = {
    "tsp50": ("tsp", dict(num_cities=50, seed=0), dict(num_cities=4, seed=1)),
    "knapsack10k": ("bounded_knapsack", dict(num_items=10_000, seed=0), dict(num_items=5, seed=1)),
}


# --- dimod's own path ---------------------------------------------------------------------------


def prepare_tsp(data):
    """Arrays and term lists for the TSP model, from the instance data."""
    import numpy as np

    d = np.asarray(data["d"])
    n = d.shape[0]
    labels = [("x", (i, t)) for i in range(n) for t in range(n)]
    i, j, t = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = i != j
    rows = (i * n + t)[keep]
    cols = (j * n + (t + 1) % n)[keep]
    biases = d[i, j][keep].astype(np.float64)
    step = [([(labels[c * n + s], 1.0) for c in range(n)], f"one_city_per_step_({s},)") for s in range(n)]
    city = [([(labels[c * n + s], 1.0) for s in range(n)], f"one_step_per_city_({c},)") for c in range(n)]
    return labels, np.zeros(n * n), rows.astype(np.int64), cols.astype(np.int64), biases, step + city


def dimod_tsp(prepared):
    import dimod

    labels, linear, rows, cols, biases, constraints = prepared
    objective = dimod.BinaryQuadraticModel.from_numpy_vectors(
        linear, (rows, cols, biases), 0.0, dimod.BINARY, variable_order=labels)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(objective)
    for terms, label in constraints:
        cqm.add_constraint_from_iterable(terms, "==", rhs=1, label=label)
    return cqm


def prepare_knapsack(data):
    import numpy as np

    n = len(data["v"])
    labels = [("y", (i,)) for i in range(n)]
    upper = np.asarray(data["u"], dtype=np.float64).tolist()
    objective = list(zip(labels, (-np.asarray(data["v"], dtype=np.float64)).tolist()))  # maximised
    capacity = list(zip(labels, np.asarray(data["w"], dtype=np.float64).tolist()))
    return labels, upper, objective, capacity, float(data["W"])


def dimod_knapsack(prepared):
    import dimod

    labels, upper, objective, capacity, limit = prepared
    qm = dimod.QuadraticModel()
    for label, ub in zip(labels, upper):
        qm.add_variable(dimod.INTEGER, label, lower_bound=0.0, upper_bound=ub)
    qm.add_linear_from(objective)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(qm)
    cqm.add_constraint_from_iterable(capacity, "<=", rhs=limit, label="capacity_()")
    return cqm


DIMOD = {"tsp": (prepare_tsp, dimod_tsp), "bounded_knapsack": (prepare_knapsack, dimod_knapsack)}


# --- equality ------------------------------------------------------------------------------------


def canonical(cqm):
    """Everything the model holds, constants moved to the left side of each constraint."""

    def expression(e):
        return (
            {v: float(b) for v, b in e.linear.items()},
            {frozenset(uv): float(b) for uv, b in e.quadratic.items()},
        )

    variables = {v: (cqm.vartype(v), cqm.lower_bound(v), cqm.upper_bound(v)) for v in cqm.variables}
    constraints = [
        (label, c.sense, expression(c.lhs), float(c.lhs.offset) - float(c.rhs))
        for label, c in cqm.constraints.items()
    ]
    return variables, constraints, expression(cqm.objective), float(cqm.objective.offset)


# --- processes -----------------------------------------------------------------------------------


def child(kind: str, case: str) -> float:
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import models

    from calyxa_transpiler.core.compile.compile import compile_model
    from calyxa_transpiler.core.dimod import quadrel

    name, args, warm = CASES[case]
    build, generate = models.EXAMPLES[name]
    prepare, own_path = DIMOD[name]

    def ours(data):
        compiled = compile_model(build(), data)
        start = time.perf_counter()
        quadrel.transpile_quadrel_cqm(compiled).get_model()
        return time.perf_counter() - start

    def theirs(data):
        prepared = prepare(data)
        start = time.perf_counter()
        own_path(prepared)
        return time.perf_counter() - start

    if kind == "check":
        data = generate(**args)
        runs = quadrel._bulk_runs()
        mine = quadrel.transpile_quadrel_cqm(compile_model(build(), data)).get_model()
        assert quadrel._bulk_runs() == runs + 1, "the bulk path did not run"
        assert canonical(mine) == canonical(own_path(prepare(data))), f"{case}: the models differ"
        return 0.0
    if kind == "generic":
        quadrel._force_generic = True
    timer = theirs if kind == "dimod" else ours
    timer(generate(**warm))
    return timer(generate(**args))


def run(kind: str, case: str) -> float:
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--case", case],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--generic", action="store_true", help="also time the bulk path switched off")
    parser.add_argument("--child")
    parser.add_argument("--case")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args.case)))
        return

    cases = args.cases.split(",")
    print(f"dimod CQM construction (best of {args.repeat} processes; ms)")
    header = f"  {'case':12} {'quadrel':>9} {'dimod':>9} {'ratio':>7}"
    print(header + (f" {'generic':>10} {'generic/quadrel':>16}" if args.generic else ""))
    for case in cases:
        run("check", case)
        best = {kind: min(run(kind, case) for _ in range(args.repeat)) for kind in ("quadrel", "dimod")}
        line = f"  {case:12} {best['quadrel'] * 1e3:9.1f} {best['dimod'] * 1e3:9.1f} {best['quadrel'] / best['dimod']:6.2f}x"
        if args.generic:
            generic = run("generic", case)
            line += f" {generic * 1e3:10.0f} {generic / best['quadrel']:15.0f}x"
        print(line)


if __name__ == "__main__":
    main()
