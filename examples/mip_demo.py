"""Solve the bounded knapsack of `models.py` with CBC through python-mip and print the result.

    python examples/mip_demo.py

The compiled instance becomes a python-mip model (`transpile_lintrex`), CBC solves it, and the
solution comes back as a calyxa sample set (`decode_from_mip`) with its objective and violations.
"""

from __future__ import annotations

import time

import models

from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.mip.lintrex import transpile_lintrex


def solve_with_cbc(num_items: int = 25, seed: int = 1, max_seconds: float = 30.0) -> None:
    """Compile a bounded knapsack, solve it with CBC and print the packed items."""
    problem = models.bounded_knapsack()
    data = models.bounded_knapsack_data(num_items=num_items, seed=seed)
    compiled = compile_model(problem, data)

    builder = transpile_lintrex(compiled)
    model = builder.get_model()
    model.verbose = 0
    start = time.perf_counter()
    status = model.optimize(max_seconds=max_seconds)
    solved = time.perf_counter() - start
    sample_set = builder.decode_from_mip(status, model)

    print(problem)
    print(f"  -> bounded knapsack, {num_items} items, solved with CBC")
    print(f"     model                 {model.num_cols} integer variables, {model.num_rows} constraint")
    print(f"     status                {status.name} after {solved * 1000:.1f} ms")
    if not sample_set.record.num_occurrences:
        print("     no solution found")
        print()
        return
    (subscripts,), counts, _ = sample_set.record.solution["y"][0]
    v, w = data["v"], data["w"]
    packed = sorted(zip(subscripts, counts))
    weight = sum(int(w[i]) * int(round(c)) for i, c in packed)
    print(f"     value                 {sample_set.evaluation.objective[0]:g}")
    print(f"     weight                {weight} of capacity {data['W']}")
    violations = sum(float(s[0]) for s in sample_set.evaluation.constraint_violations.values())
    print(f"     violations            {violations:g}")
    print("     packed (item x copies: value, weight each)")
    for i, c in packed:
        print(f"       item {i:>3} x {int(round(c))} of {int(data['u'][i])}: {int(v[i]):>3}, {int(w[i]):>3}")
    print()


if __name__ == "__main__":
    solve_with_cbc()
