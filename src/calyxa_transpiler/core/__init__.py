"""Compilation core: registry, instance data, substitution, compilation, decoding, solver bridges."""

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__,
    {
        "Indrel": ".indrel",
        "IntegerBound": ".indrel",
        "InstanceData": ".instance_data",
        "CompiledInstance": ".compile.compiled_model",
    },
)
