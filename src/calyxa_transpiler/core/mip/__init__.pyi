# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from . import lintrex as lintrex
from .lintrex import MIPBuilder as MIPBuilder
from .lintrex import transpile_lintrex as transpile_lintrex
