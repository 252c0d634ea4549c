"""Sampler response decoding: decode_from_ondrel."""

import types

import dimod
import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.pubo import quenchback
from calyxa_transpiler.core.pubo import to_pubo
from examples import models
from tests.support import model_eval

decode_from_ondrel = quenchback.decode_from_ondrel

# A small model: three binary variables, one integer variable, one equality constraint.
x = cx.BinaryVar("x", shape=(3,))
y = cx.IntegerVar("y", lower_bound=0, upper_bound=3)
PROBLEM = cx.Problem("small")
PROBLEM += 2 * x[0] + 3 * x[1] - x[2] + y
PROBLEM += cx.Constraint("pick", x[0] + x[1] + x[2] == 1)
COMPILED = compile_model(PROBLEM, {})
BUILDER = to_pubo.transpile_to_pubo(COMPILED)
Y_BITS = BUILDER.spoolexr["y"].encoder_decoder[COMPILED.var_map.var_map["y"][()]].bits


class Response:
    """A response as the sampler library gives it: reads, record rows (item 2: the count), energies."""

    def __init__(self, reads, counts, energy):
        self.reads = reads
        self.calls = []
        self.record = Record([(read, e, n) for read, e, n in zip(reads, energy, counts)], energy)

    def samples(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return iter(self.reads)


class Record(list):
    def __init__(self, rows, energy):
        super().__init__(rows)
        self.energy = energy


def read(x0=0, x1=0, x2=0, y=0):
    bits = {0: x0, 1: x1, 2: x2}
    bits.update({b: (y >> k) & 1 for k, b in enumerate(Y_BITS)})  # weights 1, 2 for y in [0, 3]
    return bits


def solutions(sample_set):
    """Per read: x as {subscript: value}, y's value."""
    out = []
    for k in range(len(sample_set.record.num_occurrences)):
        subs, values, _ = sample_set.record.solution["x"][k]
        xs = dict(zip(subs[0], values)) if subs else {}
        _, y_values, _ = sample_set.record.solution["y"][k]
        out.append((xs, y_values[0] if y_values else 0))
    return out


def test_counts_and_energies_are_the_samplers():
    energy = np.array([7.5, -1.0, 3.25])
    response = Response([read(x1=1, y=2), read(x0=1), read(y=3)], [4, 1, 2], energy)
    result = decode_from_ondrel(response, BUILDER, COMPILED)
    assert response.calls == [((), {})]  # samples() once, with no arguments
    assert isinstance(result, cx.SampleSet)
    assert result.record.num_occurrences == [4, 1, 2]
    assert result.evaluation.energy is energy
    assert solutions(result) == [({1: 1}, 2), ({0: 1}, 0), ({}, 3)]
    # Objective and violations evaluated on the decoded solutions, in read order.
    assert result.evaluation.objective.tolist() == [5.0, 2.0, 3.0]
    assert [float(v) for v in result.evaluation.constraint_violations["pick"]] == [0.0, 0.0, 1.0]
    assert result.evaluation.penalty == {}
    assert result.measuring_time == cx.MeasuringTime()


def test_the_decoded_sample_set_is_changed_in_place(monkeypatch):
    evaluation = types.SimpleNamespace(objective="o", constraint_violations="v", constraint_forall="f",
                                       constraint_values="cv", penalty="p")
    decoded = cx.SampleSet(record=cx.Record(solution={"x": ["s"]}, num_occurrences=[1]), evaluation=evaluation,
                           measuring_time="t")
    calls = []

    def fake_decode(samples, spoolexr, compiled_model):
        calls.append((list(samples), spoolexr, compiled_model))
        return decoded

    monkeypatch.setattr(quenchback, "decode_from_dict_binary_result", fake_decode)
    builder = types.SimpleNamespace(spoolexr={"sentinel": 1})
    response = Response([{0: 1}], [9], "energies")
    result = decode_from_ondrel(response, builder, "compiled")
    assert result is decoded and calls == [([{0: 1}], builder.spoolexr, "compiled")]
    assert result.record == cx.Record(solution={"x": ["s"]}, num_occurrences=[9])
    assert result.evaluation == cx.Evaluation(energy="energies", objective="o", constraint_violations="v",
                                              constraint_forall="f", constraint_values="cv", penalty="p")
    assert result.measuring_time == "t"


class Logged:
    """An object whose attribute reads and writes are logged as "name.attr" and "name.attr ="."""

    def __init__(self, name, log, **attrs):
        object.__setattr__(self, "_state", (name, log, attrs))

    def __getattr__(self, attr):
        name, log, attrs = object.__getattribute__(self, "_state")
        log.append(f"{name}.{attr}")
        if attr not in attrs:
            raise AttributeError(attr)
        return attrs[attr]

    def __setattr__(self, attr, value):
        name, log, attrs = object.__getattribute__(self, "_state")
        log.append(f"{name}.{attr} =")
        attrs[attr] = value


def test_each_record_type_is_looked_up_before_its_arguments_are_read(monkeypatch):
    log = []
    fields = ("objective", "constraint_violations", "constraint_forall", "constraint_values", "penalty")
    sample_set = Logged("sample_set", log, record=Logged("record", log, solution="s"),
                        evaluation=Logged("evaluation", log, **{f: f for f in fields}))
    stand_in = Logged("cx", log, Record=lambda **kwargs: log.append("Record()") or "record",
                      Evaluation=lambda **kwargs: log.append("Evaluation()") or "evaluation")
    monkeypatch.setattr(quenchback, "decode_from_dict_binary_result", lambda *args: sample_set)
    monkeypatch.setattr(quenchback, "cx", stand_in)
    response = Response([{0: 1}], [9], "energies")
    response = Logged("response", log, samples=response.samples, record=response.record)
    assert decode_from_ondrel(response, types.SimpleNamespace(spoolexr={}), None) is sample_set
    # After the reads and their rows, as the statements read: the callee first, then its keyword
    # arguments in order.
    assert log[:3] == ["response.variables", "response.samples", "response.record"]
    assert log[3:] == [
        "cx.Record", "sample_set.record", "record.solution", "Record()", "sample_set.record =",
        "cx.Evaluation", "response.record",
        *[entry for f in fields for entry in ("sample_set.evaluation", f"evaluation.{f}")],
        "Evaluation()", "sample_set.evaluation =",
    ]


@pytest.mark.parametrize("response", [Response([], [], np.array([])), dimod.SampleSet.from_samples([], dimod.BINARY, [])])
def test_no_reads(response):
    result = decode_from_ondrel(response, BUILDER, COMPILED)
    assert result.record.num_occurrences == [] and result.record.solution == {"x": [], "y": []}
    assert np.array_equal(result.evaluation.energy, response.record.energy)
    assert result.evaluation.objective.tolist() == []


@pytest.mark.parametrize("reads, rows", [(2, 3), (3, 2), (0, 1)])
def test_reads_and_rows_must_pair_up(monkeypatch, reads, rows):
    decoded = []
    monkeypatch.setattr(quenchback, "decode_from_dict_binary_result", lambda *args: decoded.append(args))
    response = Response([read()] * rows, [1] * rows, np.zeros(rows))
    response.reads = [read()] * reads
    with pytest.raises(ValueError) as info:
        decode_from_ondrel(response, BUILDER, COMPILED)
    assert str(info.value) == (
        f"The response has {reads} samples but {rows} record rows: each sample needs the row of its "
        "occurrences and energy.")
    assert decoded == []  # refused before anything is decoded


def test_short_rows_and_missing_members_fail():
    response = Response([read()], [1], np.zeros(1))
    response.record[0] = (read(), 0.0)
    with pytest.raises(IndexError):
        decode_from_ondrel(response, BUILDER, COMPILED)
    with pytest.raises(AttributeError):
        decode_from_ondrel(object(), BUILDER, COMPILED)
    with pytest.raises(AttributeError):
        decode_from_ondrel(Response([], [], []), object(), COMPILED)


# --------------------------------------------------------------------------------------------------
# dimod sample sets: the reads come from the record's rows, in row order


def dimod_set(reads, energy, counts, cls=dimod.SampleSet):
    labels = sorted(reads[0])
    rows = [[r[label] for label in labels] for r in reads]
    return cls.from_samples((np.array(rows, dtype=np.int8), labels), dimod.BINARY, energy=energy,
                            num_occurrences=counts)


def test_dimod_sample_set_pairs_each_read_with_its_own_row():
    # Deliberately out of energy order: samples() would hand them back sorted by energy.
    reads = [read(x1=1, y=3), read(x0=1), read(x2=1, y=1)]
    response = dimod_set(reads, energy=[9.0, -4.0, 0.5], counts=[1, 7, 3])
    assert [dict(s) for s in response.samples()] != reads  # what pairing by samples() would meet
    result = decode_from_ondrel(response, BUILDER, COMPILED)
    assert solutions(result) == [({1: 1}, 3), ({0: 1}, 0), ({2: 1}, 1)]
    assert result.record.num_occurrences == [1, 7, 3]
    assert result.evaluation.energy.tolist() == [9.0, -4.0, 0.5]
    assert result.evaluation.objective.tolist() == [6.0, 2.0, 0.0]
    # The values are plain Python numbers, as the record's rows give them.
    _, values, _ = result.record.solution["x"][0]
    assert type(values[0]) is int


def test_dimod_sample_set_is_never_asked_for_samples():
    class Watched(dimod.SampleSet):
        def samples(self, *args, **kwargs):
            raise AssertionError("samples() called")

    response = dimod_set([read(x0=1), read(x1=1)], energy=[1.0, 0.0], counts=[2, 2], cls=Watched)
    assert solutions(decode_from_ondrel(response, BUILDER, COMPILED)) == [({0: 1}, 0), ({1: 1}, 0)]


def test_exact_solver_end_to_end():
    # Every assignment of a knapsack's QUBO, in the solver's own order; the least energy decodes to
    # the model's optimum and every read's energy is the sampler's.
    problem, data = models.knapsack(), models.knapsack_data(4, seed=3)
    compiled = compile_model(problem, data)
    builder = to_pubo.transpile_to_pubo(compiled)
    qubo, constant = builder.get_qubo_dict(multipliers={"capacity": 60.0})
    response = dimod.ExactSolver().sample_qubo(qubo)
    result = decode_from_ondrel(response, builder, compiled)
    record = response.record
    assert result.evaluation.energy is not None and np.array_equal(result.evaluation.energy, record.energy)
    assert result.record.num_occurrences == record.num_occurrences.tolist()
    best = int(np.argmin(record.energy))
    optimum, assignment, _ = model_eval.brute_force(problem, data)
    assert result.evaluation.objective[best] == optimum
    subs, values, _ = result.record.solution["x"][best]
    assert dict(zip(subs[0], values)) == {s[0]: v for s, v in assignment["x"].items() if v}
    # Read k of the record decodes from row k: its energy plus the constant is the QUBO's value.
    labels = list(response.variables)
    for k in range(0, len(record), 5):
        bits = dict(zip(labels, record.sample[k].tolist()))
        value = sum(v * bits[a] * bits[b] for (a, b), v in qubo.items())
        assert value == pytest.approx(record.energy[k])
        subs, values, _ = result.record.solution["x"][k]
        assert dict(zip(subs[0], values)) == {i: 1 for i in range(4) if bits.get(i)}
