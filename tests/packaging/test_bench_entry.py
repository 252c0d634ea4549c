"""`make bench`'s suite says what it lacks before it times anything."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

# The suite run as `python benchmarks/suite.py ARGS`, with the named modules looking uninstalled.
RUN = """
import importlib.util, runpy, sys
hidden, args = sys.argv[1].split(","), sys.argv[2:]
find_spec = importlib.util.find_spec
importlib.util.find_spec = lambda name, *a: None if name in hidden else find_spec(name, *a)
sys.argv = ["benchmarks/suite.py", *args]
runpy.run_path("benchmarks/suite.py", run_name="__main__")
"""


def test_missing_extras_are_named_before_anything_runs():
    cases = [
        # hidden, suite arguments, named as missing, not named (the stages run do not need it)
        ("matplotlib", [], ["matplotlib"], []),  # a full run writes a plot
        ("pyqubo,amplify,mip", ["--quick"], ["pyqubo", "amplify", "mip"], []),  # a quick run writes nothing
        ("pyqubo,matplotlib", ["--stages", "mip,compile", "--out", "build/bench-test"], ["matplotlib"], ["pyqubo"]),
    ]
    for hidden, args, named, not_named in cases:
        run = subprocess.run([sys.executable, "-c", RUN, hidden, *args], cwd=ROOT, capture_output=True,
                             text=True, timeout=120)
        assert run.returncode == 1 and run.stdout == "", (hidden, run.stdout, run.stderr)
        first, _, rest = run.stderr.partition(", of the `bench` extra")
        assert first.startswith("not installed: ") and rest, run.stderr
        listed = first.removeprefix("not installed: ").split(", ")
        assert set(named) <= set(listed) and not set(not_named) & set(listed), run.stderr
