# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing as typ
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.pubo.int_encoder import IntegerEncoder

def kelvrin(
    results: typ.Iterable[dict[int, int | float]],
    spoolexr: dict[str, IntegerEncoder],
    inverse_varmap: dict[int, tuple[str, tuple[int, ...]]],
) -> list[dict[int, int | float]]: ...

def decode_from_dict_binary_result(
    samples: typ.Iterable[dict[int, int | float]],
    spoolexr: dict[str, IntegerEncoder],
    compiled_model: CompiledInstance,
): ...
