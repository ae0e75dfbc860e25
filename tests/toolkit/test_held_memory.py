"""The machine's memory shared among held-forward refits (vorn.pruning.compensation.held_memory):
the slots bound the refits running at once without changing a score, a budget below one refit
takes the forwards from the image, and the estimate counts what a held forward keeps."""

import fcntl
import os
import time

import numpy as np
import pytest
import torch
from torch import nn

from model_checks import random_labels, seeded_task
from vorn.pruning.base import bounds
from vorn.pruning.compensation import ConsumerRefit, RefitSlots, held_memory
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


def memory_for(refits, refit):
    """An available memory in which ``refits`` such refits fit (a fraction: fewer than one)."""
    return refits * held_memory.SAFETY * refit.held_bytes / held_memory.SHARE


def held_refits_on_workers(final, configurations, room, log, monkeypatch):
    """The final scores on 3 forked workers whose refits share the slots made for memory
    for ``room`` refits, and each held refit's (start, end), stretched so that refits left
    free would overlap."""
    def logged(self, *args):
        start = time.time()
        time.sleep(0.3)
        outcome = PAUSED(self, *args)
        with open(log, "a") as file:
            file.write(f"{start} {time.time()}\n")
        return outcome

    monkeypatch.setattr(ConsumerRefit, "_refit_paused", logged)
    monkeypatch.setattr(held_memory, "available_bytes", lambda: memory_for(room, final.refit))
    passes = on_workers.Passes(None, final, final)
    with held_memory.bounded([final.refit]) as slots, on_workers.data_phase(passes, workers=3) as phase:
        scores = phase.map("final", configurations)
    assert final.refit.slots is None and not os.path.exists(slots.directory)
    with open(log) as file:
        return slots.limit, scores, sorted(tuple(map(float, line.split())) for line in file)


def overlapping(spans):
    return any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:]))


def test_one_slot_runs_the_workers_refits_one_at_a_time_with_the_scores_of_three(scored, tmp_path, monkeypatch):
    final, configurations = scored
    one, one_scores, one_spans = held_refits_on_workers(final, configurations, 1.5, tmp_path / "one", monkeypatch)
    three, three_scores, three_spans = held_refits_on_workers(final, configurations, 3.5, tmp_path / "three",
                                                              monkeypatch)
    assert (one, three) == (1, 3)
    assert len(one_spans) == len(three_spans) == len(configurations)
    assert not overlapping(one_spans)
    assert overlapping(three_spans)  # what one slot prevents does happen with three
    assert one_scores == three_scores


def slots_elsewhere(refit):
    slots = RefitSlots(1)
    slots.machine = "another machine"
    return slots


# case: (the refit's slots, refits this machine's memory holds, whether the forwards are held)
PATHS = {
    "no slots, memory for one": (lambda refit: None, 1.5, True),
    "no slots, memory for less than one": (lambda refit: None, 0.6, False),
    "memory for one slot": (lambda refit: RefitSlots.for_machine(refit.held_bytes), 1.5, True),
    "a budget below one refit": (lambda refit: RefitSlots.for_machine(refit.held_bytes), 0.6, False),
    "a slot, but the memory taken since": (lambda refit: RefitSlots(1), 0.6, False),
    "slots of another machine, memory for one": (slots_elsewhere, 1.5, True),
    "slots of another machine, memory for less than one": (slots_elsewhere, 0.6, False),
}


@pytest.mark.parametrize("case", sorted(PATHS))
def test_the_forwards_are_held_only_where_the_memory_holds_them(case, scored, monkeypatch):
    make_slots, room, held = PATHS[case]
    final, _ = scored
    refit = final.refit
    monkeypatch.setattr(held_memory, "available_bytes", lambda: memory_for(room, refit))
    calls = []
    monkeypatch.setattr(ConsumerRefit, "_refit_paused", lambda self, *args: calls.append(1) or PAUSED(self, *args))
    slots = make_slots(refit)
    monkeypatch.setattr(refit, "slots", slots)
    labels = random_labels(final.info, 0.5, seed=1)
    try:
        report = refit.refit(prune_model(final.model, final.info, labels), labels)
        if slots is not None and slots.limit:
            free = os.open(os.path.join(slots.directory, "0"), os.O_RDWR | os.O_CREAT)
            fcntl.flock(free, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the refit gave its slot back
            os.close(free)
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
