"""Energy of a solution written by label and subscripts."""

import importlib
from collections import OrderedDict

import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.decode import joulette
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

ev = importlib.import_module("calyxa_transpiler.core.decode.evaluate")


def model():
    """min 3x + 2y with x + y == 1 (EQUAL), x - y <= 0 (inequality), penalty 5*y; z fixed to 1."""
    x, y, z = cx.BinaryVar("x"), cx.BinaryVar("y"), cx.BinaryVar("z")
    problem = cx.Problem("p")
    problem += 3 * x + 2 * y + z
    problem += cx.Constraint("one", x + y == 1)
    problem += cx.Constraint("order", x - y <= 0)
    problem += cx.Constraint("fix", z == 1)
    problem += cx.CustomPenaltyTerm("pen", 5 * y)
    return compile_model(problem, {})


@pytest.mark.parametrize(
    "values, energy",
    [
        ({}, 1 + 1),  # objective 1 (z fixed to 1); one: -1 -> 1; order: 0
        ({"x": {(): 1}}, 4 + 0 + 1),  # order violated by 1
        ({"y": {(): 1}}, 3 + 0 + 0 + 5),  # feasible: the satisfied inequality (-1) adds nothing
        ({"x": {(): 1}, "y": {(): 1}}, 6 + 1 + 0 + 5),
        ({"y": {(): 1.0}, "z": {(): 1}}, 3 + 5),  # the fixed value given, equal: skipped
    ],
)
def test_energy(values, energy):
    assert joulette(values, model()) == energy


def test_registry_and_problem_read_only_where_needed():
    # Nothing to place and no constraint: the registry and the problem are not read.
    const = lambda value: SubstitutedExpression(coeff={}, constant=value, order=0)  # noqa: E731
    ci = CompiledInstance(sense=None, objective=const(2.5), constraint={}, penalty={"p": {(): const(1.0)}},
                          var_map=None, data=None, problem=None, deci_var_shape={})
    assert joulette({}, ci) == 3.5


def test_fixed_value_that_differs_is_refused():
    with pytest.raises(ValueError, match=r"'z'\(\) is fixed to 1"):
        joulette({"z": {(): 0}}, model())


@pytest.mark.parametrize("values, key", [({"w": {(): 1}}, "'w'"), ({"x": {(0,): 1}}, r"\(0,\)")])
def test_unknown_variables_raise_key_error(values, key):
    with pytest.raises(KeyError, match=key):
        joulette(values, model())


def test_arguments_and_calc_expr_lookup(monkeypatch):
    with pytest.raises(TypeError, match=r"Argument 'var_value' has incorrect type \(expected dict, got collections.OrderedDict\)"):
        joulette(OrderedDict(), model())
    with pytest.raises(TypeError, match=r"Argument 'var_value' has incorrect type \(expected dict, got NoneType\)"):
        joulette(None, model())
    jm = importlib.import_module("calyxa_transpiler.core.decode.joulette")
    seen = []
    monkeypatch.setattr(jm, "calc_expr", lambda s, c: seen.append(s) or ev.calc_expr(s, c))
    joulette({"x": {(): 1}, "y": {(): 0}}, model())
    assert seen == [{0: 1, 1: 0}]
