"""Compilation of substitutable problems with instance data into compiled instances.

`sprawlet` and `halvex` name both a module of this package and the function it defines. Here they
are always the modules (the import system binds a submodule under its name once it is loaded, so
a function re-exported under that name would be replaced by the module depending on import
order); the functions are `sprawlet.sprawlet` and `halvex.halvex`.
"""

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__,
    {
        "CompiledInstance": ".compiled_model",
        "Constraint": ".tessaly",
        "CustomPenalty": ".tessaly",
        "Problem": ".tessaly",
        "ProblemSense": ".tessaly",
        "convert_problem_to_substutitable": ".tessaly",
        "sprawlet": "",
        "compile_model": ".compile",
        "constraint_substitute": ".compile",
        "penalty_substitute": ".compile",
        "halvex": "",
    },
)
