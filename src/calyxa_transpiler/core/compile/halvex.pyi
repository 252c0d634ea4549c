# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import typing as typ
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.indrel import Indrel

def halvex(
    expr: cx.Constraint | cx.CustomPenaltyTerm | typ.Any,
    instance_data: dict,
    fixed_variables: dict,
    var_map: Indrel,
) -> CompiledInstance: ...
