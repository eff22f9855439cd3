# Set-up, build and checks from a fresh clone. Every target that runs the
# module first rebuilds it when a source changed.
#
# Each purpose has a venv of its own, made from the same Python 3.12:
#   .venv           the module and the test requirements (make demo, make test)
#   .venv-sanitize  a sanitizer build of the module (make test-sanitize)
#   .venv-portable  a build that walks with std::filesystem only (make test-portable)
#   .venv-tsan      a ThreadSanitizer build of the module (make test-tsan)
#   .venv-bench     the module and the peers it is measured against (make bench)
#   .venv-dist      the tools that build and check the distributions (make dist)
#   .venv-bench-dist  the wheel from dist/ and the same peers (make bench-dist)
# Each builds in its own CMake tree below build/, incrementally; a plain
# `pip install .` builds in a temporary tree instead. make test-wheel and
# make test-sdist make their venvs afresh each time, as a user's would be.

PYTHON ?= $(shell scripts/find-python312)
STAMPS := .stamps
DIR ?= /usr
SOURCES := $(shell find index module manylinux -type f) tests/line_feeds_check.cpp CMakeLists.txt \
	pyproject.toml

PY := .venv/bin/python
SANITIZE_PY := .venv-sanitize/bin/python
PORTABLE_PY := .venv-portable/bin/python
TSAN_PY := .venv-tsan/bin/python
BENCH_PY := .venv-bench/bin/python
DIST_PY := .venv-dist/bin/python

# libstdc++ is preloaded with the ASan runtime, so that ASan can intercept
# C++ throws in an interpreter that does not link it.
ASAN_RUNTIME = $(shell $${CXX:-c++} -print-file-name=libasan.so) \
	$(shell $${CXX:-c++} -print-file-name=libstdc++.so)

.PHONY: demo test test-sanitize test-tsan test-portable lint format build bench clean \
	dist test-wheel test-sdist bench-dist bench-compare
.DELETE_ON_ERROR:
# Keep every venv and stamp that a pattern rule made.
.SECONDARY:

demo: $(STAMPS)/venv-built
	$(PY) examples/summary.py $(DIR)

test: $(STAMPS)/venv-built $(STAMPS)/requirements.venv.test
	$(PY) -m pytest

# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; Python's allocator is switched to malloc so that
# ASan sees every object. Leak detection is off for the interpreter at large,
# whose own exit leaks are not ours; tests/test_leaks.py turns it on for a
# child that exercises the module and fails on any leak with a frame of ours.
test-sanitize: $(STAMPS)/venv-sanitize-built $(STAMPS)/requirements.venv-sanitize.test
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(SANITIZE_PY) -m pytest -p no:cacheprovider

# The whole suite against a ThreadSanitizer build, which watches the scan's
# worker threads; the runtime is preloaded, as the interpreter is not built
# with it. Any report fails the run.
TSAN_RUNTIME = $(shell $${CXX:-c++} -print-file-name=libtsan.so)
test-tsan: $(STAMPS)/venv-tsan-built $(STAMPS)/requirements.venv-tsan.test
	LD_PRELOAD="$(TSAN_RUNTIME)" TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
		$(TSAN_PY) -m pytest -p no:cacheprovider

CXX_FILES := $(shell find index module manylinux -name '*.cpp' -o -name '*.hpp') tests/line_feeds_check.cpp
PY_FILES := tests bench examples scripts module/liborvane.pyi

# clang-format and ruff leave the tree as it is; make format rewrites it.
lint: $(STAMPS)/requirements.venv.lint
	.venv/bin/clang-format --dry-run --Werror $(CXX_FILES)
	.venv/bin/ruff check $(PY_FILES)
	.venv/bin/ruff format --check $(PY_FILES)

format: $(STAMPS)/requirements.venv.lint
	.venv/bin/clang-format -i $(CXX_FILES)
	.venv/bin/ruff check --fix $(PY_FILES)
	.venv/bin/ruff format $(PY_FILES)

# The suite against the walk that other platforms use, so that it stays
# equivalent to the POSIX one.
test-portable: $(STAMPS)/venv-portable-built $(STAMPS)/requirements.venv-portable.test
	ORVANE_PORTABLE_WALK=1 $(PORTABLE_PY) -m pytest -p no:cacheprovider

bench: $(STAMPS)/venv-bench-built $(STAMPS)/requirements.venv-bench.bench
	$(BENCH_PY) bench/run.py $(SECTIONS)

build: $(STAMPS)/venv-built

# The sdist and a wheel for every x86-64 Linux with glibc 2.17 or later, in
# dist/. The wheel is built from the sdist, in an isolated environment as pip
# builds one, with ORVANE_MANYLINUX (see CMakeLists.txt). auditwheel then gives
# it the most compatible tag that it qualifies for, and the target fails unless
# that is manylinux_2_17. auditwheel needs patchelf on PATH.
dist: $(STAMPS)/dist
$(STAMPS)/dist: $(SOURCES) README.md LICENSE $(STAMPS)/requirements.venv-dist.dist
	rm -rf dist build/dist
	$(DIST_PY) -m build --outdir build/dist -C cmake.define.ORVANE_MANYLINUX=ON .
	PATH="$(abspath .venv-dist/bin):$$PATH" .venv-dist/bin/auditwheel repair \
		--wheel-dir dist build/dist/*.whl
	cp build/dist/*.tar.gz dist/
	@ls dist/*.manylinux_2_17_x86_64.whl >/dev/null 2>&1 || { \
		.venv-dist/bin/auditwheel show dist/*.whl; \
		echo "The symbols above need a glibc newer than 2.17: bind them in manylinux/glibc_compat.cpp" >&2; \
		exit 1; }
	.venv-dist/bin/twine check --strict dist/*
	@touch $@

# $(call fresh-venv,DIR): DIR made anew, with pip up to date.
fresh-venv = rm -rf $(1) && $(PYTHON) -m venv $(1) && $(1)/bin/python -m pip install --quiet --upgrade pip

# The suite against the wheel from dist/, installed into a fresh venv.
test-wheel: $(STAMPS)/dist
	$(call fresh-venv,.venv-wheel)
	.venv-wheel/bin/python scripts/requirements.py test > .venv-wheel/requirements.txt
	.venv-wheel/bin/python -m pip install --quiet dist/*.whl -r .venv-wheel/requirements.txt
	.venv-wheel/bin/python -m pytest -p no:cacheprovider

# The sdist installed as `pip install liborvane-*.tar.gz` would: into a fresh
# venv, built with isolation from what pyproject.toml asks for; then the
# example runs on it, from outside the source tree.
test-sdist: $(STAMPS)/dist
	$(call fresh-venv,.venv-sdist)
	.venv-sdist/bin/python -m pip install --quiet --no-cache-dir dist/liborvane-*.tar.gz
	cd / && $(abspath .venv-sdist/bin/python) $(abspath examples/summary.py) $(abspath index)

# The benchmark against the wheel from dist/, which users get.
bench-dist: $(STAMPS)/venv-bench-dist-installed $(STAMPS)/requirements.venv-bench-dist.bench
	.venv-bench-dist/bin/python bench/run.py $(SECTIONS)

# The regular build and that wheel, called in turn (bench/compare.py).
bench-compare: $(STAMPS)/venv-bench-built $(STAMPS)/venv-bench-dist-installed
	$(BENCH_PY) bench/compare.py $(BENCH_PY) .venv-bench-dist/bin/python

$(STAMPS)/venv-bench-dist-installed: $(STAMPS)/dist | .venv-bench-dist/bin/python
	.venv-bench-dist/bin/python -m pip install --quiet --force-reinstall --no-deps dist/*.whl
	@touch $@

# venv NAME -> .NAME/bin/python with pip up to date.
.%/bin/python:
	@test -n "$(PYTHON)" || { echo "Set PYTHON=/path/to/python3.12" >&2; exit 1; }
	$(PYTHON) -m venv .$*
	.$*/bin/python -m pip install --quiet --upgrade pip

# $(STAMPS)/requirements.VENV.GROUP: the requirements that pyproject.toml
# declares for GROUP ("build" for the build system's), installed into .VENV.
.SECONDEXPANSION:
$(STAMPS)/requirements.%: pyproject.toml | .$$(basename $$*)/bin/python
	@mkdir -p $(STAMPS)
	.$(basename $*)/bin/python scripts/requirements.py $(subst .,,$(suffix $*)) > $@.txt
	.$(basename $*)/bin/python -m pip install --quiet -r $@.txt
	@touch $@

# $(STAMPS)/VENV-built: the module built into .VENV in build/VENV, with the
# CMake options that VENV asks for.
BUILD := --quiet --no-build-isolation --no-deps --force-reinstall
BUILD_OPTIONS.venv-sanitize := -C cmake.define.ORVANE_SANITIZE=ON -C cmake.build-type=Debug
BUILD_OPTIONS.venv-portable := -C cmake.define.ORVANE_PORTABLE_WALK=ON
BUILD_OPTIONS.venv-tsan := -C cmake.define.ORVANE_TSAN=ON -C cmake.build-type=RelWithDebInfo
$(STAMPS)/%-built: $(SOURCES) $(STAMPS)/requirements.%.build
	.$*/bin/python -m pip install $(BUILD) -C build-dir=build/$* $(BUILD_OPTIONS.$*) .
	@touch $@

clean:
	rm -rf .venv .venv-sanitize .venv-portable .venv-tsan .venv-bench .venv-dist \
		.venv-bench-dist .venv-wheel .venv-sdist $(STAMPS) build dist
