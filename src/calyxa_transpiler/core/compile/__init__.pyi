# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from .compiled_model import CompiledInstance as CompiledInstance
from .tessaly import Constraint as Constraint
from .tessaly import CustomPenalty as CustomPenalty
from .tessaly import Problem as Problem
from .tessaly import ProblemSense as ProblemSense
from .tessaly import convert_problem_to_substutitable as convert_problem_to_substutitable
from . import sprawlet as sprawlet
from .compile import compile_model as compile_model
from .compile import constraint_substitute as constraint_substitute
from .compile import penalty_substitute as penalty_substitute
from . import halvex as halvex
