# Set-up, build and checks. Every target creates the virtualenv and installs
# the pinned dependencies itself, so a fresh clone needs nothing else.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
CONSTRAINTS := -c constraints.txt
DEPS_STAMP := $(VENV)/.deps-installed

.PHONY: all build test test-quick check demo bench sanitize clean

all: test

$(PY):
	$(PYTHON) -m venv $(VENV)

$(DEPS_STAMP): $(PY) pyproject.toml constraints.txt
	$(PIP) install $(CONSTRAINTS) torch==2.13.0
	$(PIP) install $(CONSTRAINTS) scikit-build-core cmake ninja
	$(PIP) install $(CONSTRAINTS) numpy deap fvcore PyYAML torch-pruning matplotlib pytest hypothesis mypy ray \
		onnx onnxscript onnxruntime
	# pretrained models from the hub for the benches (timm imports torchvision,
	# whose wheel here lacks its CPU ops: bench/hub_models.py says how it is loaded)
	$(PIP) install $(CONSTRAINTS) timm huggingface_hub safetensors torchvision
	touch $@

# Builds the extension into the virtualenv (incremental: build/ keeps the objects).
build: $(DEPS_STAMP)
	$(PIP) install $(CONSTRAINTS) --no-build-isolation --no-deps --quiet .

test: build
	$(PY) -m pytest -q

# The suite without the tests marked slow (whole searches, child processes,
# pools): an answer in under two minutes on two cores.
test-quick: build
	$(PY) -m pytest -q -m "not slow"

# Static checks of the sources: mypy, configured in pyproject.toml.
check: $(DEPS_STAMP)
	$(PY) -m mypy

# The suite against an ASan/UBSan build of the extension, made in
# build/sanitize and kept out of the virtualenv (tools/sanitize/run.sh).
sanitize: $(DEPS_STAMP)
	PY=$(PY) bash tools/sanitize/run.sh

demo: build
	$(PY) -m vorn.pruning.demo

# make bench BENCH_ARGS=--quick for a short run of each
bench: build
	$(PY) bench/bench_module.py $(BENCH_ARGS)
	$(PY) bench/bench_flops.py $(BENCH_ARGS)
	$(PY) bench/bench_search.py $(BENCH_ARGS)

clean:
	rm -rf build dist $(VENV)
