"""Latency estimation through forward hooks."""

import time
from typing import Any, List, NamedTuple, Optional, Tuple, Union

import torch
from torch import nn
from torch.utils.hooks import RemovableHandle

LATENCY_TYPES = ("cuda", "cpu")

# A clock reading: a CUDA event, or perf_counter_ns() nanoseconds.
_Mark = Union[torch.cuda.Event, int]


class LatencyRecord(NamedTuple):
    batch_size: int
    milliseconds: float


class PytorchLatencyEstimator:
    """Times the forward passes of a model that are marked as timed items.

    The constructor attaches a forward pre-hook and a forward hook to
    ``model``; their handles are kept in ``_registered_hooks``, and calling
    ``remove()`` on each detaches the estimator. That list is the one way to
    detach: ``genetic_selection``'s latency measurement reads it by name.
    A forward pass is timed only if :meth:`record_item` was called just
    before it; other passes, such as warm-up runs, are not recorded.

    ``latency_type`` chooses the clock: ``"cuda"`` records CUDA events around
    the pass on the current stream and synchronises before reading them,
    ``"cpu"`` reads ``time.perf_counter_ns`` (monotonic, high resolution).
    ``None`` picks ``"cuda"`` when a CUDA device is available and ``"cpu"``
    otherwise. Any other value is a ValueError, and ``"cuda"`` without a CUDA
    device a RuntimeError, both raised before the model is touched.
    """

    def __init__(self, model: nn.Module, latency_type: Optional[str] = None) -> None:
        if latency_type is None:
            latency_type = "cuda" if torch.cuda.is_available() else "cpu"
        if latency_type not in LATENCY_TYPES:
            raise ValueError(f"unknown latency_type {latency_type!r}; expected one of {LATENCY_TYPES}")
        if latency_type == "cuda" and not torch.cuda.is_available():
            raise RuntimeError("latency_type 'cuda' needs a CUDA device, and none is available")
        self.latency_type: str = latency_type
        self._next_batch_size: Optional[int] = None
        self._running: Optional[Tuple[int, _Mark]] = None  # (batch size, start mark) of the pass being timed
        # (batch size, start mark, end mark) per timed pass; the marks are all
        # events or all ints, as latency_type says
        self._marks: List[Tuple[int, Any, Any]] = []
        self._registered_hooks: List[RemovableHandle] = [
            model.register_forward_pre_hook(self._start_pass),
            model.register_forward_hook(self._end_pass),
        ]

    def record_item(self, bs: int) -> None:
        """Time the next forward pass as one item of batch size ``bs``."""
        self._next_batch_size = bs

    def get_latencies(self) -> Tuple[float, List[LatencyRecord]]:
        """``(mean_ms, records)`` over the timed passes so far.

        ``mean_ms`` is the mean latency of a timed pass in milliseconds;
        ``records`` lists a :class:`LatencyRecord` ``(batch_size,
        milliseconds)`` per timed pass, in order. Raises RuntimeError if no
        pass was timed, rather than return a latency that means nothing.
        """
        if not self._marks:
            raise RuntimeError("no forward pass was timed: call record_item(bs) just before each timed pass")
        if self.latency_type == "cuda":
            torch.cuda.synchronize()
            records = [LatencyRecord(bs, start.elapsed_time(end)) for bs, start, end in self._marks]
        else:
            records = [LatencyRecord(bs, (end - start) / 1e6) for bs, start, end in self._marks]
        return sum(r.milliseconds for r in records) / len(records), records

    def _start_pass(self, module: nn.Module, args: Tuple[Any, ...]) -> None:
        batch_size, self._next_batch_size = self._next_batch_size, None
        # a pass that raised never reached _end_pass; forget it
        self._running = None if batch_size is None else (batch_size, self._mark())

    def _end_pass(self, module: nn.Module, args: Tuple[Any, ...], output: Any) -> None:
        if self._running is not None:
            batch_size, start = self._running
            self._marks.append((batch_size, start, self._mark()))
            self._running = None

    def _mark(self) -> _Mark:
        if self.latency_type == "cuda":
            event = torch.cuda.Event(enable_timing=True)
            event.record()
            return event
        return time.perf_counter_ns()
