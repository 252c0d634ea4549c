"""The binary models of transpile_to_pubo make their coefficient dict when it is first read.

Until then a QUBO build reads the model's entries natively. Nothing of this may show: a model
read late, or never, behaves as a model built with its dict, and a dict edited after being read
is what the next build sees.
"""

import gc
import sys

import pytest

from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.pubo import hexmold as hexmold_module
from calyxa_transpiler.core.pubo import to_pubo as to_pubo_module
from calyxa_transpiler.core.pubo.int_encoder import BinaryModel
from calyxa_transpiler.core.pubo.to_pubo import transpile_to_pubo
from examples import models as examples
from tests.support.paths import force_generic


def tsp_road(n=5):
    compiled = compile_model(examples.tsp(), examples.tsp_data(num_cities=n, seed=0))
    return compiled, transpile_to_pubo(compiled)


def constraint_models(h):
    for table in (h.linear_penalty, h.penalty):
        for instances in table.values():
            yield from instances.values()


def typed(table):
    return [(key, repr(value), type(value)) for key, value in table.items()]


WEIGHTS = {"one_city_per_step": 3, "one_step_per_city": 2.5}


@pytest.mark.parametrize("build", ["get_qubo_dict", "get_hubo_dict"])
def test_a_build_from_unread_models_equals_one_from_read_and_generic_ones(build):
    _, fresh = tsp_road()
    first = getattr(fresh, build)(multipliers=WEIGHTS)
    for model in constraint_models(fresh):
        model.coeff  # made now, after the build read the entries
    again = getattr(fresh, build)(multipliers=WEIGHTS)
    with force_generic(hexmold_module):
        generic = getattr(tsp_road()[1], build)(multipliers=WEIGHTS)
    assert typed(first[0]) == typed(again[0]) == typed(generic[0])
    assert first[1] == again[1] == generic[1]


def test_an_edited_dict_is_what_the_next_build_sees():
    _, h = tsp_road(4)
    label, instances = next(iter(h.penalty.items()))
    key, model = next(iter(instances.items()))
    model.coeff[(0, 1)] = model.coeff.get((0, 1), 0.0) + 100.0
    edited = h.get_qubo_dict(multipliers={label: 1})[0]
    with force_generic(hexmold_module):
        expected = h.get_qubo_dict(multipliers={label: 1})[0]
    assert typed(edited) == typed(expected)
    assert edited[0, 1] == tsp_road(4)[1].get_qubo_dict(multipliers={label: 1})[0][0, 1] + 100.0


def test_a_deferred_model_behaves_as_one_built_with_its_dict():
    _, h = tsp_road(4)
    models = list(constraint_models(h))
    plain = [BinaryModel(dict(m.coeff), m.constant) for m in constraint_models(tsp_road(4)[1])]

    assert [repr(m) for m in models[:2]] == [repr(p) for p in plain[:2]]  # repr makes the dict
    assert models[2] == plain[2] and not models[3] != plain[3]  # so does comparing
    assert models[4].constant == plain[4].constant  # the constant is read as it is...
    assert models[4].coeff == plain[4].coeff  # ...and the dict made on first read, once
    assert models[4].coeff is models[4].coeff

    del models[5].coeff  # deleting a deferred field drops it
    with pytest.raises(AttributeError, match="coeff"):
        models[5].coeff
    models[6].coeff = {(1,): 2.0}  # so does replacing it
    assert models[6].coeff == {(1,): 2.0}
    models[7].__init__({}, 0.0)  # and __init__
    assert (models[7].coeff, models[7].constant) == ({}, 0.0)


def test_unread_models_release_what_they_hold():
    compiled, h = tsp_road(4)
    key = next(iter(next(iter(compiled.constraint.values()))[(0,)].coeff))
    before = sys.getrefcount(key)
    h2 = transpile_to_pubo(compiled)
    assert sys.getrefcount(key) > before  # the deferred entries hold the compiled key tuples
    del h2
    gc.collect()
    assert sys.getrefcount(key) == before


@pytest.mark.parametrize("read", ["coeff", "qubo"])
def test_the_objective_model_keeps_the_compiled_values_it_was_built_from(read):
    compiled, h = tsp_road(4)
    expected = tsp_road(4)[1]
    coeff = compiled.objective.coeff  # edited after the build, keeping its size
    coeff[next(iter(coeff))] = 10**6
    del coeff[next(iter(coeff))]
    coeff[0, 99] = 5
    if read == "coeff":
        assert typed(h.objective.coeff) == typed(expected.objective.coeff)
    else:
        assert typed(h.get_qubo_dict()[0]) == typed(expected.get_qubo_dict()[0])


def test_a_cycle_through_the_objective_source_is_collected():
    import weakref

    class Sentinel:
        pass

    compiled, h = tsp_road(4)
    sentinel = Sentinel()
    alive = weakref.ref(sentinel)
    compiled.objective.coeff["back"] = (h, sentinel)  # the model's source now leads back to it
    del compiled, h, sentinel
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(lambda coeff, first: coeff.__setitem__(first, 0), id="a zero coefficient"),
        pytest.param(lambda coeff, first: coeff.__setitem__((5,), 3), id="a linear key"),
        pytest.param(lambda coeff, first: coeff.__setitem__(first, 2.5), id="a float coefficient"),
        pytest.param(lambda coeff, first: coeff.__setitem__(first, -0.0), id="a negative zero"),
        pytest.param(lambda coeff, first: coeff.__setitem__(first, -(2**63)), id="the least int64"),
        pytest.param(lambda coeff, first: coeff.pop(first), id="a deleted entry"),
        pytest.param(lambda coeff, first: coeff.__setitem__(first, -(2**70)), id="an int beyond the int64s"),
        pytest.param(lambda coeff, first: None, id="as compiled"),
    ],
)
@pytest.mark.parametrize("build", ["get_qubo_dict", "get_hubo_dict"])
@pytest.mark.parametrize("maximise", [False, True])
def test_the_objective_copy_keeps_exactly_the_entries_a_generic_build_keeps(edit, build, maximise):
    # The objective's entries are copied whole only when every one is kept as it stands; an entry
    # the build drops or re-keys sends the copy entry by entry. A maximised objective is negated.
    compiled = tsp_road(4)[0]
    if maximise:
        compiled.sense = type(compiled.sense).MAXIMIZE
    edit(compiled.objective.coeff, next(iter(compiled.objective.coeff)))
    h = transpile_to_pubo(compiled)
    native = getattr(h, build)(multipliers=WEIGHTS)
    with force_generic(hexmold_module, to_pubo_module):
        g = transpile_to_pubo(compiled)
        generic = getattr(g, build)(multipliers=WEIGHTS)
    assert typed(h.objective.coeff) == typed(g.objective.coeff)
    assert typed(native[0]) == typed(generic[0])
    assert native[1] == generic[1]
