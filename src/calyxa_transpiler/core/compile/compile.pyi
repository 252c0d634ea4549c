# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import typing as typ
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.compile.tessaly import Constraint
from calyxa_transpiler.core.compile.tessaly import CustomPenalty
from calyxa_transpiler.core.compile.tessaly import Problem
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

# instance: the runtime says 'dict[str, typ.Union[np.ndarray, list, int, float]]'; a dict is invariant in its value type: a caller's dict of arrays and numbers is not that dict
def compile_model(
    problem: cx.Problem,
    instance: dict[str, typ.Any],
    fixed_variables: typ.Optional[dict[str, dict[tuple[int, ...], float]]] = None,
) -> CompiledInstance: ...

def fixed_vars_from_pinfix(
    problem: Problem,
    instance_data: InstanceData,
) -> tuple[dict[str, dict[tuple[int, ...], float]], dict[str, Constraint]]: ...

def eval_deci_var_shape(
    problem: Problem,
    data: InstanceData,
) -> dict[str, tuple[typ.Optional[int], ...]]: ...

def constraint_substitute(
    constraint: Constraint,
    data: InstanceData,
    var_map: Indrel,
) -> dict[tuple[int, ...], SubstitutedExpression]: ...

def penalty_substitute(
    penalty: CustomPenalty,
    data: InstanceData,
    var_map: Indrel,
) -> dict[tuple[int, ...], SubstitutedExpression]: ...
