# Set-up and run targets. Each installs what it needs on a fresh Debian machine:
# Debian packages only when absent, Python packages into the project's .venv.
PY      ?= python3
VENV    := .venv
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.deps-stamp
PYDEPS  := scikit-build-core nanobind pytest pytest-timeout uvloop hypothesis

.PHONY: demo test test-asan build deps sysdeps clean typecheck

sysdeps:
	@dpkg -s liburing-dev >/dev/null 2>&1 || { \
	  echo "installing liburing-dev"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq liburing-dev; }

$(STAMP): | sysdeps
	@test -x $(VPY) || $(PY) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(PYDEPS)
	@touch $(STAMP)

deps: sysdeps $(STAMP)

build: deps
	$(VPY) -m pip install -q --no-build-isolation .

demo: build
	$(VPY) examples/demo.py

test: build typecheck
	$(VPY) -m pytest tests -q

# Static types over the package, examples/ and tests/typing_usage.py, against
# the installed _corvane stubs: mypy --strict, and basedpyright (pyright's
# checker shipped with its own Node runtime, so it needs no npm) in standard
# mode (pyrightconfig.json).
TYPEDEPS  := mypy basedpyright
TYPESTAMP := $(VENV)/.type-deps-stamp

$(TYPESTAMP): $(STAMP)
	$(VPY) -m pip install -q $(TYPEDEPS)
	@touch $(TYPESTAMP)

typecheck: build $(TYPESTAMP)
	$(VPY) -m mypy --strict src/corvane examples tests/typing_usage.py
	$(VENV)/bin/basedpyright

# The whole suite against a build with AddressSanitizer and UBSan. The
# sanitizer runtime (and libstdc++, so ASan can intercept C++ throws) is
# preloaded into the interpreter; PYTHONMALLOC=malloc lets ASan see Python
# allocations. Leaks are detected at exit; tests/lsan.supp lists only the
# interpreter's own.
ASAN_SITE := build/asan-site
test-asan: deps
	SKBUILD_CMAKE_DEFINE="CORVANE_SANITIZE=ON" SKBUILD_BUILD_DIR=build/asan \
	  $(VPY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) .
	PYTHONPATH=$(ASAN_SITE) PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87 \
	  $(VPY) -m pytest tests -q -p no:cacheprovider

clean:
	rm -rf build $(VENV)

# Benchmarks (benchmarks/run.py): peers for comparison go into the same .venv,
# fio from Debian when absent (a kernel-level reference; skipped if it cannot
# be installed).
BENCHDEPS  := aiofiles aiofile caio anyio uvloop matplotlib
BENCHSTAMP := $(VENV)/.bench-deps-stamp

.PHONY: bench bench-smoke bench-deps

$(BENCHSTAMP): $(STAMP)
	$(VPY) -m pip install -q $(BENCHDEPS)
	@touch $(BENCHSTAMP)

bench-deps: deps $(BENCHSTAMP)
	@command -v fio >/dev/null 2>&1 || { \
	  echo "installing fio"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq fio; } \
	  || echo "fio could not be installed: the run goes on without the fio reference"

bench: build bench-deps
	$(VPY) benchmarks/run.py

bench-smoke: build bench-deps
	$(VPY) benchmarks/run.py --smoke

# The differential stress test for runs by hand: every combination below on
# both engines (the thread engine with io_uring refused) and both loops,
# STRESS_SECONDS each; prints operations per second and the seed of any
# failure. The test suite runs a bounded version of it.
STRESS_SECONDS ?= 60
STRESS_CONFIGS := "--queue-depth 2 --batch-size 1 --adaptive off" \
                  "--queue-depth 256 --batch-size 256 --adaptive on" \
                  "--queue-depth 8 --batch-size 64 --adaptive on"
.PHONY: stress
stress: build
	@set -e; for loop in asyncio uvloop; do for args in $(STRESS_CONFIGS); do \
	  echo "== io_uring engine, $$loop, $$args"; \
	  $(VPY) tests/stress_oracle.py --seconds $(STRESS_SECONDS) --loop $$loop $$args; \
	  echo "== thread engine, $$loop, $$args"; \
	  $(VPY) tests/noring.py tests/stress_oracle.py --seconds $(STRESS_SECONDS) --loop $$loop $$args; \
	done; done
