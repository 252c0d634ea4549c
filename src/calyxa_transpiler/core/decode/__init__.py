"""Evaluation and decoding: values, violations, solution records and energies.

The modules are imported here eagerly and their functions bound afterwards, so that
``calyxa_transpiler.core.decode.evaluate`` (and ``tallion``, ``joulette``) as package attributes are
the functions (``decode``, whose function is ``dict_to_record``, stays the module), which other modules import from this package. Importing a submodule rebinds the
package attribute of the same name to the module, so binding after the imports is what keeps the
functions; reach the modules through ``importlib.import_module`` or ``sys.modules``.
"""

import importlib as _importlib

_tallion = _importlib.import_module(__name__ + ".tallion")
_evaluate = _importlib.import_module(__name__ + ".evaluate")
_joulette = _importlib.import_module(__name__ + ".joulette")
_decode = _importlib.import_module(__name__ + ".decode")

tallion = _tallion.tallion
evaluate = _evaluate.evaluate
CalculatedExpression = _evaluate.CalculatedExpression
calc_expr = _evaluate.calc_expr
eval_constraint = _evaluate.eval_constraint
joulette = _joulette.joulette
dict_to_record = _decode.dict_to_record

__all__ = [
    "tallion",
    "evaluate",
    "CalculatedExpression",
    "calc_expr",
    "eval_constraint",
    "joulette",
    "dict_to_record",
]
