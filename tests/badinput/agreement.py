"""A compiled instance held to the independent evaluator (tests/support/model_eval.py).

`check_agreement(problem, data, compiled, rng)` draws random assignments over every decision
variable of the model (fixed variables at their fixed values) and requires the compiled
objective, constraint and penalty polynomials to take the evaluator's values, with the same
forall keys. A constraint that compilation turned into fixed values has no instances; the
evaluator must find it met by the fixed values.
"""

from __future__ import annotations

import math

from tests.support.model_eval import evaluate_model, poly_value, variables


def same_number(a, b) -> bool:
    """Equal ints; floats equal up to rounding. A polynomial sums its terms in another order than
    the model's expression, so where NaN or an infinity enters, only that is compared: both sides
    must be non-finite (inf - inf in one order is NaN, in the other it may never be formed)."""
    if isinstance(a, float) or isinstance(b, float):
        if not (math.isfinite(a) and math.isfinite(b)):
            return not math.isfinite(a) and not math.isfinite(b)
        return a == b or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def random_value(rng, info):
    if info.kind == "binary":
        return rng.randint(0, 1)
    lower, upper = math.ceil(info.lower), math.floor(info.upper)
    if info.kind == "integer":
        return rng.randint(lower, upper) if lower <= upper else lower
    return rng.uniform(info.lower, info.upper)


def check_agreement(problem, data, compiled, rng, rounds: int = 3) -> None:
    infos = variables(problem, data)
    fixed = compiled.data.fixed_variables
    registry = compiled.var_map.var_map
    for _ in range(rounds):
        assignment = {}
        for info in infos:
            assignment.setdefault(info.label, {})[info.subscripts] = random_value(rng, info)
        for label, table in fixed.items():
            assignment.setdefault(label, {}).update(table)
        values = {index: assignment.get(label, {}).get(subscripts, 0)
                  for label, entries in registry.items() for subscripts, index in entries.items()}
        expected = evaluate_model(problem, data, assignment)

        assert same_number(poly_value(compiled.objective, values), expected.objective), "objective"
        for label, instances in expected.constraints.items():
            if label not in compiled.constraint:
                # Fixed by a trivial constraint: the fixed values meet it.
                assert all(v == 0 for v in expected.violations[label].values()), label
                continue
            got = compiled.constraint[label]
            assert list(got) == list(instances), label
            for key, poly in got.items():
                assert same_number(poly_value(poly, values), instances[key][0]), (label, key)
        assert set(compiled.penalty) == set(expected.penalties)
        for label, instances in expected.penalties.items():
            got = compiled.penalty[label]
            assert list(got) == list(instances), label
            for key, poly in got.items():
                assert same_number(poly_value(poly, values), instances[key]), (label, key)
