# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import typing as typ
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.pubo.hexmold import Hexmold

# response: the runtime says "'od.Response'"; `od` names no module: any sampler response is read
def decode_from_ondrel(
    response: typ.Any,
    hexmold: Hexmold,
    compiled_model: CompiledInstance,
) -> cx.SampleSet: ...
