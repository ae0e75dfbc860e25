"""The machine's memory shared among held-forward refits (vorn.pruning.compensation.held_memory):
the slots bound the refits running at once without changing a score, a budget below one refit
takes the forwards from the image, and the estimate counts what a held forward keeps."""

import fcntl
import os
import threading
import time

import numpy as np
import pytest
import torch
from torch import nn

from model_checks import random_labels, seeded_task
from vorn.pruning.base import bounds
from vorn.pruning.compensation import ConsumerRefit, RefitSlots, held_memory
from vorn.pruning.compensation import refit as refit_module
from vorn.pruning.counting.rates import labels_for_counts
from vorn.pruning.guided import on_workers
from vorn.pruning.guided.scoring import Scorer
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo

SIZE = 16


@pytest.fixture(scope="module")
def scored():
    """A final scorer that refits, and configurations for it."""
    model, data, info = seeded_task(size=SIZE)
    final = Scorer(model, info, [], data, refit=ConsumerRefit(model, info, data))
    most = [bounds.most_removed(gate.size) for gate in info.gates]
    generator = np.random.default_rng(0)
    configurations = [tuple(int(c) for c in generator.integers(1, np.array(most) + 1)) for _ in range(6)]
    return final, configurations


PAUSED = ConsumerRefit._refit_paused


def estimates(final, configurations):
    """What each configuration's refit estimates it holds."""
    refit = final.refit
    return [refit.held_bytes_of(prune_model(final.model, final.info, labels), labels)
            for labels in (labels_for_counts(final.info, counts) for counts in configurations)]


def memory_for(refits, held_bytes):
    """An available memory in which ``refits`` refits holding ``held_bytes`` fit (a fraction: fewer than one)."""
    return refits * held_memory.SAFETY * held_bytes / held_memory.SHARE


def held_refits_on_workers(final, configurations, room, log, monkeypatch):
    """The final scores on 3 forked workers whose refits share the slots made for memory
    for ``room`` of the largest of their refits, and each held refit's (start, end), stretched
    so that refits left free would overlap."""
    def logged(self, *args):
        start = time.time()
        time.sleep(0.3)
        outcome = PAUSED(self, *args)
        with open(log, "a") as file:
            file.write(f"{start} {time.time()}\n")
        return outcome

    monkeypatch.setattr(ConsumerRefit, "_refit_paused", logged)
    # two threads a refit, on any machine: a forked worker's main thread cannot start their team
    monkeypatch.setattr(final.refit, "threads", 2)
    largest = max(estimates(final, configurations))
    monkeypatch.setattr(held_memory, "available_bytes", lambda: memory_for(room, largest))
    passes = on_workers.Passes(None, final, final)
    with held_memory.bounded([final.refit]) as slots, on_workers.data_phase(passes, workers=3) as phase:
        scores = phase.map("final", configurations)
    assert final.refit.slots is None and not os.path.exists(slots.directory)
    with open(log) as file:
        return slots.limit(largest), scores, sorted(tuple(map(float, line.split())) for line in file)


def overlapping(spans):
    return any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:]))


def test_memory_for_one_runs_the_workers_refits_one_at_a_time_with_the_scores_of_three(scored, tmp_path,
                                                                                      monkeypatch):
    final, configurations = scored
    held = estimates(final, configurations)
    assert min(held) > 0.55 * max(held)  # so that no two fit in memory for 1.05 of the largest
    one, one_scores, one_spans = held_refits_on_workers(final, configurations, 1.05, tmp_path / "one", monkeypatch)
    three, three_scores, three_spans = held_refits_on_workers(final, configurations, 3.5, tmp_path / "three",
                                                              monkeypatch)
    assert (one, three) == (1, 3)
    assert len(one_spans) == len(three_spans) == len(configurations)
    assert not overlapping(one_spans)
    assert overlapping(three_spans)  # what memory for one prevents does happen with three
    assert one_scores == three_scores


def test_each_refit_takes_its_own_share_of_the_budget_and_waits_while_the_rest_is_too_small():
    slots = RefitSlots(held_memory.SAFETY * 100.0)
    entered = threading.Event()

    def small_refit():
        with slots.held(30.0) as holding:
            assert holding
            entered.set()

    try:
        assert (slots.limit(100.0), slots.limit(60.0), slots.limit(30.0), slots.limit(101.0)) == (1, 1, 3, 0)
        with slots.held(60.0) as holding, slots.held(30.0) as beside:  # 60 and 30 fit together
            assert holding and beside
            waiting = threading.Thread(target=small_refit)
            waiting.start()
            assert not entered.wait(0.5)  # 60, 30 and 30 do not
        assert entered.wait(5)
        waiting.join()
        with slots.held(101.0) as holding:
            assert not holding  # beyond the budget: one forward per consumer, at once
    finally:
        slots.close()


def test_a_refit_holds_its_forwards_on_its_share_of_the_cores_whatever_its_callers(scored, monkeypatch):
    final, _ = scored
    refit = final.refit
    labels = random_labels(final.info, 0.5, seed=1)
    pruned = prune_model(final.model, final.info, labels)
    monkeypatch.setattr(refit, "threads", 3)
    seen = []
    handle = pruned.get_submodule(final.info.gates[-1].members[-1].target).register_forward_pre_hook(
        lambda module, args: seen.append((torch.get_num_threads(), torch.is_inference_mode_enabled())))
    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        with torch.inference_mode():  # the caller's modes come along to the refit's threads
            refit.refit(pruned, labels)
    finally:
        handle.remove()
        torch.set_num_threads(previous)
    # every batch's forward and the check of one from the image (the estimate's ran on a copy)
    assert len(seen) >= 4 and set(seen) == {(3, True)}


def slots_elsewhere(held_bytes):
    slots = RefitSlots(2 * held_memory.SAFETY * held_bytes)
    slots.machine = "another machine"
    return slots


# case: (the refit's slots for its estimate, refits this machine's memory holds, whether the forwards are held)
PATHS = {
    "no slots, memory for one": (lambda held_bytes: None, 1.5, True),
    "no slots, memory for less than one": (lambda held_bytes: None, 0.6, False),
    "slots with memory for one": (lambda held_bytes: RefitSlots.for_machine(), 1.5, True),
    "a budget below one refit": (lambda held_bytes: RefitSlots.for_machine(), 0.6, False),
    "a share, but the memory taken since": (lambda held_bytes: RefitSlots(2 * held_memory.SAFETY * held_bytes),
                                            0.6, False),
    "slots of another machine, memory for one": (slots_elsewhere, 1.5, True),
    "slots of another machine, memory for less than one": (slots_elsewhere, 0.6, False),
}


@pytest.mark.parametrize("case", sorted(PATHS))
def test_the_forwards_are_held_only_where_the_memory_holds_them(case, scored, monkeypatch):
    make_slots, room, held = PATHS[case]
    final, _ = scored
    refit = final.refit
    labels = random_labels(final.info, 0.5, seed=1)
    pruned = prune_model(final.model, final.info, labels)
    held_bytes = refit.held_bytes_of(pruned, labels)
    monkeypatch.setattr(held_memory, "available_bytes", lambda: memory_for(room, held_bytes))
    calls = []
    monkeypatch.setattr(ConsumerRefit, "_refit_paused", lambda self, *args: calls.append(1) or PAUSED(self, *args))
    slots = make_slots(held_bytes)
    monkeypatch.setattr(refit, "slots", slots)
    try:
        report = refit.refit(pruned, labels)
        if slots is not None and slots.directory is not None:
            units = [os.open(os.path.join(slots.directory, str(n)), os.O_RDWR | os.O_CREAT) for n in range(slots.units)]
            for unit in units:
                fcntl.flock(unit, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the refit gave its share back
                os.close(unit)
    finally:
        if slots is not None:
            slots.close()
    assert calls == ([1] if held else [])
    assert report.refitted >= 1


class Residual(nn.Module):
    """conv2 is called with conv1's output and the block's input both alive."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 16, 3, padding=1)
        self.conv2 = nn.Conv2d(16, 3, 3, padding=1)
        self.head = nn.Linear(3, 2)

    def forward(self, x):
        y = torch.relu(x * 2)
        z = self.conv2(torch.relu(self.conv1(y)))
        return self.head((z + y).mean((2, 3)))


def test_the_held_memory_counts_every_batchs_live_activations_at_each_consumer():
    model = Residual().eval()
    info = ModelPruningInfo.from_model(model, torch.randn(1, 3, 8, 8), min_channels=4)
    batches = [torch.randn(n, 3, 8, 8) for n in (4, 6)]
    refit = ConsumerRefit(model, info, batches)
    _, _, alive = refit._survey(model, {"conv1": model.conv1, "conv2": model.conv2})
    plane = sum(len(b) for b in batches) * 8 * 8 * 4  # bytes of one channel on every batch
    # at conv1: y; at conv2: y and relu(conv1(y)) (x * 2 and conv1's output are gone by then)
    assert alive == {"conv1": 3 * plane, "conv2": (3 + 16) * plane}
    assert refit.held_bytes > alive["conv2"]


class CastsItsInput(Residual):
    """A forward whose first operation hands its input on as it is (``float`` of a float tensor)."""

    def forward(self, x):
        return super().forward(x.float())


# case: (model, the batches' sizes)
ESTIMATES = {
    "batches alike": (Residual, (4, 4, 4)),
    "a first batch smaller than the others": (Residual, (1, 6, 6)),
    "a first batch of two": (Residual, (2, 5)),
    "an input handed on as it is": (CastsItsInput, (4, 6)),
}


@pytest.mark.parametrize("case", sorted(ESTIMATES))
def test_a_cuts_estimate_is_what_every_batchs_forward_holds_at_its_costliest_consumer(case):
    factory, sizes = ESTIMATES[case]
    torch.manual_seed(0)
    model = factory().eval()
    info = ModelPruningInfo.from_model(model, torch.randn(1, 3, 8, 8), min_channels=4)
    refit = ConsumerRefit(model, info, [torch.randn(n, 3, 8, 8) for n in sizes])
    labels = random_labels(info, 0.5, seed=1)
    pruned = prune_model(model, info, labels)
    consumers = {name: pruned.get_submodule(name) for name in refit.consumers}
    _, _, alive = refit._survey(pruned, consumers)  # every batch's forward of the cut, in full
    exact = max(alive[name] + refit_module._rows_bytes(refit.consumers[name], module)
                for name, module in consumers.items())
    before = [tensor.clone() for tensor in pruned.state_dict().values()]
    assert refit.held_bytes_of(pruned, labels) == pytest.approx(exact, rel=0.02)
    assert all(torch.equal(a, b) for a, b in zip(before, pruned.state_dict().values()))
