"""The measured CPU latency a run reports: bounded in time, the model and
PyTorch's threads left as they were, speed-ups per batch size."""

import time

import torch
from torch import nn

from vorn.pruning.outputs import latency
from vorn.pruning.outputs.latency import Latency, compare_latency, measure_latency


def convnet(width):
    return nn.Sequential(nn.Conv2d(3, width, 3, padding=1), nn.ReLU(), nn.Conv2d(width, width, 3, padding=1),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(width, 10))


class Counting(nn.Module):
    def __init__(self):
        super().__init__()
        self.sizes = []
        self.modes = []

    def forward(self, inputs):
        self.sizes.append(len(inputs))
        self.modes.append(self.training)
        return inputs.sum()


def test_runs_are_repeated_within_bounds_in_eval_mode_and_everything_is_put_back():
    model = Counting().train()
    torch.set_num_threads(2)
    try:
        measured = measure_latency(model, (3, 4, 4), (1, 5, 1))
        assert torch.get_num_threads() == 2
    finally:
        torch.set_num_threads(1)
    assert measured.threads == latency.THREADS and sorted(measured.milliseconds) == [1, 5]
    for batch in (1, 5):  # warm-up, then between the least and the most runs
        runs = model.sizes.count(batch) - latency.WARM_UP_RUNS
        assert latency.LEAST_RUNS <= runs <= latency.MOST_RUNS
    assert model.training and not any(model.modes)


def test_a_slow_model_stops_at_the_least_runs(monkeypatch):
    monkeypatch.setattr(latency, "TIME_PER_BATCH", 0.0)

    class Slow(Counting):
        def forward(self, inputs):
            time.sleep(0.01)
            return super().forward(inputs)

    model = Slow()
    measured = measure_latency(model, (1,), (1,), time_per_batch=0.0)
    assert len(model.sizes) == latency.WARM_UP_RUNS + latency.LEAST_RUNS
    assert measured.milliseconds[1] >= 10.0


def test_a_narrower_network_is_faster_and_the_speed_up_says_so():
    torch.manual_seed(0)
    wide, narrow = convnet(64), convnet(8)
    start = time.monotonic()
    compared = compare_latency(wide, narrow, (3, 32, 32), (1, 4))
    assert time.monotonic() - start < 3.0  # bounded: a few tenths of a second per model and batch size
    assert compared.batch_sizes == (1, 4)
    assert all(compared.speed_up[batch] > 2.0 for batch in (1, 4))
    assert compared.speed_up == {b: compared.unpruned.milliseconds[b] / compared.pruned.milliseconds[b] for b in (1, 4)}


def test_a_known_unpruned_latency_is_not_measured_again():
    known = Latency({1: 4.0, 4: 8.0})
    model = Counting()
    compared = compare_latency(model, Counting(), (2,), (1, 4), known_unpruned=known)
    assert compared.unpruned is known and model.sizes == []
    remeasured = compare_latency(model, Counting(), (2,), (1, 8), known_unpruned=known)
    assert sorted(remeasured.unpruned.milliseconds) == [1, 8] and model.sizes
