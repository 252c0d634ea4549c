"""A long run of the road fuzz (test_road_fuzz.py): many models in parallel chunks of their own seeds.

    PYTHONPATH=src:. python tests/bridges/road_fuzz_long.py --models 100000 --jobs 8

runs pytest on test_road_fuzz.py once per chunk of `--chunk` models (seed `--seed` + chunk
number), `--jobs` at a time, each with its own CALYXA_FUZZ_REPORT; then adds the chunks' counts
up, prints them (outcomes, mismatch and crash counts) and writes them to `--report` as JSON. Each
chunk's pytest output, with the first model of every mismatch class, is kept in `--logs`. The exit
status is 1 when a chunk failed. MIP runs on every tenth model, as in the short run.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", type=int, default=100_000)
    parser.add_argument("--chunk", type=int, default=2_500, help="models per pytest run")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--seed", type=int, default=1000, help="the first chunk's seed")
    parser.add_argument("--logs", default=os.path.join(ROOT, "build", "road_fuzz"))
    parser.add_argument("--report", default=None, help="the JSON file of the summed counts")
    args = parser.parse_args()

    os.makedirs(args.logs, exist_ok=True)
    chunks = []
    left, seed = args.models, args.seed
    while left > 0:
        chunks.append((seed, min(args.chunk, left)))
        left -= args.chunk
        seed += 1
    running: dict = {}
    failed = []
    start = time.monotonic()
    pending = list(chunks)
    while pending or running:
        while pending and len(running) < args.jobs:
            seed, count = pending.pop(0)
            env = dict(os.environ, CALYXA_ROAD_FUZZ_SEED=str(seed), CALYXA_FUZZ_EXAMPLES=str(count),
                       CALYXA_FUZZ_REPORT=os.path.join(args.logs, f"seed{seed}.json"))
            if os.path.exists(env["CALYXA_FUZZ_REPORT"]):
                os.remove(env["CALYXA_FUZZ_REPORT"])
            log = open(os.path.join(args.logs, f"seed{seed}.log"), "w")
            process = subprocess.Popen(
                [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", os.path.join(HERE, "test_road_fuzz.py")],
                cwd=ROOT, env=env, stdout=log, stderr=subprocess.STDOUT)
            running[process] = (seed, count, log)
        time.sleep(0.5)
        for process in [p for p in running if p.poll() is not None]:
            seed, count, log = running.pop(process)
            log.close()
            status = "ok" if process.returncode == 0 else f"FAILED (exit {process.returncode})"
            if process.returncode:
                failed.append(seed)
            print(f"seed {seed}: {count} models, {status}, {time.monotonic() - start:.0f} s", flush=True)

    totals: collections.Counter = collections.Counter()
    for seed, _ in chunks:
        path = os.path.join(args.logs, f"seed{seed}.json")
        if os.path.exists(path):
            with open(path) as f:
                totals.update(json.load(f))
        else:
            totals["road: chunks without a report"] += 1
    print(f"\n{args.models} models in {len(chunks)} chunks, {time.monotonic() - start:.0f} s")
    for key, value in sorted(totals.items()):
        print(f"{value:8d}  {key}")
    if failed:
        print(f"\nchunks that failed (their logs name the first model of each mismatch class): "
              + ", ".join(os.path.join(args.logs, f"seed{seed}.log") for seed in failed))
    if args.report:
        with open(args.report, "w") as out:
            json.dump(dict(totals), out, indent=1, sort_keys=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
