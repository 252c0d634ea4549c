"""Random road models (tests/support/road_models.py) solved with CBC in worker processes.

CBC runs inside the interpreter and may end the process (SIGSEGV, SIGABRT) on a model it does not
take; a solve must not end the test run with it. `solve_in_workers(seed, numbers)` hands the model
numbers to a fresh worker process (`python -m tests.support.road_mip SEED N...`), which rebuilds
each model from its number, compiles it, builds the python-mip model, solves and decodes it, and
writes one JSON line per model, after a line announcing the model. When the worker dies, the
model it announced last is the one that ended it: it is reported as a crash with the signal, and
a new worker takes the numbers after it.

What a worker reports per model (`number` always):
    refused     [type, message]: transpile_lintrex raised
    error       [phase, type, message]: building, solving or decoding raised
    status      the python-mip status name, with
    rows        the number of constraint rows of the python-mip model
    columns     the number of its variables
    solution    [[label, subscripts, value], ...] of the first decoded sample, when there is one
    objective   the decoded objective of that sample
    violations  {label: violation} of that sample
The parent adds `crash` (the signal number, or the exit code) for a model that ended its worker.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

MARK = "--- road model "  # the worker's line on stderr before each model
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def solve_in_workers(seed, numbers, *, batch: int = 200, timeout: float = 600.0) -> dict:
    """{number: report} for every model number, a fresh worker per batch and after each crash."""
    numbers = list(numbers)
    results: dict = {}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p or os.getcwd() for p in sys.path))
    while numbers:
        chunk, numbers = numbers[:batch], numbers[batch:]
        while chunk:
            try:
                done = subprocess.run(
                    [sys.executable, "-m", "tests.support.road_mip", str(seed), *map(str, chunk)],
                    cwd=ROOT, env=env, capture_output=True, text=True, timeout=timeout,
                )
                out, code, stderr = done.stdout, done.returncode, done.stderr
            except subprocess.TimeoutExpired as hung:
                out, code, stderr = hung.stdout or "", "hung", ""
                out = out.decode() if isinstance(out, bytes) else out
            started = None
            for line in out.splitlines():
                report = json.loads(line)
                if report.get("start"):
                    started = report["number"]
                else:
                    results[report["number"]] = report
                    started = None
            if code == 0:
                break
            if started is None and not any(number in results for number in chunk):
                # died before its first model (it cannot start at all): no worker will
                for number in chunk:
                    results[number] = {"number": number, "crash": code, "stderr": _first_lines(stderr)}
                break
            if started is None:  # died between two models or at exit: the next one, or the last
                started = next((number for number in chunk if number not in results), chunk[-1])
            results[started] = {"number": started, "crash": code, "stderr": _first_lines(stderr)}
            chunk = chunk[chunk.index(started) + 1:]
    return results


def _first_lines(stderr: str) -> str:
    """What the solver or the interpreter said on the last model, before its stack trace."""
    stderr = stderr.rsplit(MARK, 1)[-1].partition("\n")[2]
    lines = [line for line in stderr.splitlines() if line.strip()]
    return "\n".join(lines[:3])[:500]


def _solve_one(seed, number) -> dict:
    import mip

    from calyxa_transpiler.core.compile.compile import compile_model
    from calyxa_transpiler.core.mip import transpile_lintrex
    from tests.support.road_models import assignment_of, draw_model

    model = draw_model(seed, number)
    report: dict = {"number": number}
    phase = "compile"
    try:
        compiled = compile_model(model.problem, model.data, model.fixed)
        phase = "transpile"
        try:
            builder = transpile_lintrex(compiled)
        except Exception as error:  # what the bridge refuses, with its message
            report["refused"] = [type(error).__name__, str(error)]
            return report
        phase = "get_model"
        solver = builder.get_model()
        solver.verbose = 0
        report["rows"], report["columns"] = len(solver.constrs), len(solver.vars)
        phase = "optimize"
        status = solver.optimize()
        report["status"] = status.name
        phase = "decode"
        result = builder.decode_from_mip(status, solver)
        # A model without variables is decided when it is built: CBC reports OTHER ("no variables"),
        # and the decoder gives its one, empty, solution.
        solved = status in (mip.OptimizationStatus.OPTIMAL, mip.OptimizationStatus.FEASIBLE) or not solver.vars
        if solved and result.record.num_occurrences:
            solution = assignment_of(result.record, 0)
            report["solution"] = [[label, list(key), float(value)]
                                  for label, table in solution.items() for key, value in table.items()]
            report["objective"] = float(result.evaluation.objective[0])
            report["violations"] = {label: float(values[0])
                                    for label, values in result.evaluation.constraint_violations.items()}
    except Exception as error:
        report["error"] = [phase, type(error).__name__, str(error)]
    return report


def main(argv) -> None:
    import gc

    # python-mip's CBC functions are resolved by cffi on first use under a lock; a collection
    # there may run a model's __del__, which waits for the same lock. A worker lives for a few
    # hundred small models: no collection is needed.
    gc.disable()
    seed, numbers = argv[0], [int(n) for n in argv[1:]]
    for number in numbers:
        print(json.dumps({"number": number, "start": True}), flush=True)
        print(f"{MARK}{number}", file=sys.stderr, flush=True)
        print(json.dumps(_solve_one(int(seed) if seed.lstrip("-").isdigit() else seed, number)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
