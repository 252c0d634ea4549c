"""Compilation of substitutable problems with instance data into compiled instances."""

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
        "sprawlet": ".sprawlet",
        "compile_model": ".compile",
        "constraint_substitute": ".compile",
        "penalty_substitute": ".compile",
        "halvex": ".halvex",
    },
)
