"""PytorchLatencyEstimator, timed for real on the CPU."""

import math
import time

import pytest
import torch
from torch import nn

from vorn.latency.latency_estimator import PytorchLatencyEstimator
from vorn.pruning.example_models import example_input, residual_net


class Sleeper(nn.Module):
    """A model whose forward pass takes a set time."""

    def __init__(self):
        super().__init__()
        self.seconds = 0.0

    def forward(self, x):
        if self.seconds < 0:
            raise RuntimeError("forward failed")
        time.sleep(self.seconds)
        return x


def run(model, seconds, batch_size=None, estimator=None):
    model.seconds = seconds
    if batch_size is not None:
        estimator.record_item(batch_size)
    with torch.no_grad():
        return model(torch.zeros(batch_size or 1))


@pytest.mark.slow
def test_only_recorded_passes_are_timed():
    model = Sleeper()
    run(model, 0.2)  # warm-up before the estimator exists
    estimator = PytorchLatencyEstimator(model, latency_type="cpu")
    for bs in (1, 4, 2):
        run(model, 0.2)  # untimed passes between the timed ones
        run(model, 0.01, bs, estimator)
    mean, records = estimator.get_latencies()
    assert [r.batch_size for r in records] == [1, 4, 2]
    assert all(10 <= r.milliseconds < 200 for r in records)
    assert mean == pytest.approx(sum(r.milliseconds for r in records) / 3)


def test_a_failed_pass_is_not_timed():
    model = Sleeper()
    estimator = PytorchLatencyEstimator(model, latency_type="cpu")
    with pytest.raises(RuntimeError):
        run(model, -1, 8, estimator)
    run(model, 0.2)  # must not close the failed pass's timing
    run(model, 0.0, 2, estimator)
    _, records = estimator.get_latencies()
    assert [r.batch_size for r in records] == [2] and records[0].milliseconds < 200


def test_removed_hooks_stop_the_timing():
    model = Sleeper()
    estimator = PytorchLatencyEstimator(model, latency_type="cpu")
    run(model, 0.0, 1, estimator)
    for handle in estimator._registered_hooks:
        handle.remove()
    assert not model._forward_hooks and not model._forward_pre_hooks
    run(model, 0.0, 3, estimator)
    assert [r.batch_size for r in estimator.get_latencies()[1]] == [1]


def test_a_real_network_on_the_cpu():
    model, x = residual_net(), example_input(bs=2)
    with torch.no_grad():
        model(x)
        estimator = PytorchLatencyEstimator(model, latency_type="cpu")
        for _ in range(3):
            estimator.record_item(2)
            model(x)
    mean, records = estimator.get_latencies()
    assert len(records) == 3 and 0 < mean < 10_000 and math.isfinite(mean)


def test_nothing_recorded_is_an_error():
    estimator = PytorchLatencyEstimator(Sleeper(), latency_type="cpu")
    with pytest.raises(RuntimeError, match="no forward pass was timed"):
        estimator.get_latencies()


def test_unknown_latency_type_is_rejected_before_hooking():
    model = Sleeper()
    with pytest.raises(ValueError, match="unknown latency_type 'gpu'"):
        PytorchLatencyEstimator(model, latency_type="gpu")
    assert not model._forward_hooks and not model._forward_pre_hooks


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the machine without CUDA")
def test_cuda_timing_without_a_device():
    with pytest.raises(RuntimeError, match="needs a CUDA device"):
        PytorchLatencyEstimator(Sleeper(), latency_type="cuda")
    assert PytorchLatencyEstimator(Sleeper()).latency_type == "cpu"
