# Two entry points: `make demo` (the demo on the bundled engine) and `make test`; `make docs` builds the reference.
PYTHON ?= python3
# A distribution's own Python is externally managed (PEP 668): everything then installs into a virtual
# environment made from it, .venv, and every target runs that environment's Python.
VENV := .venv
MANAGED := $(shell $(PYTHON) -c 'import os, sys, sysconfig; print(sys.prefix == sys.base_prefix and \
  os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' 2>/dev/null)
HEADERS := $(shell $(PYTHON) -c 'import os, sysconfig; \
  print(os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h")))' 2>/dev/null)
PY := $(if $(filter True,$(MANAGED)),$(VENV)/bin/python,$(PYTHON))
PIP := $(PY) -m pip
APT_PACKAGES := build-essential cmake protobuf-compiler libprotobuf-dev libzmq3-dev cppzmq-dev libgtest-dev \
  $(if $(filter False,$(HEADERS)),python3-dev) $(if $(filter True,$(MANAGED)),python3-venv)

.PHONY: deps install demo test test-quick typecheck docs engine-tests proto lint

deps:
	@if command -v apt-get >/dev/null && ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES); fi
ifeq ($(MANAGED),True)
	@test -x $(VENV)/bin/python || $(PYTHON) -m venv $(VENV)
endif
	$(PIP) install -q scikit-build-core "grpcio-tools>=1.85,<2" pytest ruff

install: deps
	$(PIP) install -q --no-build-isolation -e ".[all,test,docs]"

demo: install
	$(PY) examples/demo.py

engine-tests: deps
	cmake -S engine -B build/engine -DKOVIX_ENGINE_TESTS=ON >/dev/null
	cmake --build build/engine -j 4
	ctest --test-dir build/engine --output-on-failure

typecheck:
	$(PY) -m mypy

test: install engine-tests typecheck
	$(PY) -m pytest -q

test-quick:
	$(PY) -m pytest -q -m "not heavy"

docs: install
	$(PY) tools/build_docs.py build/docs

proto:
	$(PY) tools/gen_proto.py

lint:
	$(PY) -m ruff check src tests bench examples
