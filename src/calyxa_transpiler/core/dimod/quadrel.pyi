# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import dimod
import typing as typ
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance

class DimodBuilder:
    compiled_model: CompiledInstance
    _model: dimod.ConstrainedQuadraticModel
    _objective: dimod.QuadraticModel
    custome_penalties: dict[str, dimod.BinaryQuadraticModel]
    def __init__(self, compiled_model, _model, _objective, custome_penalties) -> None: ...
    # return: the runtime says 'dimod.BinaryQuadraticModel'; the model built is a constrained quadratic model
    def get_model(
        self,
        penalty_weight: typ.Optional[dict[str, float]] = None,
    ) -> dimod.ConstrainedQuadraticModel: ...
    def decode_from_cqm_result(self, sampleset: dimod.SampleSet) -> cx.SampleSet: ...

def transpile_quadrel_cqm(compiled_model: CompiledInstance) -> DimodBuilder: ...
