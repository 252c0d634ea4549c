# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from .expression import SubstitutableExpr as SubstitutableExpr
from .expression import SubstitutableCondition as SubstitutableCondition
from .expression import Number as Number
from .expression import TrueCondition as TrueCondition
from .variable import Variable as Variable
from .variable import Element as Element
from .variable import DecisionVarKind as DecisionVarKind
from .variable import DecisionVariable as DecisionVariable
from .variable import Placeholder as Placeholder
from .variable import Subscript as Subscript
from .variable import ArrayLength as ArrayLength
from .conditions import CompareCondition as CompareCondition
from .conditions import ConstraintKind as ConstraintKind
from .conditions import OtherConstraintKind as OtherConstraintKind
from .conditions import ConstraintCondition as ConstraintCondition
from .conditions import OtherConstraintCondition as OtherConstraintCondition
from .conditions import ConditionOperatorKind as ConditionOperatorKind
from .conditions import ConditionOperator as ConditionOperator
from .plurix import MultipleOpeKind as MultipleOpeKind
from .plurix import MultipleOperator as MultipleOperator
from .monark import UnaryOpeKind as UnaryOpeKind
from .monark import Monark as Monark
from .foldex import ReductionOpeKind as ReductionOpeKind
from .foldex import Foldex as Foldex
from .dyrex import BinaryOpeKind as BinaryOpeKind
from .dyrex import Dyrex as Dyrex
