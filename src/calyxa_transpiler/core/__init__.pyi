# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from .indrel import Indrel as Indrel
from .indrel import IntegerBound as IntegerBound
from .instance_data import InstanceData as InstanceData
from .compile.compiled_model import CompiledInstance as CompiledInstance
