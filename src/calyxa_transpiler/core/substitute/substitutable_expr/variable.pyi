# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import enum
import typing as typ
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr

class Variable(SubstitutableExpr):
    name: str
    ndim: int
    def __init__(self, name: str, ndim: int): ...
    def extract(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
    def __str__(self) -> str: ...

class Element(Variable):
    start: SubstitutableExpr
    end: SubstitutableExpr
    def __init__(self, name: str, start: SubstitutableExpr, end: SubstitutableExpr): ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def get_index_values(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> typ.Iterable[int]: ...
    def extract(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...

class DecisionVarKind(enum.Enum):
    BINARY = 1
    INTEGER = 2
    CONTINUOUS = 3

class DecisionVariable(Variable):
    shape: tuple[SubstitutableExpr, ...]
    kind: DecisionVarKind
    lower: SubstitutableExpr
    upper: SubstitutableExpr
    def __init__(
        self,
        name: str,
        shape: tuple[SubstitutableExpr, ...],
        kind: DecisionVarKind,
        lower: SubstitutableExpr,
        upper: SubstitutableExpr,
    ): ...
    @classmethod
    def create_binaryvar(
        cls,
        name: str,
        shape: tuple[SubstitutableExpr, ...],
    ) -> DecisionVariable: ...
    @classmethod
    def create_intvar(
        cls,
        name: str,
        shape: tuple[SubstitutableExpr, ...],
        lower: SubstitutableExpr,
        upper: SubstitutableExpr,
    ) -> DecisionVariable: ...
    @classmethod
    def create_contvar(
        cls,
        name: str,
        shape: tuple[SubstitutableExpr, ...],
        lower: SubstitutableExpr,
        upper: SubstitutableExpr,
    ) -> DecisionVariable: ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def extract(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...

class Placeholder(Variable):
    def __init__(self, name: str, ndim: int): ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def __getitem__(self, *subscript: SubstitutableExpr) -> Subscript: ...

class Subscript(SubstitutableExpr):
    variable: typ.Union[DecisionVariable, Placeholder]
    subscripts: list[SubstitutableExpr]
    def __init__(
        self,
        variable: typ.Union[DecisionVariable, Placeholder],
        subscripts: list[SubstitutableExpr],
    ): ...
    def __getitem__(self, *subscript: SubstitutableExpr) -> Subscript: ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def extract(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
    def __str__(self) -> str: ...

class ArrayLength(SubstitutableExpr):
    array: typ.Union[Placeholder, Subscript, DecisionVariable]
    axis: int
    def __init__(self, array: typ.Union[Placeholder, Subscript, DecisionVariable], axis: int): ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def extract(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
