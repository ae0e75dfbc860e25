"""Several threads calling the module's functions at once, each on its own
data, with the interpreter switching threads as often as it can: no crash,
and every result is the one the same call gives on a single thread."""
import sys
import threading
import traceback
import types
import warnings

import numpy as np
import pytest
import torch
from deap import algorithms

from support import MODULE, CpuTensor, PrunedModel, QuietAnalysis, build_criteria_label, build_individual, native_entries

THREADS = 6
ROUNDS = 60


class Analysis(QuietAnalysis):
    """fvcore stand-in: the count is a function of the labels pruned."""

    def total(self):
        return 1e6 * (500 - len(self.model.labels)) + sum(self.model.labels)


class Estimator:
    def __init__(self, model, latency_type):
        self.model, self.runs = model, 0
        self._registered_hooks = []

    def record_item(self, bs):
        self.runs += 1

    def get_latencies(self):
        return float(len(self.model.labels) * 1000 + self.runs), None


@pytest.fixture
def toolkit(gs, monkeypatch):
    monkeypatch.setattr(gs, "prune_model", lambda **kw: PrunedModel(kw["prune_labels"]))
    monkeypatch.setattr(gs, "FlopCountAnalysis", Analysis)
    monkeypatch.setattr(gs, "PytorchLatencyEstimator", Estimator)
    monkeypatch.setattr(gs, "torch", types.SimpleNamespace(ones=lambda *shape: CpuTensor(), no_grad=torch.no_grad,
                                                           zeros=torch.zeros))


@pytest.fixture
def busy_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(work):
    """work(index) in THREADS threads started together; re-raises the first error."""
    errors = []
    start = threading.Barrier(THREADS)

    def target(index):
        try:
            start.wait()
            work(index)
        except BaseException as error:  # reported below, with the thread's traceback
            errors.append((index, error, traceback.format_exc()))

    threads = [threading.Thread(target=target, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, "\n".join(f"thread {i}: {tb}" for i, _, tb in errors)


def own_data(index):
    """Thread `index`'s criteria (sizes and values differ per thread; float64
    for the native paths, one float32 gate for the general one) and a row."""
    sizes = {f"t{index}g{k}": n for k, n in enumerate([24 + index, 30 + 2 * index, 40 + 3 * index])}
    labels = {name: np.arange(n) + 1000 * index + 100 * k for k, (name, n) in enumerate(sizes.items())}
    criteria_label = build_criteria_label(sizes, labels)
    if index % 2:
        gate = next(iter(criteria_label.values()))
        gate["criteria"] = gate["criteria"].astype(np.float32)
    return criteria_label, [3 + index % 4, 5, 7 + index % 3]


def deterministic_calls(gs, criteria_label, row):
    """Calls whose results depend on their arguments only, with their results."""
    first = next(iter(criteria_label.values()))
    options = {"latency_type": "mac", "speed_restriction": 300.0, "size": 2}
    return [
        gs.select_most_useless(first["criteria"], first["label"], row[0]).tolist(),
        gs.eval_max_gates(np.arange(0, 20, 3), criteria_label),
        gs.each_layer_same_pruning_rate_individual(criteria_label, 0.3),
        gs.prune_network_and_measure_speed(build_individual(row), criteria_label, None, None, size=2),
        gs.prune_network_and_measure_speed(build_individual(row), criteria_label, None, None, "cuda", size=2),
        gs.eval_max_gates_with_performance_penalty(build_individual(row), criteria_label, None, None, **options),
        gs.test_model_fvcore(PrunedModel(row), size=2),
        gs.test_model_latency_estimator(PrunedModel(row), 1, 2, runs_num=row[0]),
    ]


def test_deterministic_functions_agree_with_a_single_thread(gs, toolkit, busy_switching):
    data = [own_data(i) for i in range(THREADS)]
    expected = [deterministic_calls(gs, *data[i]) for i in range(THREADS)]

    def work(index):
        for _ in range(ROUNDS):
            assert deterministic_calls(gs, *data[index]) == expected[index]
            with pytest.raises(IndexError) as error:
                gs.select_most_useless(np.array([0.3, 0.1, 0.2]), np.arange(index % 2), 2)
            entries = [f.name for f in native_entries(error.value)]
            assert entries == [f"{MODULE}.select_most_useless"]

    run_threads(work)


def bounds(criteria_label):
    counts = np.array([len(gate["criteria"]) for gate in criteria_label.values()])
    return np.minimum(counts - 16, (counts * 0.75).astype(int))


def test_random_draws_stay_within_their_bounds(gs, busy_switching):
    # the draws interleave on NumPy's and Python's global generators, so only
    # what each call promises of its own data can be checked
    data = [own_data(i) for i in range(THREADS)]

    def work(index):
        criteria_label, row = data[index]
        high = bounds(criteria_label)
        for _ in range(ROUNDS):
            drawn = gs.initialize_pruning_configuration(criteria_label)
            assert drawn.shape == high.shape and np.all((drawn >= 1) & (drawn < high))
            individual = build_individual(drawn)
            (mutated,) = gs.mutate_individual(individual, criteria_label, 0.5)
            assert mutated is individual and np.all((mutated[0] >= 1) & (mutated[0] < high))
            a, b = build_individual(row), build_individual([100 * index + k for k in range(len(row))])
            before = a[0].tolist(), b[0].tolist()
            gs.cxTwoPointCopy(a, b)
            assert a[0][0] == before[0][0] and b[0][0] == before[1][0]
            assert sorted(a[0].tolist() + b[0].tolist()) == sorted(before[0] + before[1])

    run_threads(work)


@pytest.mark.slow
def test_searches_on_their_own_data(gs, toolkit, busy_switching, monkeypatch, tmp_path, capsys):
    # one generation each; every label returned must be one of the thread's own
    monkeypatch.chdir(tmp_path)
    real = algorithms.eaSimple
    monkeypatch.setattr(gs, "algorithms", types.SimpleNamespace(
        eaSimple=lambda population, toolbox, **kw: real(population, toolbox, **{**kw, "ngen": 1, "verbose": False})))
    data = {}

    def criteria_for(info):
        return data[info][0]

    monkeypatch.setattr(gs, "get_criteria_label_dict", criteria_for)
    for i in range(THREADS):
        data[f"info{i}"] = own_data(i)
    results = {}

    def work(index):
        criteria_label = data[f"info{index}"][0]
        own = {int(label) for gate in criteria_label.values() for label in gate["label"]}
        for _ in range(2):
            labels = gs.genetic_selection(None, f"info{index}", 0.3, latency_type="mac", speed_restriction=300.0, size=2)
            assert labels and {int(label) for label in labels} <= own
            results.setdefault(index, []).append(labels)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # DEAP: creator classes made again
        run_threads(work)
    capsys.readouterr()
    assert sorted(results) == list(range(THREADS))
