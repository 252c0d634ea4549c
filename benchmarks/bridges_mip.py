"""python-mip model construction: `transpile_lintrex` against python-mip building the same model.

    python benchmarks/bridges_mip.py [--repeat N] [--cases knapsack10k,binpack]

For each case (the bounded knapsack of `examples/models.py` with 10,000 items, and a bin packing
with integer variables) the instance is compiled once, untimed, and then fresh processes time:

- lintrex:  `transpile_lintrex(compiled)` and `get_model()`: variables, objective and constraints
            of a new CBC model (the expressions built at once, the module's own path);
- generic:  the same with `_force_generic` set: every expression through `_expr_lintrex`, the
            per-term `xsum` arithmetic;
- mip:      python-mip building the same model itself from the instance data as lists, the way a
            user would write it: `add_var` per variable, a `LinExpr` from lists per row,
            `add_constr`.

Before timing, one process builds the model both ways and checks that they hold the same thing:
name, sense, every variable (name, type, bounds, objective coefficient), the objective constant
and every row (name, coefficients in order, sense, right side). Each timing process first builds
a tiny instance's model (untimed), then takes the best of --inner builds; the table shows the best
over --repeat processes and the ratio lintrex / mip.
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

# name -> (model, generator arguments)
CASES = {
    "knapsack10k": ("bounded_knapsack", dict(num_items=10_000, seed=0)),
    "binpack": ("bin_packing", dict(num_types=300, num_bins=120, seed=0)),
}
WARMUP = {"bounded_knapsack": dict(num_items=5, seed=1), "bin_packing": dict(num_types=3, num_bins=2, seed=1)}


# --- python-mip building the model itself -------------------------------------------------------


def mip_bounded_knapsack(data: dict):
    import mip

    v, w, u, W = data["v"].tolist(), data["w"].tolist(), data["u"].tolist(), int(data["W"])
    model = mip.Model(name="bounded_knapsack", sense=mip.MAXIMIZE, solver_name="CBC")
    y = [model.add_var(f"y_{i}", lb=0, ub=u[i], var_type=mip.INTEGER) for i in range(len(v))]
    model.objective = mip.LinExpr(y, v)
    model.add_constr(mip.LinExpr(y, w, const=-W, sense=mip.LESS_OR_EQUAL), "capacity_")
    return model


def mip_bin_packing(data: dict):
    import mip

    w, c = data["w"].tolist(), data["c"].tolist()
    C, B, U = int(data["C"]), int(data["B"]), int(data["U"])
    T = len(w)
    model = mip.Model(name="bin_packing", sense=mip.MINIMIZE, solver_name="CBC")
    y = [model.add_var(f"y_{b}", lb=0, ub=1, var_type=mip.BINARY) for b in range(B)]
    n = [[model.add_var(f"n_{t}_{b}", lb=0, ub=U, var_type=mip.INTEGER) for b in range(B)] for t in range(T)]
    model.objective = mip.LinExpr(y, [1.0] * B)
    ones = [1.0] * B
    for t in range(T):
        model.add_constr(mip.LinExpr(n[t], ones, const=-c[t], sense=mip.EQUAL), f"all_packed_{t}")
    for b in range(B):
        column = [n[t][b] for t in range(T)] + [y[b]]
        model.add_constr(mip.LinExpr(column, w + [-C], sense=mip.LESS_OR_EQUAL), f"capacity_{b}")
    return model


PEERS = {"bounded_knapsack": mip_bounded_knapsack, "bin_packing": mip_bin_packing}


def snapshot(model) -> dict:
    """Everything the solver holds of a model, as plain values."""
    return {
        "name": model.name,
        "sense": model.sense,
        "objective_const": float(model.objective_const),
        "vars": [(v.name, v.var_type, v.lb, v.ub, v.obj) for v in model.vars],
        "rows": [
            (r.name, [(v.name, coef) for v, coef in r.expr.expr.items()], r.expr.sense, r.rhs)
            for r in model.constrs
        ],
    }


# --- one measurement in this process ------------------------------------------------------------


def worker(kind: str, case: str, inner: int) -> dict:
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import models  # noqa: E402

    from calyxa_transpiler.core.compile.compile import compile_model  # noqa: E402
    from calyxa_transpiler.core.mip import lintrex  # noqa: E402

    model_name, arguments = CASES[case]
    build, generate = models.EXAMPLES[model_name]
    problem = build()
    data = generate(**arguments)
    peer = PEERS[model_name]

    def ours(compiled):
        return lintrex.transpile_lintrex(compiled).get_model()

    if kind == "check":
        compiled = compile_model(problem, data)
        mine, theirs = snapshot(ours(compiled)), snapshot(peer(data))
        if mine != theirs:
            for key in mine:
                if mine[key] != theirs[key]:
                    raise SystemExit(f"{case}: the models differ in {key}")
        lintrex._force_generic = True
        if snapshot(ours(compiled)) != mine:
            raise SystemExit(f"{case}: the per-expression path builds another model")
        return {"kind": kind, "case": case, "vars": len(mine["vars"]), "rows": len(mine["rows"]),
                "nonzeros": sum(len(r[1]) for r in mine["rows"])}

    tiny = generate(**WARMUP[model_name])
    if kind == "mip":
        peer(tiny)
        job = lambda: peer(data)  # noqa: E731
    else:
        lintrex._force_generic = kind == "generic"
        compiled = compile_model(problem, data)
        ours(compile_model(problem, tiny))
        job = lambda: ours(compiled)  # noqa: E731
    best = float("inf")
    for _ in range(inner):
        start = time.perf_counter()
        model = job()
        best = min(best, time.perf_counter() - start)
        del model
    return {"kind": kind, "case": case, "seconds": best}


def run_worker(kind: str, case: str, inner: int) -> dict:
    done = subprocess.run([sys.executable, __file__, "--worker", kind, case, str(inner)], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per measurement (best time)")
    parser.add_argument("--inner", type=int, default=3, help="builds per process (best time)")
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated among " + ", ".join(CASES))
    parser.add_argument("--worker", nargs=3, metavar=("KIND", "CASE", "INNER"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind, case, inner = args.worker
        print(json.dumps(worker(kind, case, int(inner))))
        return

    header = (f"{'case':<12}{'vars':>8}{'rows':>7}{'nonzeros':>10}{'lintrex s':>11}{'generic s':>11}"
              f"{'mip s':>9}{'lintrex/mip':>13}")
    print(header)
    print("-" * len(header))
    for case in args.cases.split(","):
        size = run_worker("check", case, 1)
        best = {kind: min(run_worker(kind, case, args.inner)["seconds"] for _ in range(args.repeat))
                for kind in ("lintrex", "generic", "mip")}
        print(f"{case:<12}{size['vars']:>8}{size['rows']:>7}{size['nonzeros']:>10}{best['lintrex']:>11.3f}"
              f"{best['generic']:>11.3f}{best['mip']:>9.3f}{best['lintrex'] / best['mip']:>12.2f}x", flush=True)


if __name__ == "__main__":
    main()
