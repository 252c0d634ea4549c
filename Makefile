# Developer and CI entry points. `make run` and `make test` work on a fresh machine.
# PYTHON may name any interpreter (on PATH or by path), e.g. in an environment of its own:
#   python3.12 -m venv build/venv312 && make test PYTHON=build/venv312/bin/python
PYTHON ?= python3
BUILD ?= build/dev

# The interpreter as an absolute path: CMake resolves a relative one against the build directory
# and would silently settle on another interpreter.
PYTHON_EXE = $$($(PYTHON) -c 'import sys; print(sys.executable)')
# Where pip puts the interpreter's cmake and ninja: first on PATH for the in-place builds.
SCRIPTS_PATH = PATH="$$($(PYTHON) -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$$PATH"
# Developer builds: warnings are errors and the test-only modules are built. A plain
# `pip install .` has neither.
DEVELOPER_SETTING = --config-settings=cmake.define.CALYXA_DEVELOPER=ON \
    --config-settings=cmake.define.CALYXA_PUBLIC_API_ONLY=$(PUBLIC_API_ONLY)
# ON builds with the interpreter's public API only: the fallbacks of calyxa_rt/cpython_compat.hpp
# replace its private functions (`make sanitize` always does).
PUBLIC_API_ONLY ?= OFF

.PHONY: install install-dev dev-deps run test dev dev-test stubs sanitize bench clean

# The package as a user gets it.
install:
	$(PYTHON) -m pip install -q .

# The package with the test-only modules and the test extra.
install-dev:
	$(PYTHON) -m pip install -q ".[test]" $(DEVELOPER_SETTING)

# What a target needs, read from pyproject.toml; pip runs only when something is missing.
#   dev:   what the in-place builds and their tests need (build requirements, cmake and ninja,
#          dependencies, the test extra);
#   bench: what the benchmarks need besides the package (the `bench` extra: the peer tools, the
#          plot library). The package itself is not reinstalled there (a second build of it would
#          double the time of `make install && make bench`), only asked for.
# An extra naming another of the package's extras (`calyxa_transpiler[mip]`) stands for its list.
define DEPS_SCRIPT
import importlib.metadata, importlib.util, re, subprocess, sys, tomllib
with open("pyproject.toml", "rb") as f:
    p = tomllib.load(f)
extras = p["project"]["optional-dependencies"]
def expand(reqs):
    out = []
    for req in reqs:
        own = re.fullmatch(p["project"]["name"] + r"\[(.+)\]", req)
        out += [r for extra in own.group(1).split(",") for r in expand(extras[extra.strip()])] if own else [req]
    return out
target = sys.argv[1]
if target == "dev":
    tools = p["tool"]["scikit-build"]
    reqs = (p["build-system"]["requires"] + ["cmake" + tools["cmake"]["version"], "ninja" + tools["ninja"]["version"]]
            + p["project"]["dependencies"] + expand(extras["test"]))
else:
    reqs = expand(extras[target])
def installed(req):
    try:
        importlib.metadata.distribution(re.match(r"[A-Za-z0-9._-]+", req).group(0))
        return True
    except importlib.metadata.PackageNotFoundError:
        return False
if not all(map(installed, reqs)) and subprocess.call([sys.executable, "-m", "pip", "install", "-q", *reqs]):
    sys.exit(1)
if target == "bench" and importlib.util.find_spec("calyxa_transpiler") is None:
    sys.exit("calyxa_transpiler is not installed: run `make install` first "
             "(or `make dev` and run the suite with PYTHONPATH=src)")
endef
export DEPS_SCRIPT

dev-deps:
	@$(PYTHON) -c "$$DEPS_SCRIPT" dev

# The example models end to end, solved on a simulated annealer (the `run` extra) and with CBC
# through the python-mip bridge (the `mip` extra).
run:
	@echo "Building and installing calyxa_transpiler with the run and mip extras (the C++ build takes 2-3 minutes)..."
	$(PYTHON) -m pip install -q ".[run,mip]"
	$(PYTHON) examples/run.py

# The test suite against the installed package (src/ is not on the path, so the install is used).
test: install-dev
	$(PYTHON) -m pytest tests

# Fast in-place build for development: modules land in src/, run with PYTHONPATH=src.
dev: dev-deps
	$(SCRIPTS_PATH) cmake -S . -B $(BUILD) -G Ninja -DCALYXA_INPLACE=ON -DCALYXA_DEVELOPER=ON \
	    -DCALYXA_PUBLIC_API_ONLY=$(PUBLIC_API_ONLY) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON_EXE) > /dev/null
	$(SCRIPTS_PATH) cmake --build $(BUILD)

dev-test: dev
	PYTHONPATH=src:. $(PYTHON) -m pytest tests

# The type stubs (a .pyi beside each public extension module, and the package initialisers'),
# written from the in-place build's signatures. The suite checks the committed ones against them.
stubs: dev
	PYTHONPATH=src $(PYTHON) tools/gen_stubs.py

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, built with the public API
# only (so the fallbacks of calyxa_rt/cpython_compat.hpp are tested too); SANITIZE_TESTS narrows it
# (e.g. `make sanitize SANITIZE_TESTS="tests/decode tests/bridges"`).
# It writes its modules into src/ too and removes them afterwards, so `make dev` relinks its own.
SANITIZE_TESTS ?= tests
sanitize: dev-deps
	find src -name '*.so' -delete
	$(SCRIPTS_PATH) cmake -S . -B build/asan -G Ninja -DCALYXA_INPLACE=ON -DCALYXA_SANITIZE=ON \
	    -DCALYXA_DEVELOPER=ON -DCALYXA_PUBLIC_API_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(PYTHON_EXE) > /dev/null
	$(SCRIPTS_PATH) cmake --build build/asan
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
	    LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	    PYTHONPATH=src:. $(PYTHON) -m pytest $(SANITIZE_TESTS) -x; rc=$$?; \
	    find src -name '*.so' -delete; exit $$rc

# The benchmark suite against the installed package (`make install && make bench`), every stage
# beside its peers and floors. It prints the table and writes benchmarks.md and benchmarks.png
# under build/bench/; `make bench BENCH_OUT=docs` refreshes the committed docs/benchmarks.{md,png}.
# BENCH_ARGS=--quick makes a smoke run that writes nothing (unless BENCH_OUT is given). To measure
# an in-place build instead: `make dev`, then `PYTHONPATH=src python benchmarks/suite.py`.
BENCH_OUT ?=
bench:
	@$(PYTHON) -c "$$DEPS_SCRIPT" bench
	$(PYTHON) benchmarks/suite.py $(if $(BENCH_OUT),--out $(BENCH_OUT)) $(BENCH_ARGS)

clean:
	rm -rf build
	find src -name '*.so' -delete
