# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import typing as typ
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance

def dict_to_record(
    results: typ.Iterable[dict[int, int | float]],
    compiled_model: CompiledInstance,
) -> cx.Record: ...
