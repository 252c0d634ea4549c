# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from .orvast import SubstitutedExpression as SubstitutedExpression
from .morvane import tessaly as tessaly
from .morvane import convert_to_subs_condition as convert_to_subs_condition
from .morvane import is_scalar as is_scalar
from . import substitutable_expr as substitutable_expr
