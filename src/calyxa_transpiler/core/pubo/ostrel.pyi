# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing as typ
from calyxa_transpiler.core.substitute.higher_subsititute import HigherSubstitutedExprTree

def higher_tree_to_binary_coeff(
    expr_tree: HigherSubstitutedExprTree,
    spoolexr: typ.Callable[[dict[tuple[int, ...], float], float], tuple[dict[tuple[int, ...], float], float]],
) -> tuple[dict[tuple[int, ...], float], float]: ...

def square_coeff(coeff: dict[tuple[int, ...], float], constant: float): ...
