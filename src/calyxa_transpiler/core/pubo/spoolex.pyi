# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing as typ
from calyxa_transpiler.core.pubo.int_encoder import BinaryModel
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

def subs_ir_to_binary(
    subs_ir: SubstitutedExpression,
    encoder: typ.Callable[[dict[tuple[int, ...], float], float], tuple[dict[tuple[int, ...], float], float]],
) -> BinaryModel: ...

def binary_multiply_reduction(
    coeff: dict[tuple[int, ...], float],
) -> dict[tuple[int, ...], float]: ...
