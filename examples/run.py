"""Compile example models end to end and print what came out.

    python examples/run.py

For the travelling salesman and the bounded knapsack of `models.py`, generates an instance,
compiles model and instance into a compiled instance and prints a short summary: decision
variables by kind, constraint instances, polynomial terms and the compile time.
"""

from __future__ import annotations

import time

import models

from calyxa_transpiler.core.compile.compile import compile_model


def summarise(title: str, problem, instance: dict) -> None:
    start = time.perf_counter()
    compiled = compile_model(problem, instance)
    elapsed = time.perf_counter() - start

    registry = compiled.var_map
    total = registry.var_num
    integer = sum(len(table) for table in registry.integer_bound.values())
    continuous = sum(len(table) for table in registry.continuous_bound.values())
    kinds = f"{total - integer - continuous} binary, {integer} integer, {continuous} continuous"

    def terms(polys) -> int:
        return sum(len(poly.coeff) for poly in polys)

    constraint_terms = terms(p for instances in compiled.constraint.values() for p in instances.values())
    penalty_terms = terms(p for instances in compiled.penalty.values() for p in instances.values())
    per_constraint = ", ".join(f"{label} {len(instances)}" for label, instances in compiled.constraint.items())

    print(problem)
    print(f"  -> {title}")
    print(f"     decision variables    {total} ({kinds})")
    print(f"     constraint instances  {sum(map(len, compiled.constraint.values()))} ({per_constraint or 'none'})")
    print(f"     polynomial terms      objective {len(compiled.objective.coeff)}, constraints {constraint_terms}, "
          f"penalties {penalty_terms}")
    if compiled.constraint:
        # One constraint instance written out, as left side minus right side.
        names = {index: f"{label}[{', '.join(map(str, subs))}]" if subs else label
                 for label, table in registry.var_map.items() for subs, index in table.items()}
        label, instances = next(iter(compiled.constraint.items()))
        key, poly = next(iter(instances.items()))
        shown = [f"{c:g}*{'*'.join(names[i] for i in k)}" for k, c in list(poly.coeff.items())[:4]]
        if len(poly.coeff) > 4:
            shown.append("...")
        relation = "==" if compiled.problem.constraints[label].condition.kind.name == "EQUAL" else "<="
        print(f"     {label}{list(key) if key else ''}: {' + '.join(shown)} {poly.constant:+g} {relation} 0")
    print(f"     compile time          {elapsed * 1000:.1f} ms")
    print()


def main() -> None:
    summarise("travelling salesman, 12 cities", models.tsp(), models.tsp_data(num_cities=12, seed=1))
    summarise("bounded knapsack, 25 items", models.bounded_knapsack(), models.bounded_knapsack_data(num_items=25, seed=1))


if __name__ == "__main__":
    main()
