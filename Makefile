# Two entry points: `make demo` (the demo on the bundled engine) and `make test`; `make docs` builds the reference.
PYTHON ?= python3
PIP := $(PYTHON) -m pip
APT_PACKAGES := build-essential cmake protobuf-compiler libprotobuf-dev libzmq3-dev cppzmq-dev libgtest-dev

.PHONY: deps install demo test test-quick typecheck docs engine-tests proto lint

deps:
	@if command -v apt-get >/dev/null && ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES); fi
	$(PIP) install -q scikit-build-core "grpcio-tools>=1.85,<2" pytest ruff

install: deps
	$(PIP) install -q --no-build-isolation -e ".[all,test,docs]"

demo: install
	$(PYTHON) examples/demo.py

engine-tests: deps
	cmake -S engine -B build/engine -DKOVIX_ENGINE_TESTS=ON >/dev/null
	cmake --build build/engine -j 4
	ctest --test-dir build/engine --output-on-failure

typecheck:
	$(PYTHON) -m mypy

test: install engine-tests typecheck
	$(PYTHON) -m pytest -q

test-quick:
	$(PYTHON) -m pytest -q -m "not heavy"

docs: install
	$(PYTHON) tools/build_docs.py build/docs

proto:
	$(PYTHON) tools/gen_proto.py

lint:
	ruff check src tests bench examples
