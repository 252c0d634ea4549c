# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa_transpiler.core.substitute.substitutable_expr as subs_expr
from calyxa_transpiler.core.instance_data import InstanceData

def sprawlet(
    forall: list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]],
    data: InstanceData,
) -> list[list[int]]: ...
