# Set-up, build and checks from a fresh clone. Every target that runs the
# module first rebuilds it when a source changed.

PYTHON ?= $(shell scripts/find-python312)
VENV := .venv
PY := $(VENV)/bin/python
STAMPS := .stamps
DIR ?= /usr

SOURCES := $(shell find index module -type f) CMakeLists.txt pyproject.toml

BENCH_VENV := .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python

.PHONY: demo test build bench clean
.DELETE_ON_ERROR:

demo: $(STAMPS)/built
	$(PY) examples/summary.py $(DIR)

test: $(STAMPS)/built $(STAMPS)/test-deps
	$(PY) -m pytest

build: $(STAMPS)/built

$(PY):
	@test -n "$(PYTHON)" || { echo "Set PYTHON=/path/to/python3.12" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

$(STAMPS)/build-deps: pyproject.toml | $(PY)
	@mkdir -p $(STAMPS)
	$(PY) scripts/requirements.py build > $(STAMPS)/build-requirements.txt
	$(PY) -m pip install --quiet -r $(STAMPS)/build-requirements.txt
	@touch $@

$(STAMPS)/test-deps: pyproject.toml | $(PY)
	@mkdir -p $(STAMPS)
	$(PY) scripts/requirements.py test > $(STAMPS)/test-requirements.txt
	$(PY) -m pip install --quiet -r $(STAMPS)/test-requirements.txt
	@touch $@

# An incremental build: scikit-build-core keeps its CMake tree in build/.
$(STAMPS)/built: $(SOURCES) $(STAMPS)/build-deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .
	@touch $@

# The benchmark has a venv of its own, so that its peers never reach the tests.
bench: $(STAMPS)/bench-built
	$(BENCH_PY) bench/run.py $(SECTIONS)

$(BENCH_PY):
	@test -n "$(PYTHON)" || { echo "Set PYTHON=/path/to/python3.12" >&2; exit 1; }
	$(PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_PY) -m pip install --quiet --upgrade pip

$(STAMPS)/bench-built: $(SOURCES) | $(BENCH_PY)
	@mkdir -p $(STAMPS)
	$(BENCH_PY) scripts/requirements.py build bench > $(STAMPS)/bench-requirements.txt
	$(BENCH_PY) -m pip install --quiet -r $(STAMPS)/bench-requirements.txt
	$(BENCH_PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
		-C build-dir=build/bench .
	@touch $@

clean:
	rm -rf $(VENV) $(BENCH_VENV) $(STAMPS) build
