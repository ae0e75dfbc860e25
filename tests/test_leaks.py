"""Every module function, called tens of thousands of times on its success
paths and on each of its error paths, leaves the reference counts of what it
was given and what it returned as they were and does not grow the process's
memory (see leakcheck.py for what is measured)."""
import gc
import importlib
import os
import sys
import tracemalloc
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from support import Fault, QuietAnalysis, build_criteria_label, build_individual, light_algorithms
from leakcheck import CALL_SCALE, RESULTS, SANITIZED, repeat_call

GATES = [24, 30, 40]  # channel counts every random draw accepts


def criteria_label():
    return build_criteria_label(GATES)


def individual(row=(3, 4, 5)):
    return build_individual(list(row))


def raising(*args, **kwargs):
    raise Fault("the toolkit failed")


def returning(value):
    return lambda *args, **kwargs: value


class Model:
    """A model stand-in: eval() returns it, a forward pass returns nothing."""

    def eval(self):
        return self

    def __call__(self, inputs):
        return None


PRUNED = Model()  # what the pruning fake returns


class FailingModel(Model):
    def __call__(self, inputs):
        raise Fault("forward failed")


class FailingInTimedRun(Model):
    """Fails in the first timed run, after the ten warm-up passes."""

    def __init__(self):
        self.passes = 0

    def __call__(self, inputs):
        self.passes += 1
        if self.passes % 11 == 0:
            raise Fault("forward failed")


class CheapAnalysis(QuietAnalysis):
    def total(self):
        return 2_500_000


class Handle:
    def remove(self):
        pass


class FailingHandle:
    def remove(self):
        raise Fault("cannot detach")


def estimator_class(latencies, handle=Handle):
    class Estimator:
        def __init__(self, model, latency_type):
            self._registered_hooks = [handle(), handle()]

        def record_item(self, bs):
            pass

        def get_latencies(self):
            return latencies

    return Estimator


class Tensor:
    def cuda(self):
        return self


CPU_ONLY_TORCH = SimpleNamespace(ones=lambda *shape: Tensor(), no_grad=torch.no_grad)


@pytest.fixture(scope="module", autouse=True)
def leak_figures(request):
    """Reports, at the end of the module, how many calls the checks made and
    the worst growth they saw."""
    start = len(RESULTS)
    yield
    measured = RESULTS[start:]
    if not measured:
        return
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    rss = [m.rss_growth for m in measured if m.rss_growth is not None]
    line = (
        f"leak checks: {len(measured)} checks, {sum(m.calls for m in measured)} calls, worst traced growth "
        f"{max(m.traced_growth for m in measured)} B"
        + (f", worst resident growth {max(rss) // 1024} KiB" if rss else "")
    )
    capture = request.config.pluginmanager.getplugin("capturemanager")
    if reporter is not None and capture is not None:
        with capture.global_and_fixture_disabled():
            reporter.write_line("")
            reporter.write_line(line)


@pytest.fixture
def fakes(gs, monkeypatch):
    """Cheap stand-ins for the toolkit and the measurements."""
    monkeypatch.setattr(gs, "prune_model", returning(PRUNED))
    monkeypatch.setattr(gs, "FlopCountAnalysis", CheapAnalysis)
    return monkeypatch


# ---------------------------------------------------------------------------
# Configurations, operators, criteria fitness


OPERATOR_CASES = [
    # name, arguments, raises
    ("initialize_pruning_configuration", lambda: (criteria_label(),), None),
    ("initialize_pruning_configuration", lambda: (None,), AttributeError),
    ("initialize_pruning_configuration", lambda: ({"g": {"label": np.arange(30)}},), KeyError),
    ("initialize_pruning_configuration", lambda: (build_criteria_label([30, 12]),), ValueError),
    ("each_layer_same_pruning_rate_individual", lambda: (criteria_label(), 0.3), None),
    ("each_layer_same_pruning_rate_individual", lambda: ({"g": {}}, 0.3), KeyError),
    ("each_layer_same_pruning_rate_individual", lambda: (criteria_label(), None), TypeError),
    ("cxTwoPointCopy", lambda: (individual(), individual((5, 6, 7))), None),
    ("cxTwoPointCopy", lambda: (individual((3,)), individual((4,))), None),
    ("mutate_individual", lambda: (individual(), criteria_label(), 0.5), None),
    ("mutate_individual", lambda: (individual().astype(np.int32), criteria_label(), np.float64(0.5)), None),
    ("mutate_individual", lambda: (individual(), criteria_label(), 2.0), ValueError),
    ("mutate_individual", lambda: (individual(), build_criteria_label([30, 12, 40]), 0.5), ValueError),
    ("select_most_useless", lambda: (np.array([0.3, 0.1, 0.2]), np.array([10, 11, 12]), 2), None),
    ("select_most_useless", lambda: (np.array([0.3, 0.1]), None, 1), TypeError),
    ("select_most_useless", lambda: (np.array([0.3, 0.1]), np.array([10]), 2), IndexError),
    ("eval_max_gates", lambda: (np.array([0, 2, 5]), criteria_label()), None),
    ("eval_max_gates", lambda: (np.array([0]), {"g": {"label": [1]}}), KeyError),
    ("eval_max_gates", lambda: (np.array([1000]), criteria_label()), IndexError),
]


@pytest.mark.slow
@pytest.mark.parametrize(
    "name, make_args, raises",
    OPERATOR_CASES,
    ids=[f"{name}-{raises.__name__ if raises else 'ok'}" for name, _, raises in OPERATOR_CASES],
)
def test_operators_and_criteria_fitness(gs, name, make_args, raises):
    repeat_call(getattr(gs, name), make_args(), raises=raises)


BINDING_CASES = [
    ("select_most_useless", (1, 2, 3, 4), {}),
    ("cxTwoPointCopy", (1, 2), {"extra": 3}),
    ("genetic_selection", (1,), {"speed_restriction": 1.0}),
    ("mutate_individual", (1,), {"ind1": 2}),
]


@pytest.mark.parametrize("name, args, kwargs", BINDING_CASES, ids=[case[0] for case in BINDING_CASES])
def test_argument_errors(gs, name, args, kwargs):
    repeat_call(getattr(gs, name), args, kwargs, raises=TypeError)


# ---------------------------------------------------------------------------
# Measurements


@pytest.mark.slow
def test_flops_measurement(gs, fakes):
    repeat_call(gs.test_model_fvcore, (Model(),), {"size": 2, "bs": 1})


@pytest.mark.slow
@pytest.mark.parametrize(
    "analysis, size, raises",
    [(CheapAnalysis, None, TypeError), (raising, 2, Fault)],
    ids=["bad-size", "raising-analysis"],
)
def test_flops_measurement_errors(gs, monkeypatch, analysis, size, raises):
    monkeypatch.setattr(gs, "FlopCountAnalysis", analysis)
    repeat_call(gs.test_model_fvcore, (Model(), size, 1), raises=raises)


@pytest.mark.slow
@pytest.mark.parametrize(
    "model, runs_num, latencies, handle, raises",
    [
        (Model(), 3, (1.5, 0), Handle, None),
        (FailingModel(), 3, (1.5, 0), Handle, Fault),
        (FailingInTimedRun(), 3, (1.5, 0), Handle, Fault),
        (FailingInTimedRun(), 3, (1.5, 0), FailingHandle, Fault),
        (Model(), 3, (1.5, 0), FailingHandle, Fault),
        (Model(), "3", (1.5, 0), Handle, TypeError),
        (Model(), 1, (1.5, 0, 0), Handle, ValueError),
        (Model(), 1, 7, Handle, TypeError),
    ],
    ids=["ok", "raising-warm-up", "raising-timed-run", "raising-detach-after-error", "raising-detach",
         "bad-runs", "three-latencies", "not-iterable"],
)
def test_latency_measurement(gs, monkeypatch, model, runs_num, latencies, handle, raises):
    monkeypatch.setattr(gs, "torch", CPU_ONLY_TORCH)
    monkeypatch.setattr(gs, "PytorchLatencyEstimator", estimator_class(latencies, handle))
    repeat_call(gs.test_model_latency_estimator, (model, 1, 2, runs_num), calls=3000, raises=raises)


@pytest.mark.skipif(torch.cuda.is_available(), reason="the error path needs a machine without CUDA")
def test_latency_measurement_without_cuda(gs):
    repeat_call(gs.test_model_latency_estimator, (Model(), 1, 2), calls=3000, raises=(AssertionError, RuntimeError))


# ---------------------------------------------------------------------------
# Pruning and the speed-restricted fitness


def float32_criteria():
    # not float64: the general path of Python calls instead of the native one
    cl = criteria_label()
    for gate in cl.values():
        gate["criteria"] = gate["criteria"].astype(np.float32)
    return cl


PRUNING_CASES = [
    ("fvcore", lambda: (individual(), criteria_label(), Model(), None), {"size": 2}, None),
    ("general-path", lambda: (individual(), float32_criteria(), Model(), None), {"size": 2}, None),
    ("latency", lambda: (individual(), criteria_label(), Model(), None, "cuda"), {}, None),
    ("latency-type", lambda: (individual(), criteria_label(), Model(), None, 3), {}, TypeError),
    ("missing-label", lambda: (individual(), {"g": {"criteria": np.ones(3)}}, Model(), None), {}, KeyError),
]


@pytest.mark.slow
@pytest.mark.parametrize("case, make_args, kwargs, raises", PRUNING_CASES, ids=[c[0] for c in PRUNING_CASES])
def test_prune_and_measure(gs, fakes, case, make_args, kwargs, raises):
    fakes.setattr(gs, "test_model_latency_estimator", returning(3.5))
    repeat_call(gs.prune_network_and_measure_speed, make_args(), kwargs, raises=raises)


@pytest.mark.slow
@pytest.mark.parametrize("failing", ["prune_model", "test_model_fvcore", "FlopCountAnalysis"])
def test_prune_and_measure_faults(gs, fakes, failing):
    fakes.setattr(gs, failing, raising)
    repeat_call(gs.prune_network_and_measure_speed, (individual(), criteria_label(), Model(), None), {"size": 2},
                raises=Fault)


MAC = {"latency_type": "mac", "speed_restriction": 2.0, "size": 2}

FITNESS_CASES = [
    ("ok", criteria_label, MAC, None),
    ("general-path", float32_criteria, MAC, None),
    ("no-latency-type", criteria_label, {"speed_restriction": 2.0}, KeyError),
    ("no-restriction", criteria_label, {"latency_type": "mac"}, KeyError),
    ("zero-restriction", criteria_label, {**MAC, "speed_restriction": 0.0}, ZeroDivisionError),
]


@pytest.mark.slow
@pytest.mark.parametrize("case, make_criteria, kwargs, raises", FITNESS_CASES, ids=[c[0] for c in FITNESS_CASES])
def test_speed_restricted_fitness(gs, fakes, case, make_criteria, kwargs, raises):
    # through the module's own pruning and FLOP functions
    repeat_call(gs.eval_max_gates_with_performance_penalty, (individual(), make_criteria(), Model(), None), kwargs,
                raises=raises)


@pytest.mark.slow
@pytest.mark.parametrize("failing", ["prune_model", "FlopCountAnalysis"])
def test_speed_restricted_fitness_with_a_raising_toolkit(gs, fakes, failing):
    fakes.setattr(gs, failing, raising)
    repeat_call(gs.eval_max_gates_with_performance_penalty, (individual(), criteria_label(), Model(), None), MAC,
                raises=Fault)


# ---------------------------------------------------------------------------
# The search


@pytest.fixture
def search(gs, fakes, tmp_path):
    """A search with cheap fakes all round, in its own directory; its report
    goes to a `print` that drops it (NumPy's formatting of 200 individuals
    would take most of the time)."""
    fakes.chdir(tmp_path)
    fakes.setattr(gs, "algorithms", light_algorithms())
    fakes.setattr(gs, "get_criteria_label_dict", lambda info: criteria_label())
    fakes.setattr(gs, "print", lambda *args: None, raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # DEAP: the creator classes are made again
        yield fakes


@pytest.mark.slow
def test_search(gs, search):
    repeat_call(gs.genetic_selection, (Model(), None, 0.3), MAC, calls=200, warmup=5)
    assert os.path.exists("info.yaml")


# The last two fail in the evolution, after the whole population was made:
# as dear as a search, so fewer calls.
SEARCH_FAULTS = [
    ("ratio", None, (Model(), None, "0.3"), MAC, TypeError, 2000),
    ("criteria", "get_criteria_label_dict", (Model(), None, 0.3), MAC, Fault, 2000),
    ("dump", "yaml", (Model(), None, 0.3), MAC, Fault, 2000),
    ("duplicate-keyword", None, (Model(), None, 0.3), {**MAC, "pruning_info": 1}, TypeError, 2000),
    ("no-latency-type", None, (Model(), None, 0.3), {"speed_restriction": 2.0}, KeyError, 200),
    ("measurement", "FlopCountAnalysis", (Model(), None, 0.3), MAC, Fault, 200),
]


@pytest.mark.slow
@pytest.mark.parametrize("case, failing, args, kwargs, raises, calls", SEARCH_FAULTS, ids=[c[0] for c in SEARCH_FAULTS])
def test_search_faults(gs, search, case, failing, args, kwargs, raises, calls):
    if failing == "yaml":
        search.setattr(gs, "yaml", SimpleNamespace(dump=raising))
    elif failing is not None:
        search.setattr(gs, failing, raising)
    repeat_call(gs.genetic_selection, args, kwargs, calls=calls, warmup=5, raises=raises)


# ---------------------------------------------------------------------------
# Importing again


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="the C allocator's blocks count differently; LeakSanitizer checks this there")
def test_importing_again_keeps_nothing_behind(gs):
    # Counted in blocks, not bytes: the lost block is PyMem_Malloc(0).
    def import_again():
        del sys.modules[gs.__name__]
        assert importlib.import_module(gs.__name__) is gs

    calls = max(int(2000 * CALL_SCALE), 200)
    try:
        for _ in range(50):
            import_again()
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.take_snapshot()
        for _ in range(calls):
            import_again()
        gc.collect()
        after = tracemalloc.take_snapshot()
        tracemalloc.stop()
    finally:
        sys.modules[gs.__name__] = gs
    kept = sum(stat.count_diff for stat in after.compare_to(before, "lineno") if stat.count_diff > 0)
    assert kept < calls // 10, f"{kept} more blocks alive after importing the module {calls} times"
