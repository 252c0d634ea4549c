"""The substitutable node classes and their kind enumerations (the node package)."""

from calyxa_transpiler import _lazy

_MODULES = {
    ".expression": ["SubstitutableExpr", "SubstitutableCondition", "Number", "TrueCondition"],
    ".variable": [
        "Variable", "Element", "DecisionVarKind", "DecisionVariable", "Placeholder", "Subscript",
        "ArrayLength",
    ],
    ".conditions": [
        "CompareCondition", "ConstraintKind", "OtherConstraintKind", "ConstraintCondition",
        "OtherConstraintCondition", "ConditionOperatorKind", "ConditionOperator",
    ],
    ".plurix": ["MultipleOpeKind", "MultipleOperator"],
    ".monark": ["UnaryOpeKind", "Monark"],
    ".foldex": ["ReductionOpeKind", "Foldex"],
    ".dyrex": ["BinaryOpeKind", "Dyrex"],
}

__getattr__, __dir__ = _lazy.exports(
    __name__, {name: module for module, names in _MODULES.items() for name in names}
)
