# Set-up, build and checks from a fresh clone. Every target that runs the
# module first rebuilds it when a source changed.
#
# Each purpose has a venv of its own, made from the same Python 3.12:
#   .venv           the module and the test requirements (make demo, make test)
#   .venv-sanitize  a sanitizer build of the module (make test-sanitize)
#   .venv-portable  a build that walks with std::filesystem only (make test-portable)
#   .venv-tsan      a ThreadSanitizer build of the module (make test-tsan)
#   .venv-bench     the module, the peers it is measured against and Dask (make bench)
#   .venv-dist      the tools that build and check the distributions (make dist)
#   .venv-bench-dist  the wheel from dist/ and the same peers (make bench-dist)
# Each builds in its own CMake tree below build/, incrementally; a plain
# `pip install .` builds in a temporary tree instead. make test-wheel and
# make test-sdist make their venvs afresh each time, as a user's would be.

PYTHON ?= $(shell scripts/find-python312)
STAMPS := .stamps
DIR ?= /usr
CHECKS := tests/line_feeds_check.cpp tests/part_runs_check.cpp tests/store_memory_check.cpp \
	tests/worker_count_check.cpp tests/task_queue_check.cpp tests/names_check.cpp \
	tests/refused_pieces_check.cpp tests/narrow_slots_check.cpp tests/stop_check.cpp \
	tests/link_memory_check.cpp \
	tests/generated_tree.hpp tests/refusing_allocator.hpp bench/scan_phases.cpp
SOURCES := $(shell find index module manylinux -type f) $(CHECKS) CMakeLists.txt pyproject.toml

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

# The slow and faulty FUSE file system that tests/test_slow_fs.py and the
# benchmark mount (tests/slowfs/), built from its one source against libfuse 3.
# Where libfuse 3 or fusermount3 is missing, apt-get installs them when we run
# as root; where it cannot, this says so and builds nothing, and the tests
# that need the file system skip (under CI they fail).
SLOWFS := build/slowfs/slowfs
SLOWFS_SOURCE := tests/slowfs/slowfs.c
SLOWFS_PACKAGES := fuse3 libfuse3-dev pkg-config
have-fuse3 = pkg-config --exists fuse3 2>/dev/null && command -v fusermount3 >/dev/null

.PHONY: demo test test-sanitize test-tsan test-portable lint format build bench clean \
	dist test-wheel test-sdist bench-dist bench-compare test-windows windows-tools \
	slowfs-packages bench-peers browser picture
.DELETE_ON_ERROR:
# Keep every venv and stamp that a pattern rule made.
.SECONDARY:

demo: $(STAMPS)/venv-built
	$(PY) examples/summary.py $(DIR)

# The treemap of /usr/share that README.md shows, drawn by examples/where.py.
PICTURE := examples/where-usr-share.png
picture: $(STAMPS)/venv-built $(STAMPS)/requirements.venv.where
	$(PY) examples/where.py /usr/share --png $(PICTURE) --size 1200x750 >/dev/null

test: $(STAMPS)/venv-built $(STAMPS)/requirements.venv.test $(SLOWFS) browser
	$(PY) -m pytest

# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; Python's allocator is switched to malloc so that
# ASan sees every object. Leak detection is off for the interpreter at large,
# whose own exit leaks are not ours; tests/test_leaks.py turns it on for a
# child that exercises the module and fails on any leak with a frame of ours.
test-sanitize: $(STAMPS)/venv-sanitize-built $(STAMPS)/requirements.venv-sanitize.test $(SLOWFS) browser
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(SANITIZE_PY) -m pytest -p no:cacheprovider

# The whole suite against a ThreadSanitizer build, which watches the scan's
# worker threads; the runtime is preloaded, as the interpreter is not built
# with it. Any report fails the run.
TSAN_RUNTIME = $(shell $${CXX:-c++} -print-file-name=libtsan.so)
test-tsan: $(STAMPS)/venv-tsan-built $(STAMPS)/requirements.venv-tsan.test $(SLOWFS) browser
	LD_PRELOAD="$(TSAN_RUNTIME)" TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
		$(TSAN_PY) -m pytest -p no:cacheprovider

CXX_FILES := $(shell find index module manylinux tests/windows -name '*.cpp' -o -name '*.hpp') \
	$(SLOWFS_SOURCE) $(CHECKS) bench/floor.cpp
PY_FILES := tests bench examples scripts module/liborvane.pyi

# The core's layers include only those below them (scripts/check_layers.py);
# clang-format and ruff leave the tree as it is; make format rewrites it.
lint: $(STAMPS)/requirements.venv.lint
	.venv/bin/python scripts/check_layers.py
	.venv/bin/clang-format --dry-run --Werror $(CXX_FILES)
	.venv/bin/ruff check $(PY_FILES)
	.venv/bin/ruff format --check $(PY_FILES)

format: $(STAMPS)/requirements.venv.lint
	.venv/bin/clang-format -i $(CXX_FILES)
	.venv/bin/ruff check --fix $(PY_FILES)
	.venv/bin/ruff format $(PY_FILES)

# The suite against the walk that other platforms use, so that it stays
# equivalent to the POSIX one.
test-portable: $(STAMPS)/venv-portable-built $(STAMPS)/requirements.venv-portable.test $(SLOWFS) browser
	ORVANE_PORTABLE=1 $(PORTABLE_PY) -m pytest -p no:cacheprovider

# The core as Windows runs it: every index/ .cpp but the Linux parts (so the
# portable walk, with its worker threads), and the driver
# tests/windows/core_cases.cpp, cross-compiled with MinGW-w64 and run under
# Wine, in a Wine prefix of its own that is made without a screen. The prefix lies outside the source tree: its drive Z: is a
# link to /, which the sdist's walk of the tree would follow. The driver is
# linked three times: as it is, and with a manifest that gives the process the
# ANSI code page 932 or UTF-8; the first runs the other two and prints the one
# closing line. MinGW-w64 and Wine are Debian packages, installed here when
# they are missing.
WINDOWS := build/windows
MINGW_CXX := x86_64-w64-mingw32-g++-posix
MINGW_WINDRES := x86_64-w64-mingw32-windres
WINDOWS_CXXFLAGS := -std=c++17 -O2 -Wall -Wextra -Werror -MMD -MP -DORVANE_X86_KERNELS -Iindex
WINDOWS_CORE := $(patsubst index/%.cpp,$(WINDOWS)/index/%.o,\
	$(filter-out index/walk/linux/% index/%_linux.cpp,$(shell find index -name '*.cpp')))
WINDOWS_DRIVER := $(WINDOWS)/tests/core_cases.o
WINDOWS_PREFIX := $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/liborvane/wineprefix
WINE_ENV := WINEPREFIX=$(WINDOWS_PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
	DISPLAY= WAYLAND_DISPLAY= LANG=C.UTF-8 LC_ALL=C.UTF-8

test-windows: $(WINDOWS)/core_cases.exe $(WINDOWS)/core_cases_cp932.exe \
		$(WINDOWS)/core_cases_utf8.exe $(WINDOWS_PREFIX)/ready
	$(WINE_ENV) $$(scripts/find-wine) $(WINDOWS)/core_cases.exe

windows-tools:
	@if ! command -v $(MINGW_CXX) >/dev/null 2>&1 || ! scripts/find-wine >/dev/null; then \
		if [ "$$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then \
			echo "make test-windows needs MinGW-w64 and Wine: as root on Debian," \
				"apt-get install g++-mingw-w64-x86-64-posix wine64" >&2; \
			exit 1; \
		fi; \
		echo "Installing MinGW-w64 and Wine (Debian packages)"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
			--no-install-recommends g++-mingw-w64-x86-64-posix wine64 >/dev/null; \
	fi

# Each line-feed kernel is compiled for its own instruction set, as CMake
# compiles it.
$(WINDOWS)/index/lines/line_feeds_avx2.o: KERNEL_FLAGS := -mavx2
$(WINDOWS)/index/lines/line_feeds_avx512.o: KERNEL_FLAGS := -mavx512bw
$(WINDOWS)/index/%.o: index/%.cpp | windows-tools
	@mkdir -p $(@D)
	$(MINGW_CXX) $(WINDOWS_CXXFLAGS) $(KERNEL_FLAGS) -c $< -o $@

$(WINDOWS_DRIVER): tests/windows/core_cases.cpp | windows-tools
	@mkdir -p $(@D)
	$(MINGW_CXX) $(WINDOWS_CXXFLAGS) -c $< -o $@

# A manifest as the program's resource 1 of type 24 (RT_MANIFEST).
$(WINDOWS)/%.res.o: tests/windows/%.manifest | windows-tools
	@mkdir -p $(@D)
	echo '1 24 "$(abspath $<)"' > $(WINDOWS)/$*.rc
	$(MINGW_WINDRES) $(WINDOWS)/$*.rc -O coff -o $@

$(WINDOWS)/core_cases.exe: $(WINDOWS_CORE) $(WINDOWS_DRIVER)
	$(MINGW_CXX) -static -o $@ $^

$(WINDOWS)/core_cases_%.exe: $(WINDOWS_CORE) $(WINDOWS_DRIVER) $(WINDOWS)/%.res.o
	$(MINGW_CXX) -static -o $@ $^

# wineboot makes the prefix; its talk goes to a log, shown when it fails.
$(WINDOWS_PREFIX)/ready: | windows-tools
	@mkdir -p $(WINDOWS) $(@D)
	@$(WINE_ENV) $$(scripts/find-wine) wineboot --init >$(WINDOWS)/wineboot.log 2>&1 || \
		{ cat $(WINDOWS)/wineboot.log >&2; exit 1; }
	@touch $@

-include $(shell find $(WINDOWS)/index $(WINDOWS)/tests -name '*.d' 2>/dev/null)

bench: $(STAMPS)/venv-bench-built $(STAMPS)/requirements.venv-bench.bench $(SLOWFS) bench-peers
	$(BENCH_PY) bench/run.py $(SECTIONS)

# The command-line scanners that the benchmark measures beside find, fd and
# gdu, and strace, which counts the system calls of the floor section:
# Debian packages, installed here when they are missing and we run as root;
# elsewhere the benchmark leaves them out with a note.
BENCH_PACKAGES := fd-find gdu strace
bench-peers:
	@if ! command -v fdfind >/dev/null || ! command -v gdu >/dev/null || \
			! command -v strace >/dev/null; then \
		$(call apt-install,$(BENCH_PACKAGES),the benchmark); \
	fi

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
test-wheel: $(STAMPS)/dist $(SLOWFS) browser
	$(call fresh-venv,.venv-wheel)
	.venv-wheel/bin/python -m pip install --quiet dist/*.whl --group test
	.venv-wheel/bin/python -m pytest -p no:cacheprovider

# The sdist installed as `pip install liborvane-*.tar.gz` would: into a fresh
# venv, built with isolation from what pyproject.toml asks for; then the
# example runs on it, from outside the source tree.
test-sdist: $(STAMPS)/dist
	$(call fresh-venv,.venv-sdist)
	.venv-sdist/bin/python -m pip install --quiet --no-cache-dir dist/liborvane-*.tar.gz
	cd / && $(abspath .venv-sdist/bin/python) $(abspath examples/summary.py) $(abspath index)

# The benchmark against the wheel from dist/, which users get.
bench-dist: $(STAMPS)/venv-bench-dist-installed $(STAMPS)/requirements.venv-bench-dist.bench \
		$(SLOWFS) bench-peers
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

# $(STAMPS)/requirements.VENV.GROUP: the dependency group GROUP of
# pyproject.toml, installed into .VENV by pip, which reads it there.
# $(STAMPS)/requirements.VENV.build: the build system's requirements instead,
# for the builds without isolation. (Make picks the rule with the shorter stem.)
.SECONDEXPANSION:
$(STAMPS)/requirements.%.build: pyproject.toml | .$$*/bin/python
	@mkdir -p $(STAMPS)
	.$*/bin/python scripts/build_requirements.py > $@.txt
	.$*/bin/python -m pip install --quiet -r $@.txt
	@touch $@

$(STAMPS)/requirements.%: pyproject.toml | .$$(basename $$*)/bin/python
	@mkdir -p $(STAMPS)
	.$(basename $*)/bin/python -m pip install --quiet --group $(subst .,,$(suffix $*))
	@touch $@

# $(STAMPS)/VENV-built: the module built into .VENV in build/VENV, with the
# CMake options that VENV asks for, by scripts/build_module.py: pip, with each
# step of the build shown as it ends and the time so far while one runs long.
BUILD := --no-build-isolation --no-deps --force-reinstall
BUILD_OPTIONS.venv-sanitize := -C cmake.define.ORVANE_SANITIZE=ON -C cmake.build-type=Debug
BUILD_OPTIONS.venv-portable := -C cmake.define.ORVANE_PORTABLE=ON
BUILD_OPTIONS.venv-tsan := -C cmake.define.ORVANE_TSAN=ON -C cmake.build-type=RelWithDebInfo
$(STAMPS)/%-built: $(SOURCES) $(STAMPS)/requirements.%.build
	.$*/bin/python scripts/build_module.py $(BUILD) -C build-dir=build/$* $(BUILD_OPTIONS.$*) .
	@touch $@

# $(call apt-install,PACKAGES,PURPOSE): a shell command that installs Debian's
# PACKAGES with apt-get when we run as root and have it, saying what for, and
# that says so when apt-get fails; elsewhere it does nothing.
apt-install = if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
		echo "Installing $(1) for $(2)"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
			--no-install-recommends -o DPkg::Lock::Timeout=300 $(1) >/dev/null || \
		echo "apt-get could not install $(1)" >&2; \
	fi

# Installs what the slow file system needs where it is missing and we can.
slowfs-packages:
	@if ! { $(have-fuse3); }; then $(call apt-install,$(SLOWFS_PACKAGES),the slow file system tests); fi

# Debian's chromium, in which tests/test_where.py opens the treemap's page,
# where it is missing and we can; where it cannot be had, that test skips
# (under CI it fails).
browser:
	@if ! command -v chromium >/dev/null; then $(call apt-install,chromium,the treemap page's test); fi

# Expanded only once slowfs-packages has run.
FUSE3_FLAGS = $(shell pkg-config --cflags --libs fuse3 2>/dev/null)
SLOWFS_BUILD = $(CC) -O2 -Wall -Wextra -o $@ $< $(FUSE3_FLAGS)
$(SLOWFS): $(SLOWFS_SOURCE) | slowfs-packages
	@if [ -z "$(FUSE3_FLAGS)" ]; then \
		echo "libfuse 3 is missing and cannot be installed here (not root, or no apt-get):" \
			"the slow file system tests will skip" >&2; \
	else \
		echo "$(SLOWFS_BUILD)" && mkdir -p $(@D) && $(SLOWFS_BUILD); \
	fi

clean:
	rm -rf .venv .venv-sanitize .venv-portable .venv-tsan .venv-bench .venv-dist \
		.venv-bench-dist .venv-wheel .venv-sdist $(STAMPS) build dist
