# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import typing as typ
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance

# samples: the runtime says 'typ.Iterable[dict[int, int | float]]'; each sample is copied with dict(); a dict of ints is not a dict[int, int | float]
def evaluate(
    samples: typ.Iterable[typ.Mapping[int, int | float]],
    compiled_model: CompiledInstance,
) -> cx.Evaluation: ...

class CalculatedExpression:
    objective: float
    constraint: dict[str, dict[tuple[int, ...], float]]
    penalty: dict[str, dict[tuple[int, ...], float]]
    def __init__(self, objective, constraint, penalty) -> None: ...

def calc_expr(
    sample: dict[int, int | float],
    compiled_model: CompiledInstance,
) -> CalculatedExpression: ...

def eval_constraint(sample: dict[int, int | float], compield_model: CompiledInstance): ...
