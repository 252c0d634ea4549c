"""Random small models through every road, held to the independent evaluator.

Each model (tests/support/road_models.py: binary and small integer variables, placeholders, sums,
foralls, equalities and inequalities, sometimes a custom penalty; caller-fixed variables, zeros in
the data and trivial constraints that leave constraint instances without variables) is compiled,
then:

- evaluate: `evaluate` on random assignments gives the evaluator's objective, per-label violation
  sums and penalty sums;
- QUBO: random bits over the QUBO's variables, decoded by `decode_from_ondrel`: every sample's
  record holds its bits (and the fixed values), and its evaluation is the evaluator's on that
  solution; the QUBO's energy, at its best slack bits, is the objective (negated to maximise)
  plus each constraint's multiplier times v^2 (equality) or v^2 + v (inequality) of each
  instance's violation v, plus the weighted custom penalties; a response with a label that is no
  bit of the binary model is refused with a ValueError naming it;
- CQM: random values within the CQM's bounds: the CQM's objective and constraint left sides take
  the evaluator's values, and `decode_from_cqm_result` gives back the sample, the objective and
  the per-label violation sums (a constant instance's violation included in every sample's); only
  a monomial of three or more variables (a binary one's powers read as itself) may be refused;
- MIP (every tenth model, which is linear): CBC in a worker process (a solver crash fails the test
  with the model, it does not end the run); the status, the decoded solution and its objective
  against the brute-force optimum. A model whose constant instance is violated may be refused at
  `transpile_lintrex` with a ValueError naming the constraint, its forall values and its constant;
  a satisfied constant instance is left out of the MIP model.

A mismatch is recorded by class; a test fails at the end with each class, its count and its first
model, which `draw_model(seed, number)` rebuilds. The smallest model of each class found so far
(road_models.SEEN) goes through every road in every run; those whose mismatch is still open are
strict xfails. Seeded and short by default:
CALYXA_FUZZ_EXAMPLES sets the number of models (as for the bad-input fuzz), CALYXA_ROAD_FUZZ_SEED
the seed, CALYXA_FUZZ_REPORT a JSON file that receives the outcome and mismatch counts (under
"road ..." keys, merged into what the file holds). `python tests/bridges/road_fuzz_long.py` runs
10^5 models in parallel chunks of different seeds.
"""

from __future__ import annotations

import collections
import json
import math
import os
import random
import re
import signal
import warnings

import dimod
import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.decode import evaluate
from calyxa_transpiler.core.dimod import transpile_quadrel_cqm
from calyxa_transpiler.core.pubo import decode_from_ondrel, transpile_to_pubo
from tests.badinput.agreement import random_value, same_number
from tests.support.model_eval import brute_force, evaluate_model, variables
from tests.support.road_mip import solve_in_workers
from tests.support.road_models import SEEN, assignment_of, draw_model

EXAMPLES = int(os.environ.get("CALYXA_FUZZ_EXAMPLES", "200"))
SEED = int(os.environ.get("CALYXA_ROAD_FUZZ_SEED", "11"))
SAMPLES = 4  # random samples per model and road
MIP_EVERY = 10
SLACK_BITS_ENUMERATED = 16  # above this many slack bits the QUBO's energy is not minimised over them
OUTCOMES: collections.Counter = collections.Counter()


@pytest.fixture(scope="module", autouse=True)
def report():
    yield
    path = os.environ.get("CALYXA_FUZZ_REPORT")
    if path:
        counts = {}
        if os.path.exists(path):
            with open(path) as f:
                try:
                    counts = {k: v for k, v in json.load(f).items() if not k.startswith("road ")}
                except (ValueError, AttributeError):
                    counts = {}
        counts.update(OUTCOMES)
        with open(path, "w") as out:
            json.dump(counts, out, indent=1, sort_keys=True)


class Findings:
    """The mismatches of one road by class: how many models, and the first one with what each side
    said."""

    def __init__(self, road: str):
        self.road = road
        self.counts: collections.Counter = collections.Counter()
        self.first: dict = {}
        self.models: dict = {}

    def add(self, what: str, case, detail: str = "") -> None:
        """`case` is a Case or, where compiling failed, the drawn model."""
        number = getattr(case, "model", case).number
        if number in self.models.setdefault(what, set()):
            return  # one count per model and class
        self.models[what].add(number)
        self.counts[what] += 1
        OUTCOMES[f"road mismatch: {self.road}: {what}"] += 1
        self.first.setdefault(what, f"{getattr(case, 'model', case).text()}\n{detail}".rstrip())

    def assert_none(self) -> None:
        if self.counts:
            pytest.fail("\n\n".join(f"[{self.road}] {what}: {n} model(s); the first:\n{self.first[what]}"
                                    for what, n in self.counts.most_common()), pytrace=False)


class Case:
    """A drawn model, compiled, with what the checks share."""

    def __init__(self, seed, number: int):
        self.number = number
        self.model = model = draw_model(seed, number)
        self.problem, self.data = model.problem, model.data
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.compiled = compile_model(model.problem, model.data, model.fixed)
        self.compile_warnings = [str(w.message) for w in caught]
        self.infos = variables(model.problem, model.data)
        self.fixed = self.compiled.data.fixed_variables  # the caller's and the trivial constraints'
        self.registry = self.compiled.var_map.var_map
        self.sign = -1 if model.problem.sense == cx.ProblemSense.MAXIMIZE else 1
        self.integer = {index for label, entries in self.registry.items() for s, index in entries.items()
                        if s in self.compiled.var_map.integer_bound.get(label, {})}
        # Instances without variables: every coefficient 0 once x * x = x for a binary x
        # (x[0] - x[0] ** 2 is the constant 0).
        self.constant = {(label, key) for label, per_key in self.compiled.constraint.items()
                         for key, poly in per_key.items() if not any(v != 0 for v in self.reduced(poly).values())}
        self.rng = random.Random(f"road-samples/{seed}/{number}")

    def reduced(self, poly) -> dict:
        """A compiled polynomial's coefficients by monomial, a binary variable's powers read as
        itself: {(sorted indices, an integer one repeated by its power): summed coefficient}."""
        out: dict = {}
        for key, value in poly.coeff.items():
            binary = set(key) - self.integer
            monomial = tuple(sorted([*binary, *(index for index in key if index in self.integer)]))
            out[monomial] = out.get(monomial, 0) + value
        return out

    def beyond_quadratic(self) -> list:
        """The monomials of three or more factors (a binary variable's powers read as itself) in
        the compiled polynomials: no quadratic model holds them."""
        polys = [self.compiled.objective]
        for per_key in (*self.compiled.constraint.values(), *self.compiled.penalty.values()):
            polys.extend(per_key.values())
        return [key for poly in polys for key, value in self.reduced(poly).items() if len(key) >= 3 and value != 0]

    def multipliers(self) -> dict:
        """The model's multipliers of the labels that compiling kept (a trivial constraint that
        fixed its variable is gone)."""
        kept = {*self.compiled.constraint, *self.compiled.penalty}
        return {label: value for label, value in self.model.multipliers.items() if label in kept}

    def random_assignment(self) -> dict:
        assignment: dict = {}
        for info in self.infos:
            assignment.setdefault(info.label, {})[info.subscripts] = random_value(self.rng, info)
        for label, table in self.fixed.items():
            assignment.setdefault(label, {}).update(table)
        return assignment

    def by_index(self, assignment) -> dict:
        return {index: assignment.get(label, {}).get(subscripts, 0)
                for label, entries in self.registry.items() for subscripts, index in entries.items()}

    def violated_constants(self, expected) -> set:
        """The labels with a constant instance that the evaluator finds violated."""
        return {label for label, key in self.constant if expected.violations[label][key] != 0}


def check_evaluation(findings, case, expected, objective, violations, penalties, detail, sample=0):
    """An evaluation (objective, {label: per-sample violation sums}, {label: per-sample penalty
    sums} or None) of sample `sample` against the evaluator's values `expected`."""
    if not same_number(float(objective[sample]), expected.objective):
        findings.add("objective", case, f"{detail}\ndecoded objective {objective[sample]!r}, "
                                        f"evaluator {expected.objective!r}")
    constants = case.violated_constants(expected)
    for label, per_key in expected.violations.items():
        want = sum(per_key.values())
        if label not in case.compiled.constraint:
            if want != 0:  # fixed by a trivial constraint: the fixed values must meet it
                findings.add("a dropped constraint is violated", case, f"{detail}\n{label}: {want!r}")
            continue
        got = violations.get(label) if violations is not None else None
        if got is None or not same_number(float(got[sample]), want):
            what = "violation sum" + (" of a label with a violated constant instance" if label in constants else "")
            findings.add(what, case, f"{detail}\n{label}: decoded {None if got is None else got[sample]!r}, "
                                     f"evaluator {want!r} per instance {per_key!r}")
    if penalties is not None:
        for label, per_key in expected.penalties.items():
            got = penalties.get(label)
            if got is None or not same_number(float(got[sample]), sum(per_key.values())):
                findings.add("penalty sum", case, f"{detail}\n{label}: decoded {None if got is None else got[sample]!r}, "
                                                  f"evaluator {per_key!r}")


def same_assignment(case, decoded: dict, assignment: dict) -> bool:
    """The decoded solution holds the assignment's values of the model's variables (registered or
    fixed), and nothing else that is not 0."""
    keys = {(info.label, info.subscripts) for info in case.infos}
    keys &= {(label, s) for label, entries in case.registry.items() for s in entries} | \
        {(label, s) for label, table in case.fixed.items() for s in table}
    for label, table in decoded.items():
        for s, value in table.items():
            if (label, s) not in keys and value != 0:
                return False
    return all(decoded.get(label, {}).get(s, 0) == assignment.get(label, {}).get(s, 0) for label, s in keys)


# --- the roads ---------------------------------------------------------------------------------------------


def road_evaluate(case, findings):
    # Fixed values under a label that no variable of the model has: one warning names them all.
    unknown = set(case.model.fixed or {}) - {info.label for info in case.infos}
    told = [w for w in case.compile_warnings if all(f"'{label}'" in w for label in unknown)]
    if len(case.compile_warnings) != (1 if unknown else 0) or (unknown and not told):
        findings.add("warnings of compile_model", case, f"labels without variables {sorted(unknown)}, "
                                                        f"warnings {case.compile_warnings!r}")
    assignments = [case.random_assignment() for _ in range(SAMPLES)]
    result = evaluate([case.by_index(a) for a in assignments], case.compiled)
    for s, assignment in enumerate(assignments):
        expected = evaluate_model(case.problem, case.data, assignment)
        check_evaluation(findings, case, expected, result.objective, result.constraint_violations,
                         result.penalty, f"assignment {assignment!r}", s)


def qubo_energy(qubo, constant, bits, rows):
    """Energies of 0/1 rows over `bits` (columns in that order), in plain numpy."""
    column = {bit: k for k, bit in enumerate(bits)}
    rows = np.asarray(rows, dtype=float).reshape(len(rows), len(bits))
    energy = np.full(len(rows), float(constant))
    for (a, b), value in qubo.items():
        energy += value * rows[:, column[a]] * rows[:, column[b]]
    return energy


def weighted_objective(case, expected):
    """The objective to minimise plus each weighted custom penalty."""
    total = case.sign * expected.objective
    for label, per_key in expected.penalties.items():
        total += case.model.multipliers[label] * sum(per_key.values())
    return total


def penalty_energy(case, expected):
    """The weighted objective plus each weighted constraint penalty at its best slack."""
    total = weighted_objective(case, expected)
    for label, per_key in expected.violations.items():
        if label not in case.compiled.constraint:
            continue
        kind = case.problem.constraints[label].expression
        equal = isinstance(kind, cx.EqualOp)
        total += case.model.multipliers[label] * sum(v * v if equal else v * v + v for v in per_key.values())
    return total


def road_qubo(case, findings):
    features = case.model.features
    try:
        pubo = transpile_to_pubo(case.compiled)
    except ValueError as error:
        if "float-data" in features and "whole-number" in str(error):
            OUTCOMES["road qubo: refused an inequality with fractions"] += 1
            return
        findings.add(f"transpile_to_pubo raised {type(error).__name__}", case, str(error))
        return
    except Exception as error:
        findings.add(f"transpile_to_pubo raised {type(error).__name__}", case, str(error))
        return
    try:
        qubo, constant = pubo.get_qubo_dict(multipliers=case.multipliers())
    except ValueError as error:
        if features & {"nonlinear-constraint", "cubic"} and "distinct indices" in str(error):
            OUTCOMES["road qubo: refused a key of three variables"] += 1
            return
        findings.add(f"get_qubo_dict raised {type(error).__name__}", case, str(error))
        return
    OUTCOMES["road qubo: QUBOs"] += 1

    bits = sorted({bit for key in qubo for bit in key})
    integer = case.compiled.var_map.integer_bound
    binary_index = {index: (label, s) for label, entries in case.registry.items() for s, index in entries.items()
                    if s not in integer.get(label, {})}
    encoded = {bit for encoder in pubo.spoolexr.values() for e in encoder.encoder_decoder.values() for bit in e.bits}
    slack = [bit for bit in bits if bit not in binary_index and bit not in encoded]
    rows = [[case.rng.randint(0, 1) for _ in bits] for _ in range(SAMPLES)]
    energies = qubo_energy(qubo, constant, bits, rows)
    response = dimod.SampleSet.from_samples((np.array(rows, dtype=np.int8).reshape(SAMPLES, len(bits)), bits),
                                            vartype="BINARY", energy=energies)
    try:
        result = decode_from_ondrel(response, pubo, case.compiled)
    except Exception as error:
        findings.add(f"decode_from_ondrel raised {type(error).__name__}", case, str(error))
        return

    # A label that is no bit of the binary model is refused, never dropped.
    stray = 10**6
    refused = dimod.SampleSet.from_samples(
        (np.array([row + [0] for row in rows], dtype=np.int8), bits + [stray]), vartype="BINARY", energy=energies)
    try:
        decode_from_ondrel(refused, pubo, case.compiled)
        findings.add("a label that is no bit is decoded", case, f"label {stray}")
    except ValueError as error:
        if str(stray) not in str(error):
            findings.add("the refusal of a label that is no bit does not name it", case, str(error))
    except Exception as error:
        findings.add(f"a label that is no bit raises {type(error).__name__}", case, str(error))

    at = [bits.index(bit) for bit in slack]
    grid = None  # every setting of the slack bits, where there are few enough
    if len(slack) <= SLACK_BITS_ENUMERATED:
        grid = (np.arange(2 ** len(slack))[:, None] >> np.arange(len(slack))) & 1
    else:
        OUTCOMES["road qubo: energy not minimised over many slack bits"] += 1
    for s, row in enumerate(rows):
        decoded = assignment_of(result.record, s)
        detail = f"bits {dict(zip(bits, row))!r}\ndecoded {decoded!r}"
        held = {bit: value for bit, value in zip(bits, row)}
        for index, (label, subscripts) in binary_index.items():
            if decoded.get(label, {}).get(subscripts, 0) != held.get(index, 0):
                findings.add("a binary variable is not its bit", case, f"{detail}\n{label}{list(subscripts)}")
        for label, table in case.fixed.items():
            for subscripts, value in table.items():
                if any(v.label == label and v.subscripts == subscripts for v in case.infos) and \
                        decoded.get(label, {}).get(subscripts, 0) != value:
                    findings.add("a fixed value is not recorded", case, f"{detail}\n{label}{list(subscripts)}")
        for label, table in integer.items():
            for subscripts, bound in table.items():
                value = decoded.get(label, {}).get(subscripts, 0)
                if subscripts in case.registry.get(label, {}) and not bound.lower <= value <= bound.upper:
                    findings.add("an integer decodes outside its bounds", case, f"{detail}\n{label}{list(subscripts)}")
        expected = evaluate_model(case.problem, case.data, decoded)
        check_evaluation(findings, case, expected, result.evaluation.objective,
                         result.evaluation.constraint_violations, result.evaluation.penalty, detail, s)
        if list(result.evaluation.energy) != list(energies):
            findings.add("energies not the response's", case, f"{result.evaluation.energy!r} {energies!r}")
        if grid is not None:
            variants = np.repeat(np.array([row]), len(grid), axis=0)
            variants[:, at] = grid
            best = float(qubo_energy(qubo, constant, bits, variants).min())
            want = penalty_energy(case, expected)
            if not same_number(best, float(want)):
                findings.add("QUBO energy at its best slack", case,
                             f"{detail}\nQUBO {best!r}, objective and weighted penalties {want!r}")


def qm_value(model, sample) -> float:
    """A dimod model's value on a sample, from its offset and biases (dimod's own `energy` leaves
    the offset out of a constraint without variables)."""
    total = float(model.offset)
    for v, bias in model.linear.items():
        total += bias * sample[v]
    for (u, v), bias in model.quadratic.items():
        total += bias * sample[u] * sample[v]
    return total


def constraint_names(case) -> dict:
    return {f"{label}_{key}": (label, key) for label, per_key in case.compiled.constraint.items() for key in per_key}


def road_cqm(case, findings):
    try:
        builder = transpile_quadrel_cqm(case.compiled)
        weights = {label: case.model.multipliers[label] for label in case.compiled.penalty}  # no constraints
        cqm = builder.get_model(weights or None)
    except (TypeError, ValueError) as error:
        if case.beyond_quadratic() and isinstance(error, ValueError):  # a product of three variables, named
            OUTCOMES["road cqm: refused a cubic monomial with ValueError"] += 1
            return
        findings.add(f"the CQM bridge raised {type(error).__name__} on a quadratic model", case, str(error))
        return
    except Exception as error:
        findings.add(f"the CQM bridge raised {type(error).__name__}", case, str(error))
        return
    labels = list(cqm.variables)
    rows = [[case.rng.randint(math.ceil(cqm.lower_bound(v)), math.floor(cqm.upper_bound(v))) for v in labels]
            for _ in range(SAMPLES)]
    samples = dimod.SampleSet.from_samples_cqm((np.array(rows, dtype=np.int64).reshape(SAMPLES, len(labels)), labels), cqm)
    try:
        result = builder.decode_from_cqm_result(samples)
    except Exception as error:
        findings.add(f"decode_from_cqm_result raised {type(error).__name__}", case, str(error))
        return

    names = constraint_names(case)
    present = set(cqm.constraints)
    if present - set(names):
        findings.add("CQM constraints that are no instance", case, f"{sorted(present - set(names))}")
    missing = {name for name in set(names) - present if names[name] not in case.constant}
    if missing:
        findings.add("instances with variables missing from the CQM", case, f"{sorted(missing)}")
    for s, row in enumerate(rows):
        sample = dict(zip(labels, row))
        assignment = {label: dict(table) for label, table in case.fixed.items()}
        for (label, subscripts), value in sample.items():
            assignment.setdefault(label, {})[subscripts] = value
        expected = evaluate_model(case.problem, case.data, assignment)
        detail = f"sample {sample!r}\nfixed {case.fixed!r}"

        want = weighted_objective(case, expected)
        got = qm_value(cqm.objective, sample)
        if not same_number(got, float(want)):
            findings.add("CQM objective", case, f"{detail}\nCQM {got!r}, evaluator {want!r}")
        for name in present & set(names):
            label, key = names[name]
            constraint = cqm.constraints[name]
            value = qm_value(constraint.lhs, sample) - constraint.rhs
            sense = "Eq" if expected.constraints[label][key][1] == "EQUAL" else "Le"
            if constraint.sense.name != sense or not same_number(float(value), expected.constraints[label][key][0]):
                findings.add("CQM constraint", case, f"{detail}\n{name}: {constraint.sense.name} {value!r}, "
                                                     f"evaluator {expected.constraints[label][key]!r}")

        decoded = assignment_of(result.record, s)
        if not same_assignment(case, decoded, assignment):
            findings.add("decoded solution is not the sample", case, f"{detail}\ndecoded {decoded!r}")
        check_evaluation(findings, case, expected, result.evaluation.objective,
                         result.evaluation.constraint_violations, None, detail, s)


ROADS = {"evaluate": road_evaluate, "qubo": road_qubo, "cqm": road_cqm}


@pytest.mark.parametrize("road", list(ROADS))
def test_random_models_agree_with_the_evaluator(road):
    findings = Findings(road)
    for number in range(EXAMPLES):
        try:
            case = Case(SEED, number)
        except Exception as error:
            findings.add(f"compile raised {type(error).__name__}", draw_model(SEED, number), str(error))
            continue
        OUTCOMES[f"road {road}: models"] += 1
        OUTCOMES[f"road {road}: models with constant instances"] += bool(case.constant)
        ROADS[road](case, findings)
    findings.assert_none()


def signal_name(code) -> str:
    if isinstance(code, int) and code < 0:
        try:
            return signal.Signals(-code).name
        except ValueError:
            pass
    return f"exit {code}"


def constant_value(case, label, key):
    return case.compiled.constraint[label][key].constant


def number_texts(value) -> set:
    """How a message may write a number: 2, 2.0 or -0.5 as they print."""
    texts = {str(value), repr(value)}
    if isinstance(value, float) and value.is_integer():
        texts.add(str(int(value)))
    elif isinstance(value, int):
        texts.add(str(float(value)))
    return texts


def check_mip(case, report, findings):
    best, _, feasible = brute_force(case.problem, case.data, fixed=case.model.fixed)
    any_assignment = case.random_assignment()
    violated = {(label, key) for label, key in case.constant
                if evaluate_model(case.problem, case.data, any_assignment).violations[label][key] != 0}
    if "crash" in report:
        said = report.get("stderr", "")
        cause = re.search(r"Signal \w+ caught", said)
        cause = cause.group(0) if cause else ""
        OUTCOMES["road mip: crashes"] += 1
        findings.add(f"the solver process died ({signal_name(report['crash'])}) {cause}".rstrip(), case,
                     f"brute force: {'optimum ' + repr(best) if feasible else 'infeasible'}\n{said}")
        return
    if "error" in report:
        phase, kind, message = report["error"]
        findings.add(f"{phase} raised {kind}", case, message)
        return
    if "refused" in report:
        kind, message = report["refused"]
        named = [(label, key) for label, key in violated
                 if label in message and any(text in message for text in number_texts(constant_value(case, label, key)))
                 and all(str(v) in message for v in key)]
        if kind == "ValueError" and not feasible and named:
            OUTCOMES["road mip: refused a violated constant instance"] += 1
        else:
            findings.add(f"transpile_lintrex raised {kind}", case, f"{message}\nviolated constant instances "
                         f"{sorted(violated)}; brute force {'optimum ' + repr(best) if feasible else 'infeasible'}")
        return
    instances = sum(len(per_key) for per_key in case.compiled.constraint.values())
    if report["rows"] != instances - len(case.constant):
        findings.add("constant instances are rows of the MIP model", case,
                     f"{report['rows']} rows for {instances} instances, {len(case.constant)} constant")
    status = report["status"]
    if not feasible:
        OUTCOMES[f"road mip: infeasible, {status}"] += 1
        if status in ("OPTIMAL", "FEASIBLE"):
            findings.add(f"{status} on an infeasible model", case, f"solution {report.get('solution')!r}")
        return
    OUTCOMES[f"road mip: feasible, {status}"] += 1
    if (status != "OPTIMAL" and report["columns"]) or "solution" not in report:
        what = f"{status} on a feasible model" + (" without variables" if report["columns"] == 0 else "")
        findings.add(what, case, f"brute-force optimum {best!r}")
        return
    solution: dict = {}
    for label, subscripts, value in report["solution"]:
        if abs(value - round(value)) > 1e-6:
            findings.add("a fractional value of an integer variable", case, f"{report['solution']!r}")
        solution.setdefault(label, {})[tuple(subscripts)] = round(value)
    expected = evaluate_model(case.problem, case.data, solution)
    detail = f"CBC's solution {solution!r}: objective {expected.objective!r}, violations {expected.violations!r}\n" \
             f"brute-force optimum {best!r}"
    if not expected.feasible:
        findings.add("an infeasible solution decoded as optimal", case, detail)
    elif not math.isclose(expected.objective, best, rel_tol=1e-9, abs_tol=1e-6):
        findings.add("not the brute-force optimum", case, detail)
    if not math.isclose(report["objective"], expected.objective, rel_tol=1e-9, abs_tol=1e-6):
        findings.add("decoded objective", case, f"{detail}\ndecoded {report['objective']!r}")


def test_random_linear_models_solve_to_the_brute_force_optimum():
    findings = Findings("mip")
    numbers = list(range(0, EXAMPLES, MIP_EVERY))
    reports = solve_in_workers(SEED, numbers)
    for number in numbers:
        case = Case(SEED, number)
        assert case.model.linear
        check_mip(case, reports[number], findings)
    findings.assert_none()


# --- the models of mismatch classes found so far, on every road, in every run -----------------------------

OPEN: dict = {}  # SEEN models whose mismatch is not fixed yet, with what goes wrong


@pytest.fixture(scope="module")
def seen_mip_reports():
    return solve_in_workers("seen", [k for k in range(len(SEEN)) if draw_model("seen", k).linear])


@pytest.mark.parametrize("number", [
    pytest.param(k, id=f"seen{k}", marks=[pytest.mark.xfail(strict=True, reason=OPEN[k])] if k in OPEN else [])
    for k in range(len(SEEN))
])
def test_models_that_once_disagreed(number, seen_mip_reports):
    case = Case("seen", number)
    roads = {**ROADS, "mip": lambda case, findings: check_mip(case, seen_mip_reports[number], findings)}
    findings = {road: Findings(road) for road in roads}
    counted = OUTCOMES.copy()  # the report counts the random models only
    try:
        for road, check in roads.items():
            if road != "mip" or case.model.linear:
                check(case, findings[road])
    finally:
        OUTCOMES.clear()
        OUTCOMES.update(counted)
    for road_findings in findings.values():
        road_findings.assert_none()
