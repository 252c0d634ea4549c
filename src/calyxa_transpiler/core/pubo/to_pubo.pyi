# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.pubo.hexmold import Hexmold

def transpile_to_pubo(compiled_instance: CompiledInstance) -> Hexmold: ...
