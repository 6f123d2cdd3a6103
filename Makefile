# Set-up and run targets. Each installs what it needs on a fresh Debian machine:
# Debian packages only when absent, Python packages into the project's .venv.
PY      ?= python3
VENV    := .venv
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.deps-stamp
PYDEPS  := scikit-build-core nanobind pytest pytest-timeout uvloop hypothesis

.PHONY: demo test build deps sysdeps clean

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

test: build
	$(VPY) -m pytest tests -q

clean:
	rm -rf build $(VENV)
