# Developer and CI entry points. `make run` and `make test` work on a fresh machine.
PYTHON ?= python3
BUILD ?= build/dev

.PHONY: install run test dev dev-test sanitize bench clean

install:
	$(PYTHON) -m pip install -q ".[test]"

# The example models end to end, solved on a simulated annealer (the `run` extra).
run:
	$(PYTHON) -m pip install -q ".[run]"
	$(PYTHON) examples/run.py

# The test suite against the installed package (run from outside src/ so the install is used).
test: install
	$(PYTHON) -m pytest tests

# Fast in-place build for development: modules land in src/, run with PYTHONPATH=src.
dev:
	cmake -S . -B $(BUILD) -G Ninja -DCALYXA_INPLACE=ON -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$$(which $(PYTHON)) > /dev/null
	cmake --build $(BUILD)

dev-test: dev
	PYTHONPATH=src:. $(PYTHON) -m pytest tests

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# It writes its modules into src/ too and removes them afterwards, so `make dev` relinks its own.
sanitize:
	find src -name '*.so' -delete
	cmake -S . -B build/asan -G Ninja -DCALYXA_INPLACE=ON -DCALYXA_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(which $(PYTHON)) > /dev/null
	cmake --build build/asan
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
	    LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	    PYTHONPATH=src:. $(PYTHON) -m pytest tests -x; rc=$$?; \
	    find src -name '*.so' -delete; exit $$rc

# Every benchmark, with the peer tools they compare with (the `bench` extra).
bench:
	$(PYTHON) -m pip install -q ".[bench]"
	for b in benchmarks/*.py; do $(PYTHON) $$b || exit 1; done

clean:
	rm -rf build
	find src -name '*.so' -delete
