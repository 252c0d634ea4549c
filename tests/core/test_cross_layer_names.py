"""The names the shared C++ layers read from the modules above them exist, and the fast paths that
depend on them run.

The layers find those modules' classes, enumerations and bound names by name (calyxa_rt/names.hpp).
A fast path that finds a name missing declines, and the generic path gives the same answer more
slowly, so a renamed class, enumeration member or module attribute fails no other test. Here the
table of those names is walked, and the example models (with a small model holding every node kind
the evaluator owns) are compiled, turned into a QUBO and evaluated while the test-only module's
hit counters watch every fast path move.
"""

import importlib

import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.decode.evaluate import evaluate
from calyxa_transpiler.core.pubo.to_pubo import transpile_to_pubo
from calyxa_transpiler.core.substitute.substitutable_expr import expression
from examples import models
from tests.support.developer import needs_developer_module
from tests.support.paths import force_generic

testing = needs_developer_module("_testing")


def resolve(module, attribute):
    """`module.attribute` (a dotted attribute: "Enum.MEMBER"), or None where a step is missing."""
    value = importlib.import_module(module)
    for part in attribute.split("."):
        if not hasattr(value, part):
            return None
        value = getattr(value, part)
    return value


def test_every_name_the_layers_read_exists():
    names = testing.cross_layer_names()
    missing = [f"{module}.{attribute}" for module, attribute in names if resolve(module, attribute) is None]
    assert missing == []
    # An enumeration member is a member of that very enumeration, not some other attribute.
    strays = [f"{module}.{attribute}" for module, attribute in names if "." in attribute
              and not isinstance(resolve(module, attribute), resolve(module, attribute.split(".")[0]))]
    assert strays == []


def every_kind_model():
    """One model holding every node kind the evaluator owns: a plain decision variable and a
    subscripted one, a reduction under a condition of each logical operator, a power, a remainder,
    a numeric function, a maximum, a product, a subtraction, a constraint with a forall."""
    b = cx.Placeholder("b", ndim=1)
    c = cx.Placeholder("c")
    x = cx.BinaryVar("x", shape=(b.shape[0],))
    y = cx.BinaryVar("y")
    m = cx.IntegerVar("m", lower_bound=0, upper_bound=c)
    i = cx.Element("i", belong_to=b.shape[0])
    condition = (i >= 0) & ((b[i] != 0) | (b[i] < 5)) ^ (i == 7)
    problem = cx.Problem("kinds")
    problem += (cx.sum(i, cx.floor(b[i] / 2) * x[i], condition=condition) + y ** 2 + c % 2 * m
                + cx.max(c, 1) * y - cx.prod(i, b[i]))
    problem += cx.Constraint("one", x[i] + y == 1, forall=[i])
    return problem, {"b": [1, 2, 3], "c": 3}


def run_through(problem, data):
    compiled = compile_model(problem, data)
    transpile_to_pubo(compiled).get_qubo_dict()
    size = compiled.var_map.var_num
    evaluate([{k: k % 2 for k in range(size)}, {k: 1 for k in range(size)}], compiled)


@pytest.mark.skipif(not testing.counts_fast_path_hits, reason="this build does not count fast-path hits")
def test_every_fast_path_runs_on_the_examples():
    testing.reset_fast_path_hits()
    assert set(testing.fast_path_hits().values()) == {0}
    for build, make_data in models.EXAMPLES.values():
        run_through(build(), make_data())
    run_through(*every_kind_model())
    # The records' own arithmetic runs where the nodes go through their protocol.
    with force_generic(expression):
        compile_model(*every_kind_model())
    hits = testing.fast_path_hits()
    assert [path for path, count in hits.items() if count == 0] == []
