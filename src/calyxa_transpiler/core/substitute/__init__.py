"""Substitution: polynomials, node classes and the conversion of calyxa models into nodes."""

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__,
    {
        "SubstitutedExpression": ".orvast",
        "tessaly": ".morvane",
        "convert_to_subs_condition": ".morvane",
        "is_scalar": ".morvane",
        "substitutable_expr": "",
    },
)
