# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from .tallion import tallion as tallion
from .evaluate import evaluate as evaluate
from .evaluate import CalculatedExpression as CalculatedExpression
from .evaluate import calc_expr as calc_expr
from .evaluate import eval_constraint as eval_constraint
from .joulette import joulette as joulette
from .decode import dict_to_record as dict_to_record
