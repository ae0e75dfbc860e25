"""Faults in the middle of a search: an error from the toolkit's pruning, from
the measurement or from the criteria dump, and a KeyboardInterrupt, raised
by a fake or delivered as a real SIGINT at some point of the evolution.

Each must reach the caller as it was raised, with one traceback entry per
module function it passed, leave "info.yaml" complete (or, when the dump
itself failed, as far as it got) and closed, leave NumPy's generator lock
free, and leave the module working: the next search finds what the
plain-Python rendering finds.
"""
import _thread
import builtins
import gc
import random
import signal
import threading
import time
import types
from pathlib import Path

import numpy as np
import pytest
import yaml
from deap import algorithms

from support import (MODULE, CpuTensor, Fault, PrunedModel, QuietAnalysis, build_criteria_label, failing_statement,
                      native_entries)

GATES = {"stem": 24, "block1": 30, "block2": 40}
OPTIONS = {"latency_type": "mac", "speed_restriction": 60.0, "size": 4}


class Rig:
    """The toolkit and fvcore faked on one module: the cost of a pruned model
    is the number of channels it keeps, so the search has something to climb.
    `fault(n)` is called before the n-th evaluation's measurement; `files`
    holds every file the module opened."""

    def __init__(self, module, monkeypatch, workdir, fault=None, latency=False):
        self.evaluations, self.files, self.fault = 0, [], fault
        rig = self

        def opening(*args, **kwargs):
            f = builtins.open(*args, **kwargs)
            rig.files.append(f)
            return f

        class Analysis(QuietAnalysis):
            def __init__(self, model, inputs):
                super().__init__(model, inputs)
                rig.evaluations += 1
                if rig.fault is not None:
                    rig.fault(rig.evaluations)

            def total(self):
                return (94 - len(self.model.labels)) * 1e6

        monkeypatch.chdir(workdir)
        monkeypatch.setattr(module, "open", opening, raising=False)
        monkeypatch.setattr(module, "get_criteria_label_dict", lambda info: build_criteria_label(GATES))
        monkeypatch.setattr(module, "prune_model", lambda **kw: PrunedModel(kw["prune_labels"]))
        monkeypatch.setattr(module, "FlopCountAnalysis", Analysis)
        self.workdir = workdir


def short_search(module, monkeypatch, workdir, generations=1, seed=5):
    """A search cut to `generations` with the rig's fakes; returns its labels."""
    Rig(module, monkeypatch, workdir)
    real = algorithms.eaSimple
    monkeypatch.setattr(
        module, "algorithms",
        types.SimpleNamespace(eaSimple=lambda population, toolbox, **kw: real(population, toolbox, **{**kw, "ngen": generations})),
    )
    random.seed(seed)
    np.random.seed(seed)
    return [int(label) for label in module.genetic_selection(None, None, 0.3, **OPTIONS)]


@pytest.fixture
def still_works(gs, ref, tmp_path, capsys):
    """Checks, after a fault, that the module's next search is right."""

    def check():
        with pytest.MonkeyPatch.context() as mp:
            got = short_search(gs, mp, tmp_path)
        with pytest.MonkeyPatch.context() as mp:
            expected = short_search(ref, mp, tmp_path)
        capsys.readouterr()
        assert got == expected and got

    return check


def criteria_file_is_complete(rig):
    (info,) = [f for f in rig.files if Path(f.name).name == "info.yaml"]
    assert info.closed
    written = yaml.safe_load((rig.workdir / "info.yaml").read_text())
    expected = build_criteria_label(GATES)
    assert written == {name: [float(c) for c in gate["criteria"]] for name, gate in expected.items()}


def numpy_lock_is_free():
    # from another thread: the lock is re-entrant, so this one could always take it again
    lock = np.random.mtrand._rand._bit_generator.lock
    taken = []

    def probe():
        taken.append(lock.acquire(blocking=False))
        if taken[0]:
            lock.release()

    prober = threading.Thread(target=probe)
    prober.start()
    prober.join()
    assert taken == [True], "NumPy's global generator is still locked"


def raise_at(evaluation, error):
    def fault(n):
        if n == evaluation:
            raise error

    return fault


# the native functions an error from each place passes on its way out, outermost first
THROUGH_PRUNING = ["genetic_selection", "eval_max_gates_with_performance_penalty", "prune_network_and_measure_speed"]


@pytest.mark.parametrize("evaluation", [1, 230, 900], ids=["first", "generation-1", "later"])
@pytest.mark.parametrize("kind", [Fault, KeyboardInterrupt])
def test_measurement_fault_mid_search(gs, monkeypatch, tmp_path, still_works, evaluation, kind):
    error = kind("at evaluation %d" % evaluation)
    rig = Rig(gs, monkeypatch, tmp_path, fault=raise_at(evaluation, error))
    with pytest.raises(kind) as raised:
        gs.genetic_selection(None, None, 0.3, **OPTIONS)
    assert raised.value is error and rig.evaluations == evaluation
    entries = native_entries(raised.value)
    assert [e.name for e in entries] == [f"{MODULE}.{name}" for name in THROUGH_PRUNING + ["test_model_fvcore"]]
    # the eaSimple call, by its keywords, and the FlopCountAnalysis call, by its keywords
    assert '"ngen"' in failing_statement(entries[0]) and '"inputs"' in failing_statement(entries[-1])
    criteria_file_is_complete(rig)
    numpy_lock_is_free()
    monkeypatch.undo()
    still_works()


def test_pruning_fault_mid_search(gs, monkeypatch, tmp_path, still_works):
    error = Fault("cannot prune")
    rig = Rig(gs, monkeypatch, tmp_path)
    evaluations = []

    def prune(**kwargs):
        evaluations.append(1)
        if len(evaluations) == 300:
            raise error
        return PrunedModel(kwargs["prune_labels"])

    monkeypatch.setattr(gs, "prune_model", prune)
    with pytest.raises(Fault) as raised:
        gs.genetic_selection(None, None, 0.3, **OPTIONS)
    assert raised.value is error
    entries = native_entries(raised.value)
    assert [e.name for e in entries] == [f"{MODULE}.{name}" for name in THROUGH_PRUNING]
    assert '"pruning_info"' in failing_statement(entries[-1])  # the prune_model call
    criteria_file_is_complete(rig)
    monkeypatch.undo()
    still_works()


def test_latency_fault_mid_search(gs, monkeypatch, tmp_path, still_works):
    # the latency path, with a torch whose cuda() stays on the CPU
    import torch

    error = Fault("timer broke")
    Rig(gs, monkeypatch, tmp_path)
    runs = []

    class Estimator:
        def __init__(self, model, latency_type):
            self._registered_hooks = []

        def record_item(self, bs):
            runs.append(bs)
            if len(runs) == 500:
                raise error

        def get_latencies(self):
            return 50.0, None

    monkeypatch.setattr(gs, "torch", types.SimpleNamespace(ones=lambda *shape: CpuTensor(), no_grad=torch.no_grad))
    monkeypatch.setattr(gs, "PytorchLatencyEstimator", Estimator)
    monkeypatch.setattr(gs, "prune_model", lambda **kw: PrunedModel(kw["prune_labels"]))
    with pytest.raises(Fault) as raised:
        gs.genetic_selection(None, None, 0.3, **{**OPTIONS, "latency_type": "cuda"})
    assert raised.value is error and torch.is_grad_enabled()
    names = [e.name for e in native_entries(raised.value)]
    assert names == [f"{MODULE}.{name}" for name in THROUGH_PRUNING + ["test_model_latency_estimator"]]
    monkeypatch.undo()
    still_works()


@pytest.mark.parametrize("kind", [Fault, KeyboardInterrupt])
def test_dump_fault(gs, monkeypatch, tmp_path, still_works, kind):
    error = kind("disk full")
    rig = Rig(gs, monkeypatch, tmp_path)

    def dump(data, stream, **kwargs):
        stream.write("stem:\n- 0.5\n")
        raise error

    monkeypatch.setattr(gs, "yaml", types.SimpleNamespace(dump=dump))
    with pytest.raises(kind) as raised:
        gs.genetic_selection(None, None, 0.3, **OPTIONS)
    assert raised.value is error
    (entry,) = native_entries(raised.value)
    assert entry.name == f"{MODULE}.genetic_selection" and '"sort_keys"' in failing_statement(entry)
    (info,) = rig.files
    assert info.closed and (tmp_path / "info.yaml").read_text() == "stem:\n- 0.5\n"
    assert rig.evaluations == 0
    monkeypatch.undo()
    still_works()


@pytest.mark.parametrize("evaluation, delay", [(1, 0.0), (150, 0.0005), (201, 0.002), (333, 0.0), (1200, 0.001)])
def test_sigint_mid_search(gs, monkeypatch, tmp_path, still_works, evaluation, delay):
    # A real Ctrl-C from another thread, some time after the n-th evaluation
    # began: the interpreter raises KeyboardInterrupt wherever the main thread
    # next checks, in DEAP, NumPy or a fake called by one of our functions.
    # (A whole search takes far longer than the delay.)
    reached = threading.Event()

    def interrupter():
        if reached.wait(timeout=30):
            time.sleep(delay)
            _thread.interrupt_main()

    thread = threading.Thread(target=interrupter)
    # A process started in the background inherits SIGINT ignored, and then
    # Python leaves it so: interrupt_main() would do nothing.
    previous_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    rig = Rig(gs, monkeypatch, tmp_path, fault=lambda n: n == evaluation and reached.set())
    # The interpreter swallows a KeyboardInterrupt that lands in a gc callback
    # (as unraisable), and Hypothesis leaves one installed once its tests ran.
    gc_callbacks = gc.callbacks[:]
    gc.callbacks.clear()
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            gs.genetic_selection(None, None, 0.3, **OPTIONS)
    finally:
        reached.set()
        thread.join()
        signal.signal(signal.SIGINT, previous_handler)
        gc.callbacks.extend(gc_callbacks)
    assert rig.evaluations >= evaluation
    assert native_entries(raised.value)[0].name == f"{MODULE}.genetic_selection"
    criteria_file_is_complete(rig)
    numpy_lock_is_free()
    monkeypatch.undo()
    still_works()
