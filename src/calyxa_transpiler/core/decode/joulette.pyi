# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from calyxa_transpiler.core.compile.compiled_model import CompiledInstance

def joulette(
    var_value: dict[str, dict[tuple[int, ...], float]],
    compiled_instance: CompiledInstance,
) -> float: ...
