"""Binary sample decoding: kelvrin and decode_from_dict_binary_result."""

import collections
import itertools
import math
import types

import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.pubo import kelvrin as kelvrin_module
from calyxa_transpiler.core.pubo import to_pubo
from examples import models
from tests.support import model_eval

kelvrin = kelvrin_module.kelvrin
decode_from_dict_binary_result = kelvrin_module.decode_from_dict_binary_result

REGISTRY = {0: ("x", (0,)), 1: ("x", (1,)), 2: ("y", ())}


class Decoder:
    """Decodes `lower + sum(weight * sample[bit])`, recording what it was given."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    def decode(self, sample, *args):
        self.calls.append((sample, args))
        if self.result is not None:
            return self.result
        bits, weights, lower = args
        return lower + sum(w * sample.get(b, 0) for b, w in zip(bits, weights))


def encoder(**decoders):
    """An encoder whose variable indices and decoders come as i<index>=(decoder, extra args)."""
    return types.SimpleNamespace(
        encoded_int={int(k[1:]): args for k, (_, args) in decoders.items()},
        encoder_decoder={int(k[1:]): dec for k, (dec, _) in decoders.items()},
    )


# --------------------------------------------------------------------------------------------------
# kelvrin


@pytest.mark.parametrize(
    "sample, expected",
    [
        # Zeros and auxiliary bits are dropped.
        ({0: 1, 1: 0, 7: 1}, {0: 1}),
        # Every zero the interpreter counts as one; NaN is not zero; values keep their type.
        ({0: 0.0, 1: -0.0, 2: False}, {}),
        ({0: float("nan"), 1: np.int8(1), 2: 2.5}, {0: "nan", 1: np.int8(1), 2: 2.5}),
        # Anything the dict constructor takes: ordered dicts, pairs.
        (collections.OrderedDict([(1, 1), (0, 1)]), {1: 1, 0: 1}),
        ([(2, 1), (9, 1), (0, 1)], {2: 1, 0: 1}),
    ],
)
def test_plain_entries(sample, expected):
    (decoded,) = kelvrin([sample], {}, REGISTRY)
    assert list(decoded) == list(expected)
    for key, value in expected.items():
        if value == "nan":
            assert math.isnan(decoded[key])
        else:
            assert decoded[key] == value and type(decoded[key]) is type(value)


def test_results_are_any_iterable_walked_once():
    reads = ({i: 1} for i in range(3))
    assert kelvrin(reads, {}, REGISTRY) == [{0: 1}, {1: 1}, {2: 1}]
    assert kelvrin([], {}, REGISTRY) == [] and kelvrin(iter(()), {}, {}) == []


def test_integer_variables_come_from_their_decoders():
    # y (index 2) is encoded on bits 10 and 11, z (index 3) on bit 12.
    y, z = Decoder(), Decoder()
    spoolexr = {"y": encoder(i2=(y, ([10, 11], [1, 2], 3))), "z": encoder(i3=(z, ([12], [5], 0)))}
    sample = {12: 1, 11: 1, 0: 1, 10: 0}
    (decoded,) = kelvrin([sample], spoolexr, {**REGISTRY, 3: ("z", ())})
    # Plain entries first in the sample's order, then the integers in the encoders' order.
    assert list(decoded.items()) == [(0, 1), (2, 5), (3, 5)]
    # Each decoder got the whole read (auxiliary bits included) as a new dict, and its extra
    # arguments spread after it; both decoders the same copy.
    (copy, args), = y.calls
    assert copy == sample and copy is not sample and type(copy) is dict and args == ([10, 11], [1, 2], 3)
    assert z.calls[0][0] is copy


@pytest.mark.parametrize(
    "decoded_value, bit, expected",
    [
        (0, 1, {0: 1}),  # a decoded 0 is absent, whatever the read holds at the variable's index
        (0.0, 0, {0: 1}),
        (4, 1, {0: 1, 2: 4}),  # the decoder's value, never the read's
        (float("nan"), 0, {0: 1, 2: "nan"}),
    ],
)
def test_integer_index_in_a_read_is_left_to_its_decoder(decoded_value, bit, expected):
    spoolexr = {"y": encoder(i2=(Decoder(decoded_value), ()))}
    (decoded,) = kelvrin([{0: 1, 2: bit, 9: 1}], spoolexr, REGISTRY)
    assert list(decoded) == list(expected)
    assert all(math.isnan(decoded[k]) if v == "nan" else decoded[k] == v for k, v in expected.items())


@pytest.mark.parametrize(
    "args, message",
    [
        (([], None, {}), "Argument 'spoolexr' has incorrect type (expected dict, got NoneType)"),
        (([], [], []), "Argument 'spoolexr' has incorrect type (expected dict, got list)"),
        (([], {}, type("Sub", (dict,), {})()), "Argument 'inverse_varmap' has incorrect type (expected dict, got Sub)"),
        (([], {}, {}, {}), "kelvrin() takes exactly 3 positional arguments (4 given)"),
    ],
)
def test_kelvrin_argument_errors(args, message):
    with pytest.raises(TypeError) as info:
        kelvrin(*args)
    assert str(info.value) == message


def test_decoder_errors_pass_through():
    with pytest.raises(KeyError):
        kelvrin([{0: 1}], {"y": types.SimpleNamespace(encoded_int={2: ()}, encoder_decoder={})}, REGISTRY)
    with pytest.raises(AttributeError):
        kelvrin([{0: 1}], {"y": object()}, REGISTRY)
    with pytest.raises(ValueError):
        kelvrin([[(1, 2, 3)]], {}, REGISTRY)  # pairs of three: dict() refuses them


# --------------------------------------------------------------------------------------------------
# decode_from_dict_binary_result


def test_decode_calls_through_the_module_names(monkeypatch):
    calls = []
    registry = types.SimpleNamespace(var_map={"x": {(0,): 0, (2,): 1}, "y": {(): 2}})
    compiled = types.SimpleNamespace(var_map=registry)
    decoded = [{0: 1}]

    def fake_kelvrin(samples, spoolexr, inverse_varmap):
        calls.append(("kelvrin", samples, spoolexr, inverse_varmap))
        return decoded

    def fake_record(results, compiled_model):
        calls.append(("dict_to_record", results, compiled_model))
        return "record"

    def fake_evaluate(results, compiled_model):
        calls.append(("evaluate", results, compiled_model))
        return "evaluation"

    class FakeCx:
        @staticmethod
        def SampleSet(**kwargs):
            calls.append(("SampleSet", kwargs))
            return "sample set"

        @staticmethod
        def MeasuringTime():
            calls.append(("MeasuringTime",))
            return "time"

    monkeypatch.setattr(kelvrin_module, "kelvrin", fake_kelvrin)
    monkeypatch.setattr(kelvrin_module, "dict_to_record", fake_record)
    monkeypatch.setattr(kelvrin_module, "evaluate", fake_evaluate)
    monkeypatch.setattr(kelvrin_module, "cx", FakeCx)
    samples, spoolexr = object(), {}
    assert decode_from_dict_binary_result(samples, spoolexr, compiled) == "sample set"
    inverse = {0: ("x", (0,)), 1: ("x", (2,)), 2: ("y", ())}
    assert calls == [
        ("kelvrin", samples, spoolexr, inverse),
        ("dict_to_record", decoded, compiled),
        ("evaluate", decoded, compiled),
        ("MeasuringTime",),
        ("SampleSet", {"record": "record", "evaluation": "evaluation", "measuring_time": "time"}),
    ]
    assert calls[1][1] is decoded and calls[2][1] is decoded


def test_decode_argument_errors():
    with pytest.raises(TypeError) as info:
        decode_from_dict_binary_result([], None, None)
    assert str(info.value) == "Argument 'spoolexr' has incorrect type (expected dict, got NoneType)"
    with pytest.raises(AttributeError):
        decode_from_dict_binary_result([], {}, None)


def test_empty_samples_give_an_empty_sample_set():
    problem, data = models.bounded_knapsack(), models.bounded_knapsack_data(2, seed=1)
    compiled = compile_model(problem, data)
    result = decode_from_dict_binary_result([], to_pubo.transpile_to_pubo(compiled).spoolexr, compiled)
    assert isinstance(result, cx.SampleSet) and result.measuring_time == cx.MeasuringTime()
    assert result.record.solution == {"y": []} and result.record.num_occurrences == []
    assert result.evaluation.objective.tolist() == [] and result.evaluation.constraint_values == []


def energies(qubo, constant, bits, assignments):
    """QUBO energy plus constant of every assignment (rows of 0/1 over `bits`)."""
    position = {b: k for k, b in enumerate(bits)}
    q = np.zeros((len(bits), len(bits)))
    for (a, b), value in qubo.items():
        q[position[a], position[b]] += value
    return np.einsum("ri,ij,rj->r", assignments, q, assignments) + constant


@pytest.mark.parametrize(
    "problem, data",
    [
        (models.bounded_knapsack(), models.bounded_knapsack_data(2, seed=1)),
        (models.knapsack(), models.knapsack_data(4, seed=2)),
    ],
)
def test_every_read_decodes_to_its_model_values_and_the_best_to_the_optimum(problem, data):
    compiled = compile_model(problem, data)
    builder = to_pubo.transpile_to_pubo(compiled)
    qubo, constant = builder.get_qubo_dict(multipliers={label: 50.0 for label in builder.penalty})
    bits = sorted({b for key in qubo for b in key})
    assignments = np.array(list(itertools.product((0, 1), repeat=len(bits))))
    reads = [dict(zip(bits, row)) for row in assignments.tolist()]
    result = decode_from_dict_binary_result(iter(reads), builder.spoolexr, compiled)

    # Every read's decoded solution, as the record holds it, evaluates in the model to the
    # objective the evaluation reports.
    names = {index: (label, sub) for label, inner in compiled.var_map.var_map.items() for sub, index in inner.items()}
    decoded = kelvrin(reads, builder.spoolexr, names)
    assert len(result.record.num_occurrences) == len(reads)
    for k in range(0, len(reads), 7):
        assignment = {}
        for index, value in decoded[k].items():
            label, sub = names[index]
            assignment.setdefault(label, {})[sub] = value
        expected = model_eval.evaluate_model(problem, data, assignment)
        assert result.evaluation.objective[k] == expected.objective
        for label, entries in result.record.solution.items():
            subs, values, _ = entries[k]
            assert dict(zip(zip(*subs), values)) == assignment.get(label, {})

    # The least energy decodes to the model's optimum, integer values included.
    best = int(np.argmin(energies(qubo, constant, bits, assignments)))
    optimum, optimum_assignment, _ = model_eval.brute_force(problem, data)
    assert result.evaluation.objective[best] == optimum
    assert result.evaluation.constraint_violations["capacity"][best] == 0
    best_assignment = {}
    for index, value in decoded[best].items():
        label, sub = names[index]
        best_assignment.setdefault(label, {})[sub] = value
    expected = {label: {s: v for s, v in inner.items() if v} for label, inner in optimum_assignment.items()}
    assert best_assignment == expected
