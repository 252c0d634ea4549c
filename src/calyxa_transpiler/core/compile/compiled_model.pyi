# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from calyxa_transpiler.core.compile.tessaly import Problem
from calyxa_transpiler.core.compile.tessaly import ProblemSense
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

class CompiledInstance:
    sense: ProblemSense
    objective: SubstitutedExpression
    constraint: dict[str, dict[tuple[int, ...], SubstitutedExpression]]
    penalty: dict[str, dict[tuple[int, ...], SubstitutedExpression]]
    var_map: Indrel
    data: InstanceData
    problem: Problem
    deci_var_shape: dict[str, tuple[int | None, ...]]
    def __init__(
        self,
        sense,
        objective,
        constraint,
        penalty,
        var_map,
        data,
        problem,
        deci_var_shape,
    ) -> None: ...
