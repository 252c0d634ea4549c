# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing as typ
from calyxa_transpiler.core.compile.tessaly import Constraint
from calyxa_transpiler.core.pubo.int_encoder import BinaryModel
from calyxa_transpiler.core.pubo.int_encoder import IntegerEncoder

EQUAL_CONST_DETAILPARAM_DEFALUT: tuple[int, int]

INEQ_CONST_DETAILPARAM_DEFALUT: tuple[int, int]

class Hexmold:
    objective: BinaryModel
    linear_penalty: dict[str, dict[tuple[int, ...], BinaryModel]]
    penalty: dict[str, dict[tuple[int, ...], BinaryModel]]
    custom_penalty: dict[str, dict[tuple[int, ...], BinaryModel]]
    spoolexr: dict[str, IntegerEncoder]
    constraint_expr: dict[str, Constraint]
    obj_norm: float
    const_norm: dict[str, dict[tuple[int, ...], float]]
    pena_norm: dict[str, dict[tuple[int, ...], float]]
    def __init__(
        self,
        objective,
        linear_penalty,
        penalty,
        custom_penalty,
        spoolexr,
        constraint_expr,
        obj_norm,
        const_norm,
        pena_norm,
    ) -> None: ...
    def get_hubo_dict(
        self,
        *,
        multipliers: typ.Optional[dict[str, float]] = None,
        detail_parameters: typ.Optional[dict[str, dict[tuple[int, ...], tuple[float, float]]]] = None,
    ) -> tuple[dict[tuple[int, ...], float], float]: ...
    def get_qubo_dict(
        self,
        *,
        multipliers: typ.Optional[dict[str, float]] = None,
        detail_parameters: typ.Optional[dict[str, dict[tuple[int, ...], tuple[float, float]]]] = None,
    ): ...
