# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from . import quadrel as quadrel
from .quadrel import DimodBuilder as DimodBuilder
from .quadrel import transpile_quadrel_cqm as transpile_quadrel_cqm
