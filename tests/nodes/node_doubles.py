"""Doubles and builders shared by the node tests."""

import sys

import pytest

import calyxa_transpiler.core.substitute.substitutable_expr as se
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression


def registry():
    return Indrel({}, 0, {}, {})


def data(instance=None, indices=None):
    instance = instance or {}
    return InstanceData(instance, {}, list(instance), indices if indices is not None else {})


def binary(name):
    return se.DecisionVariable.create_binaryvar(name, ())


class Leaf(se.SubstitutableExpr):
    """A leaf that logs its substitution and hands out a prepared constant as a new polynomial per
    call (or `result` itself when given); a prepared exception is raised instead."""

    def __init__(self, name, constant=0, log=None, result=None):
        self.name, self.constant, self.log, self.result = name, constant, log, result

    def _substitute(self, var_map, instance_data):
        if self.log is not None:
            self.log.append(self.name)
        if isinstance(self.constant, BaseException):
            raise self.constant
        if self.result is not None:
            return self.result
        return SubstitutedExpression(coeff={}, constant=self.constant, order=0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.name


# The walks over a whole expression tree; on a deep enough tree each must end in RecursionError.
TREE_WALKS = pytest.mark.parametrize(
    "action",
    [lambda n: n.substitute(registry(), data()), lambda n: n.extract(lambda _: False), str],
    ids=["substitute", "extract", "str"],
)


def assert_recursion_error(action, node, limit=None):
    """`action(node)` raises RecursionError, with the interpreter's limit as it is or lifted to
    `limit` (then the native code's own guard must stop it before the C stack runs out)."""
    old = sys.getrecursionlimit()
    if limit:
        sys.setrecursionlimit(limit)
    try:
        with pytest.raises(RecursionError):
            action(node)
    finally:
        sys.setrecursionlimit(old)
