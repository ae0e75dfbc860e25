"""The measured CPU latency of a model, unpruned and pruned, and the speed-up between them.

FLOPs and time often disagree on a CPU (memory traffic, layers whose cost
does not shrink with their channels), so a run times its models too: one
forward pass on a zero input of batch 1 and of the run's batch size, after
warm-up passes, repeated until :data:`TIME_PER_BATCH` seconds are spent
(at least :data:`LEAST_RUNS` and at most :data:`MOST_RUNS` times), the
median taken. The passes run on :data:`THREADS` PyTorch thread(s), which the
results state, under ``torch.inference_mode``.
"""

import statistics
import time
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import torch
from torch import nn

from vorn.pruning.base.threads import torch_threads

#: PyTorch threads the passes run on: one gives the steadiest figures on a busy machine.
THREADS = 1
WARM_UP_RUNS = 2
LEAST_RUNS = 3
MOST_RUNS = 50
#: Seconds spent timing one batch size of one model, beyond the warm-up and the least runs.
TIME_PER_BATCH = 0.15


@dataclass(frozen=True)
class Latency:
    """Median milliseconds per forward pass by batch size, on ``threads`` CPU threads."""

    milliseconds: Dict[int, float]
    threads: int = THREADS

    def speed_up(self, pruned: "Latency") -> Dict[int, float]:
        """How many times faster ``pruned`` runs than this model, by batch size."""
        return {batch: self.milliseconds[batch] / pruned.milliseconds[batch] for batch in pruned.milliseconds
                if batch in self.milliseconds and pruned.milliseconds[batch] > 0}


@dataclass(frozen=True)
class LatencyComparison:
    """The unpruned and the pruned model's latency, side by side."""

    unpruned: Latency
    pruned: Latency

    @property
    def batch_sizes(self) -> Tuple[int, ...]:
        return tuple(sorted(self.pruned.milliseconds))

    @property
    def speed_up(self) -> Dict[int, float]:
        return self.unpruned.speed_up(self.pruned)


def measure_latency(model: nn.Module, input_shape: Sequence[int], batch_sizes: Sequence[int] = (1,), *,
                    threads: int = THREADS, time_per_batch: float = TIME_PER_BATCH) -> Latency:
    """The CPU latency of ``model`` on zero inputs of ``(batch, *input_shape)``
    for each of ``batch_sizes`` (see the module's docstring). The model is
    run in eval mode and left in the mode it was in, on the CPU."""
    was_training = model.training
    model.eval()
    try:
        with torch_threads(threads), torch.inference_mode():
            measured = {int(batch): _median_milliseconds(model, torch.zeros(int(batch), *input_shape), time_per_batch)
                        for batch in dict.fromkeys(batch_sizes)}
    finally:
        model.train(was_training)
    return Latency(measured, threads)


def compare_latency(unpruned: nn.Module, pruned: nn.Module, input_shape: Sequence[int], batch_sizes: Sequence[int],
                    known_unpruned: Optional[Latency] = None) -> LatencyComparison:
    """Both models timed alike; ``known_unpruned``, if it covers the batch sizes, spares timing the first again."""
    if known_unpruned is None or not set(batch_sizes) <= set(known_unpruned.milliseconds):
        known_unpruned = measure_latency(unpruned, input_shape, batch_sizes)
    return LatencyComparison(known_unpruned, measure_latency(pruned, input_shape, batch_sizes))


def _median_milliseconds(model: nn.Module, inputs: torch.Tensor, time_per_batch: float) -> float:
    for _ in range(WARM_UP_RUNS):
        model(inputs)
    times: List[float] = []
    deadline = time.perf_counter() + time_per_batch
    while len(times) < LEAST_RUNS or (len(times) < MOST_RUNS and time.perf_counter() < deadline):
        start = time.perf_counter()
        model(inputs)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000.0
