"""Solve example models end to end on a simulated annealer and print the answers.

    make run        # installs the package with its `run` and `mip` extras (dwave-samplers, python-mip), then runs this

For the travelling salesman and the bounded knapsack of `models.py`: generate an instance, compile
model and instance, build the QUBO (`transpile_to_pubo`, then `get_qubo_dict` with the penalty
multipliers chosen below), sample it with dwave-samplers' simulated annealer (fixed seed and
number of reads, so every run prints the same), decode the reads (`decode_from_ondrel`) and print
the best feasible solution in the model's own terms: the tour, the items packed. The bounded
knapsack is then solved exactly as a MIP with CBC through python-mip (`mip_demo.py`), so the
annealer's packing can be read beside the optimum.
"""

from __future__ import annotations

import math
import time

import models
from mip_demo import solve_with_cbc
from dwave.samplers import SimulatedAnnealingSampler

from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.pubo.quenchback import decode_from_ondrel
from calyxa_transpiler.core.pubo.to_pubo import transpile_to_pubo

SEED = 2024
NUM_READS = 100


class Solved:
    """One model compiled, sampled and decoded, with what a reader wants from the reads."""

    def __init__(self, problem, instance, multipliers: dict):
        start = time.perf_counter()
        self.compiled = compile_model(problem, instance)
        self.hexmold = transpile_to_pubo(self.compiled)
        self.qubo, _ = self.hexmold.get_qubo_dict(multipliers=multipliers)
        built = time.perf_counter()
        response = SimulatedAnnealingSampler().sample_qubo(self.qubo, num_reads=NUM_READS, seed=SEED)
        sampled = time.perf_counter()
        self.sample_set = decode_from_ondrel(response, self.hexmold, self.compiled)
        decoded = time.perf_counter()
        self.times = (built - start, sampled - built, decoded - sampled)

        evaluation = self.sample_set.evaluation
        self.objective = [float(v) for v in evaluation.objective]
        labels = list(evaluation.constraint_violations)
        self.violations = [
            {label: float(evaluation.constraint_violations[label][i]) for label in labels}
            for i in range(len(self.objective))
        ]
        counts = self.sample_set.record.num_occurrences
        self.reads = sum(counts)
        feasible = [i for i, v in enumerate(self.violations) if not any(v.values())]
        self.feasible_reads = sum(counts[i] for i in feasible)
        maximise = problem.sense.name == "MAXIMIZE"
        if feasible:
            self.best = (max if maximise else min)(feasible, key=lambda i: self.objective[i])
        else:  # the read closest to feasibility, to show what went wrong
            self.best = min(range(len(self.objective)), key=lambda i: sum(self.violations[i].values()))
        self.any_feasible = bool(feasible)

    def values(self, label: str) -> dict:
        """The best read's non-zero values of a variable, by subscript tuple."""
        subscripts, values, _ = self.sample_set.record.solution[label][self.best]
        return dict(zip(zip(*subscripts), values)) if subscripts else ({(): values[0]} if values else {})

    def report(self, title: str, describe) -> None:
        registry = self.compiled.var_map
        bits = 1 + max(max(key) for key in self.qubo)
        integers = sum(len(table) for table in registry.integer_bound.values())
        build, sample, decode = self.times
        print(title)
        print(f"  variables    {registry.var_num} ({integers} integer), {bits} bits, "
              f"{len(self.qubo)} QUBO entries")
        print(f"  time         QUBO {build:.2f} s, annealing {sample:.2f} s, decoding {decode:.2f} s")
        print(f"  reads        {self.feasible_reads} of {self.reads} feasible")
        if self.any_feasible:
            print("  best feasible read:")
        else:
            print("  no read is feasible; the read with the least violation:")
        describe(self)
        print(f"  objective    {self.objective[self.best]:g}")
        broken = {label: v for label, v in self.violations[self.best].items() if v}
        print(f"  violations   {', '.join(f'{label} {v:g}' for label, v in broken.items()) or 'none'}")
        print()


def travelling_salesman() -> None:
    instance = models.tsp_data(num_cities=12, seed=1)
    d = instance["d"]
    # A city placed twice (or a step left empty) must cost more than any tour saves by it. The
    # largest distance does that for every read of this instance and leaves the annealer room to
    # shorten tours: with the largest distance times the number of cities, reads stay feasible
    # but the best tour comes out about 30% longer (441 against 340).
    weight = int(d.max())
    solved = Solved(models.tsp(), instance, {"one_city_per_step": weight, "one_step_per_city": weight})

    def describe(s: Solved) -> None:
        steps = sorted(s.values("x"), key=lambda key: key[1])  # (city, step) pairs, by step
        if not s.any_feasible:
            print(f"  placed       {', '.join(f'city {c} at step {t}' for c, t in steps)}")
            return
        tour = [city for city, _ in steps]
        length = sum(int(d[a, b]) for a, b in zip(tour, tour[1:] + tour[:1]))
        print(f"  tour         {' -> '.join(map(str, tour + tour[:1]))}")
        print(f"  length       {length} (sum of the distances along the tour)")

    solved.report(f"Travelling salesman, {len(d)} cities (multiplier {weight} per constraint)", describe)


def best_packing(v, w, u, W) -> int:
    """The optimum of the bounded knapsack, for reference: best[c] is the best value within c."""
    best = [0] * (W + 1)
    for value, weight, copies in zip(v.tolist(), w.tolist(), u.tolist()):
        for _ in range(copies):
            for c in range(W, weight - 1, -1):
                best[c] = max(best[c], best[c - weight] + value)
    return best[W]


def bounded_knapsack() -> None:
    instance = models.bounded_knapsack_data(num_items=25, seed=1)
    v, w, u, W = instance["v"], instance["w"], instance["u"], instance["W"]
    # Going k units of weight over capacity costs at least k (k + 1) times the multiplier and
    # gains at most k times the best value per unit of weight: half that ratio (rounded up) makes
    # overpacking never pay. A larger multiplier keeps reads feasible too but makes the landscape
    # steeper for the annealer: the largest value (three times this one) packs about a tenth less.
    weight = math.ceil(max(int(a) / int(b) for a, b in zip(v, w)) / 2)
    solved = Solved(models.bounded_knapsack(), instance, {"capacity": weight})
    best = best_packing(v, w, u, W)

    def describe(s: Solved) -> None:
        copies = {i: n for (i,), n in sorted(s.values("y").items())}
        packed = ", ".join(f"{i}: {n}/{u[i]}" for i, n in copies.items())
        print(f"  copies       {packed} (item: packed/available)")
        used = sum(int(w[i]) * n for i, n in copies.items())
        print(f"  weight       {used} of {W}")
        print(f"  value        {sum(int(v[i]) * n for i, n in copies.items())} "
              f"(the best packing is worth {best}, by dynamic programming)")

    solved.report(f"Bounded knapsack, {len(v)} items, capacity {W} (multiplier {weight})", describe)


def main() -> None:
    print(f"Simulated annealing (dwave-samplers), {NUM_READS} reads, seed {SEED}\n")
    travelling_salesman()
    bounded_knapsack()
    print("\nThe same bounded knapsack as a MIP, solved exactly with CBC (python-mip)\n")
    solve_with_cbc(num_items=25, seed=1)


if __name__ == "__main__":
    main()
