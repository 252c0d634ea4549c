# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import mip
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance

class MIPBuilder:
    compiled_model: CompiledInstance
    model: mip.Model
    def __init__(self, compiled_model, model) -> None: ...
    def get_model(self) -> mip.Model: ...
    def decode_from_mip(self, status: mip.OptimizationStatus, model: mip.Model) -> cx.SampleSet: ...

# relax_list: the runtime says 'list' with the default None
def transpile_lintrex(
    compiled_model: CompiledInstance,
    relax_list: list | None = None,
    solver_name: str = 'CBC',
    mip_model: mip.Model | None = None,
) -> MIPBuilder: ...
