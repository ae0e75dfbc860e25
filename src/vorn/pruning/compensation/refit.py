"""Refitting the layers that read cut channels, by ridge least squares.

After a cut, a layer that read the removed channels (a consumer) computes
its output from fewer inputs. Its weights and bias can be refitted so that,
on calibration data, its output matches the unpruned model's output of the
same layer (before the batch norm that may follow it): a linear
least-squares problem on the consumer's input rows. Consumers are refitted
one at a time in the order the model calls them, each on the inputs the
pruned model gives it with the consumers before it already refitted, so a
layer also makes up for what the layers before it still miss.

How, per consumer (see :mod:`vorn.pruning.base.layer_features` for the rows):

- Positions: at most ``max_positions`` output positions (image, y, x for a
  convolution; a row for a linear layer), drawn once, seeded, from the first
  calibration samples that hold enough of them (``SPREAD`` times as many
  positions as are drawn, so early layers with large maps run on few
  images); as many again, at most a quarter of that, from the held-out
  samples (the last ``held_out`` share of the samples).
- Targets: the unpruned layer's output at those positions, restricted to the
  output channels the cut keeps; taken once per :class:`ConsumerRefit` and
  reused for every pruned model refitted with it.
- Solve: float64 normal equations of the centred rows (with an intercept if
  the layer has a bias), ridge ``lambda = ridge * trace / dimension``, one
  problem per group of a grouped convolution.
- Guard: the refitted weights are kept only if they lower the layer's error
  on the held-out positions (squared error over the targets' variance);
  otherwise the layer keeps the weights the cut left it.

Left alone, and counted in the report: consumers that are not a linear map
of their input rows (transposed or non-2-d convolutions, depthwise layers,
which have one input per output), layers the model calls more than once per
forward, layers with more than ``max_inputs`` inputs per group, and layers
whose output size differs between batches. Every module keeps its training
or eval mode; the passes run in eval mode with no gradients.

Cost per pruned model: one forward pass of each calibration batch in all,
and one solve of at most ``max_inputs`` unknowns per group. Each batch's
forward runs in a thread of its own, started when a consumer first needs
the batch and held at the pre-hook of every consumer still to be refitted
until that one is done; only one thread runs at a time. A held forward has
passed only consumers already refitted, so a consumer gets the input a
forward from the batch with the current weights gives it, as if each were
run from the image again; a forward that passed a consumer not yet done,
or read its weights (another call order, shared weights), serves the
consumer it waits at only and starts again from the batch for the next.
The Gram matrices come from products of column blocks on and right of the
diagonal (a little over half of one product's work).

Peak memory: what every started forward holds where it waits (the live
tensors of a forward of all batches at one layer), plus one consumer's
rows in float64 (``1.25 * max_positions * inputs * 8`` bytes): for
ResNet-50 at 224 px on 512 images, 1.8 GB at most against 1.2 GB for one
forward per consumer. A forward no consumer left needs is ended, and what
the forwards' threads freed is given back to the system before each solve.
Refits running side by side hold their forwards only as far as the
machine's memory holds them (:mod:`~vorn.pruning.compensation.held_memory`);
the others wait, or, where not even one fits, run one forward per consumer.
A refit runs on a share of the cores of the machine that made its
``ConsumerRefit`` (:func:`refit_threads`, a quarter of them), on a worker or
in the caller's process alike, so its weights do not depend on how many
workers there are or where they run.

Where the held forwards might not give what forwards from the image give
(a forward that changed what the model's modules hold, say a tensor kept
on a module for a later layer, or the last consumer's input on its first
batch unlike a fresh forward's), the refit starts again from the image,
one forward per consumer and batch: the same result at the old cost. A
model that draws random numbers in eval mode gets other draws either way.
"""

import contextlib
import copy
import math
import queue
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Set, Tuple

import numpy as np
import torch
from torch import nn
from torch.overrides import TorchFunctionMode

from vorn.pruning.base import layer_features as features
from vorn.pruning.base.batches import batch_input
from vorn.pruning.base.gates import ROLE_IN, ROLE_OUT
from vorn.pruning.base.outputs import output_tensors
from vorn.pruning.base.threads import carried_modes, check_stop, on_threads
from vorn.pruning.compensation import held_memory
from vorn.pruning.errors import VornError
from vorn.pruning.processes.allocator import give_back_free_memory
from vorn.pruning.processes.cores import available_cores
from vorn.pruning.pruning_info import Label, ModelPruningInfo
from vorn.pruning.surgery.cut import removal_plan

MAX_POSITIONS = 20_000
#: Samples of the first batch whose forward tells what a cut model's held forwards keep.
SURVEY_SAMPLES = 2
#: Refits that share a machine's cores: each runs on that share of them wherever it runs, on a
#: worker or in the caller's process, so that its weights do not depend on the number of workers
#: or on how many refits the memory lets run at once (the kernels of a convolution split their
#: sums otherwise on another number of threads, for small batches).
REFITS_PER_MACHINE = 4
MAX_INPUTS = 8192
HELD_OUT = 0.125
RIDGE = 1e-3
SPREAD = 4
GRAM_BLOCK = 256


@dataclass(frozen=True)
class LayerRefit:
    """One consumer's refit: its held-out error as cut and as refitted, and
    whether the refit was kept (it was only if it lowered that error)."""

    name: str
    error_before: float
    error_after: float
    kept: bool


@dataclass(frozen=True)
class RefitReport:
    """What :func:`refit_consumers` did to a pruned model."""

    layers: Tuple[LayerRefit, ...]
    left_alone: Dict[str, str] = field(default_factory=dict)
    seconds: float = 0.0

    @property
    def refitted(self) -> int:
        """Layers whose refitted weights were kept."""
        return sum(layer.kept for layer in self.layers)

    @property
    def rejected(self) -> int:
        """Layers refitted but left as cut: the refit did not lower their held-out error."""
        return sum(not layer.kept for layer in self.layers)

    def __str__(self) -> str:
        return (
            f"{self.refitted} layers refitted, {self.rejected} rejected by their held-out error, "
            f"{len(self.left_alone)} left alone, in {self.seconds:.1f} s"
        )


class _StopForward(VornError, Exception):
    """Raised by a hook once the layer it waits for has its input: the rest of the forward is not needed."""


class _Diverged(VornError, Exception):
    """The paused forwards gave a consumer another input than the forward from the image: the refit starts again from the image."""


@dataclass
class _Consumer:
    """A consumer's sampled positions per batch and the unpruned model's outputs there."""

    name: str
    fit: List[Tuple[torch.Tensor, torch.Tensor]]  # per batch: (samples, places)
    held: List[Tuple[torch.Tensor, torch.Tensor]]
    fit_targets: List[torch.Tensor]  # per batch: (positions, out channels), float32
    held_targets: torch.Tensor

    @property
    def batches(self) -> List[int]:
        return [b for b, (f, h) in enumerate(zip(self.fit, self.held)) if len(f[0]) or len(h[0])]


class ConsumerRefit:
    """Refits the consumers of the cut gates of pruned copies of one model.

    ``unpruned`` is the model ``pruning_info`` describes, left untouched;
    ``batches`` the calibration batches (input tensors, or tuples, lists or
    dicts holding them, see :func:`vorn.pruning.base.batches.batch_input`),
    at least two samples in all. The unpruned model's outputs at every
    consumer are taken once, here; :meth:`refit` then refits any number of
    pruned copies cheaply. See the module's docstring for the method.
    """

    def __init__(
        self,
        unpruned: nn.Module,
        pruning_info: ModelPruningInfo,
        batches: Iterable[Any],
        *,
        max_positions: int = MAX_POSITIONS,
        max_inputs: int = MAX_INPUTS,
        held_out: float = HELD_OUT,
        ridge: float = RIDGE,
        seed: int = 0,
        input_key: Optional[str] = None,
    ) -> None:
        if max_positions < 1 or max_inputs < 1 or not 0 < held_out < 1 or ridge < 0:
            raise ValueError("max_positions and max_inputs must be positive, held_out within (0, 1), ridge >= 0")
        self.info, self.ridge, self.max_inputs = pruning_info, ridge, max_inputs
        self.inputs = [batch_input(batch, input_key) for batch in batches]
        if not self.inputs:
            raise ValueError("batches is empty: refitting needs calibration batches")
        names = sorted({m.target for gate in pruning_info.gates for m in gate.members if m.role == ROLE_IN and not m.is_parameter})
        modules = dict(unpruned.named_modules())
        self.left_alone: Dict[str, str] = {}
        candidates = {}
        for name in names:
            reason = features.unsupported_reason(modules[name])
            if reason is None and not features.is_refittable(modules[name]):
                reason = "a depthwise layer: one input per output, nothing to refit"
            if reason is None:
                candidates[name] = modules[name]
            else:
                self.left_alone[name] = reason
        shapes, self.order, alive = self._survey(unpruned, candidates)
        generator = torch.Generator().manual_seed(seed)
        self.consumers: Dict[str, _Consumer] = {}
        for name in self.order:
            sizes = shapes[name]
            reason = _shape_problem(sizes)
            if reason is not None:
                self.left_alone[name] = reason
                continue
            fit, held = _sample_positions(sizes, held_out, max_positions, generator)
            self.consumers[name] = _Consumer(name, fit, held, [], torch.empty(0))
        self._take_targets(unpruned)
        #: What a refit holding its forwards keeps at most, in bytes: at the costliest consumer, the
        #: unpruned model's live activations there on every batch at once, and the consumer's rows
        #: (a cut model's are smaller).
        self.held_bytes = max((alive[name] + _rows_bytes(consumer, modules[name])
                               for name, consumer in self.consumers.items()), default=0)
        #: The PyTorch threads every refit of this object runs on, wherever it runs (the object
        #: travels to the workers with it, on this machine or another).
        self.threads = refit_threads()
        #: The slots its held forwards wait for (see :mod:`~vorn.pruning.compensation.held_memory`);
        #: None: they run if this machine's available memory holds them.
        self.slots: Optional[held_memory.RefitSlots] = None

    def refit(self, pruned: nn.Module, prune_labels: Iterable[Label]) -> RefitReport:
        """Refit, in place, the consumers of the channels ``prune_labels`` removed from ``pruned``.

        ``pruned`` is what :func:`~vorn.pruning.prune.prune_model` made of
        the unpruned model with these labels (module paths as in the
        unpruned model), possibly re-estimated since.
        """
        return self._refit(pruned, prune_labels, paused=True)

    def _refit(self, pruned: nn.Module, prune_labels: Iterable[Label], paused: bool) -> RefitReport:
        """The refit with its rows from held forwards (from the image where those cannot be
        trusted, see :meth:`_refit_paused`) or, ``paused`` False, from the image only."""
        start = time.monotonic()
        removed = _removed_slices(self.info, prune_labels)
        modes = [(module, module.training) for module in pruned.modules()]
        cut = _cut_consumers(removed)
        left_alone = {name: reason for name, reason in self.left_alone.items() if name in cut}
        try:
            pruned.eval()
            steps = self._steps(pruned, removed, cut)
            outcome = on_threads(self.threads, lambda: self._outcome(pruned, steps, paused))
        finally:
            for module, training in modes:
                module.training = training
        layers, reasons = outcome
        left_alone.update(reasons)
        return RefitReport(tuple(layers), left_alone, time.monotonic() - start)

    def _outcome(self, pruned, steps, paused):
        if paused:
            with self._holding(pruned, steps) as holding:
                outcome = self._refit_paused(pruned, steps) if holding else None
            if outcome is not None:
                return outcome
        return self._refit_steps(steps, _FromImage(pruned, self.inputs))

    def _holding(self, pruned: nn.Module, steps: "List[_Step]") -> Any:
        """Whether the forwards may be held, for the block: the slots' share taken, or this machine's memory checked."""
        held_bytes = self._held_bytes(pruned, [step.name for step in steps if step.reason is None])
        if self.slots is not None:
            return self.slots.held(held_bytes)
        return contextlib.nullcontext(held_memory.fits_here(held_bytes))

    def held_bytes_of(self, pruned: nn.Module, prune_labels: Iterable[Label]) -> float:
        """What :meth:`refit` of ``pruned`` keeps at most, in bytes, where it holds its forwards: at
        the costliest consumer it refits, the live activations there of every batch (from a forward
        of a few samples, scaled to all of them) and the consumer's rows."""
        removed = _removed_slices(self.info, prune_labels)
        cut = _cut_consumers(removed)
        return self._held_bytes(pruned, [step.name for step in self._steps(pruned, removed, cut) if step.reason is None])

    def _held_bytes(self, pruned: nn.Module, names: Iterable[str]) -> float:
        names = [name for name in names if name in self.consumers]
        if not names:
            return 0.0
        try:
            surveyed = copy.deepcopy(pruned)  # which keeps whatever the forward leaves on the modules
        except Exception:
            return float(self.held_bytes)  # the unpruned model's, which holds more
        first = self.inputs[0]
        if isinstance(first, torch.Tensor) and first.dim() > 0 and len(first):
            # a copy: a forward that passes its input on as it is would count the whole batch
            few = first[:SURVEY_SAMPLES].clone()
            scale = sum(_samples(inputs) for inputs in self.inputs) / len(few)
        else:
            few, scale = first, len(self.inputs)
        modules = {name: surveyed.get_submodule(name) for name in names}
        live = _LiveTensors()
        alive = {name: 0 for name in modules}

        def before(name):
            def measure(module, args):
                alive[name] = max(alive[name], live.bytes())
            return measure

        with _hooks({module: before(name) for name, module in modules.items()}, forward=False), \
                _evaluating(surveyed), torch.random.fork_rng(devices=[]), live:
            surveyed(few)
        return max(alive[name] * scale + _rows_bytes(self.consumers[name], module) for name, module in modules.items())

    def _steps(self, pruned, removed, cut) -> "List[_Step]":
        """The consumers the cut reached, in call order."""
        steps = []
        for name in self.order:
            if name not in self.consumers or name not in cut:
                continue
            module = pruned.get_submodule(name)
            width = self.consumers[name].held_targets.shape[1]
            kept_out = torch.from_numpy(np.setdiff1d(np.arange(width), removed.get((name, ROLE_OUT), [])))
            inputs = features.weight_matrix(module).shape[1]
            reason = f"has {inputs} inputs per group, more than {self.max_inputs}" if inputs > self.max_inputs else None
            steps.append(_Step(name, module, kept_out, reason))
        return steps

    def _refit_steps(self, steps, source) -> Tuple[List[LayerRefit], Dict[str, str]]:
        layers, reasons = [], {}
        for step in steps:
            check_stop()
            consumer = self.consumers[step.name]
            outcome = step.reason or self._refit_layer(step.module, consumer, step.kept_out, source.rows(step.module, consumer))
            source.done(consumer)
            if isinstance(outcome, str):
                reasons[step.name] = outcome
            else:
                layers.append(outcome)
        return layers, reasons

    def _refit_paused(self, pruned, steps):
        """The refit on paused forwards; None, the weights as they were, if the model's state
        (anything its modules hold but the refitted weights) moved during them, or if the last
        consumer's input on its first batch differs from the forward's from the image."""
        refitted = {step.name: step.module for step in steps if step.reason is None}
        saved = [(tensor, tensor.detach().clone()) for module in refitted.values() for tensor in _parameters(module)]
        weights = {id(tensor) for tensor, _ in saved}
        before = _ModuleState(pruned, weights)
        try:
            with _PausedForwards(pruned, self.inputs, refitted, [self.consumers[name] for name in refitted]) as source:
                outcome = self._refit_steps(steps, source)
        except _Diverged:
            outcome = None
        if outcome is not None and _ModuleState(pruned, weights) == before:
            return outcome
        with torch.no_grad():
            for tensor, value in saved:
                tensor.copy_(value)
        return None

    # --- the unpruned model ---------------------------------------------------

    def _survey(self, model, candidates):
        """Per consumer and batch, (samples, positions per sample, calls); the consumers in call order;
        per consumer, the bytes every batch's forward keeps alive where it calls it."""
        shapes: Dict[str, List[Tuple[int, int, int]]] = {name: [] for name in candidates}
        order: List[str] = []
        calls: Dict[str, int] = {}
        live = _LiveTensors()
        held = {name: 0 for name in candidates}  # per consumer: what every batch's forward keeps at it

        def before(name):
            def measure(module, args):
                held[name] += live.bytes()
            return measure

        def hook(name):
            def record(module, args, output):
                if name not in order:
                    order.append(name)
                calls[name] = calls.get(name, 0) + 1
                samples = output.shape[0] if output.dim() > 1 else 1
                shapes[name].append((samples, features.positions_per_sample(module, output), 1))
            return record

        with _hooks({module: hook(name) for name, module in candidates.items()}, forward=True), \
                _hooks({module: before(name) for name, module in candidates.items()}, forward=False), \
                _evaluating(model):
            for inputs in self.inputs:
                calls.clear()
                with live:
                    model(inputs)
                for name, count in calls.items():
                    if count > 1:
                        shapes[name][-count:] = [(0, 0, count)]
                for name in candidates:
                    if name not in calls:
                        shapes[name].append((0, 0, 0))
        return shapes, order, held

    def _take_targets(self, model):
        modules = dict(model.named_modules())
        taken: Dict[str, Tuple[List[torch.Tensor], List[torch.Tensor]]] = {name: ([], []) for name in self.consumers}
        batch = [0]

        def hook(name):
            consumer = self.consumers[name]

            def record(module, args, output):
                fit, held = consumer.fit[batch[0]], consumer.held[batch[0]]
                taken[name][0].append(features.output_rows(module, output, *fit).detach().float())
                taken[name][1].append(features.output_rows(module, output, *held).detach().float())
            return record

        with _hooks({modules[name]: hook(name) for name in self.consumers}, forward=True), _evaluating(model):
            for batch[0], inputs in enumerate(self.inputs):
                model(inputs)
        for name, (fit, held) in taken.items():
            self.consumers[name].fit_targets = fit
            self.consumers[name].held_targets = torch.cat(held)

    # --- one pruned consumer ----------------------------------------------------

    def _refit_layer(self, module, consumer, kept_out, rows):
        if rows is None:
            return "the pruned model does not call it on every calibration batch"
        groups = features.groups_of(module)
        current = features.weight_matrix(module).double()
        fit_rows, held_rows = rows
        targets = torch.cat(consumer.fit_targets)[:, kept_out].double()
        held_targets = consumer.held_targets[:, kept_out].double()
        has_bias = module.bias is not None
        bias = module.bias.detach().double() if has_bias else torch.zeros(current.shape[0] * current.shape[2], dtype=torch.float64, device=current.device)
        solved, solved_bias = current.clone(), bias.clone()
        for g in range(groups):
            columns, outputs = _block(current.shape[1], g), _block(current.shape[2], g)
            answer = _ridge_fit(fit_rows[:, columns], targets[:, outputs], self.ridge, has_bias)
            if answer is not None:
                solved[g], solved_bias[outputs] = answer
        before = _relative_error(held_rows, held_targets, current, bias)
        after = _relative_error(held_rows, held_targets, solved, solved_bias)
        kept = bool(after < before)
        if kept:
            features.set_weight_matrix(module, solved, solved_bias if has_bias else None)
        return LayerRefit(consumer.name, before, after, kept)


@dataclass(frozen=True)
class _Step:
    """A consumer the cut reached: the output channels it keeps, or why it stays as cut whatever its rows."""

    name: str
    module: nn.Module
    kept_out: torch.Tensor
    reason: Optional[str]


def _gather(module, consumer, input_at):
    """The consumer's input rows at its fit and held-out positions, float64, the batches in turn;
    None if a batch it needs does not reach it.

    ``input_at(batch)`` is the tensor the consumer reads on that batch, or None.
    """
    fit, held = _Rows(consumer.fit), _Rows(consumer.held)
    for b in consumer.batches:
        inputs = input_at(b)
        if inputs is None:
            return None
        fit.put(b, features.input_rows(module, inputs, *consumer.fit[b]))
        held.put(b, features.input_rows(module, inputs, *consumer.held[b]))
    return fit.rows, held.rows


class _Rows:
    """Rows of every batch in one float64 matrix, written batch by batch (no copy to join them)."""

    def __init__(self, positions: List[Tuple[torch.Tensor, torch.Tensor]]) -> None:
        counts = [len(samples) for samples, _ in positions]
        self.starts = np.concatenate([[0], np.cumsum(counts)]).astype(int)
        self.rows: Optional[torch.Tensor] = None

    def put(self, b: int, rows: torch.Tensor) -> None:
        if self.rows is None:
            self.rows = torch.empty(int(self.starts[-1]), rows.shape[1], dtype=torch.float64, device=rows.device)
        self.rows[self.starts[b]:self.starts[b + 1]] = rows


class _FromImage:
    """Rows from a forward of the whole model from the batch, stopped at the consumer, per batch and consumer."""

    def __init__(self, model: nn.Module, inputs: List[Any]) -> None:
        self.model, self.inputs = model, inputs

    def rows(self, module: nn.Module, consumer: _Consumer) -> Any:
        return _gather(module, consumer, lambda b: self.input(module, b))

    def done(self, consumer: _Consumer) -> None:
        pass

    def input(self, module: nn.Module, b: int) -> Optional[torch.Tensor]:
        """The tensor ``module`` reads first on batch ``b``, or None if the forward does not call it."""
        seen: List[torch.Tensor] = []

        def record(mod, args):
            seen.append(args[0])
            raise _StopForward

        handle = module.register_forward_pre_hook(record)
        try:
            with torch.no_grad():
                self.model(self.inputs[b])
        except _StopForward:
            pass
        finally:
            handle.remove()
        return seen[0] if seen else None


_GO, _STOP = "go", "stop"


class _PausedForwards:
    """The pruned model's forward on each calibration batch, each in a thread of its own, held at
    the pre-hook of every consumer still to be refitted until that consumer is done.

    Only one thread runs at a time: the caller's, or the one batch's it
    waits for. A forward held at a consumer has passed only consumers
    already done, whose weights no longer change, so the input it holds is
    the one a forward from the batch with the current weights gives, and
    each batch is run once in all. A forward that passed a consumer not yet
    done, or read such a consumer's weights outside its call (a model that
    calls them in another order, or shares their weights), gives the rows
    for the consumer it stopped at only and is dropped; the next consumer
    that needs the batch starts it from the batch again. A forward no
    consumer left needs is ended, releasing what it holds.
    """

    def __init__(self, model: nn.Module, inputs: List[Any], refitted: Dict[str, nn.Module],
                 consumers: List[_Consumer]) -> None:
        self.model, self.inputs, self.refitted = model, inputs, refitted
        self.waiting = set(refitted)  # consumers not yet done
        self.storages = {_storage(t): name for name, module in refitted.items() for t in _parameters(module)}
        self.storages.pop(None, None)
        self.uses = [sum(b in consumer.batches for consumer in consumers) for b in range(len(inputs))]
        self.last = next(reversed(refitted), None)
        self.runs: Dict[int, _Run] = {}
        self.local = threading.local()
        self.modes = _thread_modes()
        self.handles: List[Any] = []

    def __enter__(self) -> "_PausedForwards":
        for name, module in self.refitted.items():
            self.handles.append(module.register_forward_pre_hook(self._hold(name)))
        return self

    def __exit__(self, *exc: Any) -> None:
        try:
            for run in self.runs.values():
                run.stop()
        finally:
            self.runs.clear()
            for handle in self.handles:
                handle.remove()

    def rows(self, module: nn.Module, consumer: _Consumer) -> Any:
        rows = _gather(module, consumer, lambda b: self._input(consumer.name, b))
        if rows is not None and consumer.name == self.last:
            self._check(module, consumer.batches[0])
        # what the forwards' threads freed (0.5 GB for ResNet-50 at 224 px on 512 images), given back
        # before the solve's own allocations, while every forward waits
        give_back_free_memory()
        return rows

    def _check(self, module: nn.Module, b: int) -> None:
        """Raise _Diverged unless the forward from batch ``b`` gives the consumer the input the paused one holds:
        state the model keeps where its modules do not show it would show here, the first batch's forward
        having been interleaved with every other's."""
        held = self.runs[b].args[0]
        fresh = _FromImage(self.model, self.inputs).input(module, b)
        if fresh is None or not _close(fresh, held):
            raise _Diverged

    def done(self, consumer: _Consumer) -> None:
        if consumer.name not in self.waiting:
            return
        self.waiting.discard(consumer.name)
        self.storages = {storage: name for storage, name in self.storages.items() if name != consumer.name}
        for b in consumer.batches:
            self.uses[b] -= 1
        for b in [b for b, run in self.runs.items() if run.tainted or not self.uses[b]]:
            self.runs.pop(b).stop()

    def _input(self, name: str, b: int) -> Optional[torch.Tensor]:
        """The input batch ``b``'s forward gives consumer ``name``; None if it ends without calling it."""
        run = self.runs.get(b)
        if run is None:
            run = self.runs[b] = _Run(self, b)
        while run.at != name:
            if run.ended:
                del self.runs[b]
                return None
            if run.at in self.waiting:
                run.tainted = True
            run.resume()
        return run.args[0]

    def _hold(self, name: str) -> Any:
        def hook(module: nn.Module, args: Tuple[Any, ...]) -> None:
            run = getattr(self.local, "run", None)
            if run is not None:  # a call from another thread is none of the refit's
                run.hold(name, args)
        return hook


class _Run:
    """One batch's forward in a thread of its own, stepped from the caller's thread from one held consumer to the next."""

    def __init__(self, forwards: _PausedForwards, b: int) -> None:
        self.forwards = forwards
        self.events: "queue.SimpleQueue[Tuple[str, Any, Any]]" = queue.SimpleQueue()
        self.commands: "queue.SimpleQueue[str]" = queue.SimpleQueue()
        self.at: Optional[str] = None
        self.args: Any = None
        self.tainted = self.ended = self.stopping = False
        self.thread = threading.Thread(target=self._forward, args=(forwards.inputs[b],), daemon=True)
        self.thread.start()
        self._wait()

    def resume(self) -> None:
        self.at = self.args = None
        self.commands.put(_GO)
        self._wait()

    def stop(self) -> None:
        """End the forward at the consumer it waits at, or at the next one if it runs (the caller's interrupted)."""
        self.stopping = True
        self.at = self.args = None
        self.commands.put(_STOP)
        self.thread.join()

    def hold(self, name: str, args: Tuple[Any, ...]) -> None:
        """In the run's thread: wait at consumer ``name`` until told to go on or to stop."""
        if self.stopping:  # a model that caught the stop and went on
            raise _StopForward
        self.events.put(("held", name, args))
        if self.commands.get() == _STOP:
            raise _StopForward

    def _forward(self, inputs: Any) -> None:
        self.forwards.local.run = self
        try:
            with contextlib.ExitStack() as stack:
                self.forwards.modes(stack)
                stack.enter_context(_Watch(self))
                self.forwards.model(inputs)
        except _StopForward:
            return
        except BaseException as error:  # handed to the caller's thread, which raises it
            self.events.put(("failed", error, None))
            return
        self.events.put(("ended", None, None))

    def _wait(self) -> None:
        kind, value, args = self.events.get()
        if kind == "held":
            self.at, self.args = value, args
            return
        self.ended = True
        self.thread.join()
        if kind == "failed":
            raise value


class _Watch(TorchFunctionMode):
    """Marks its run as tainted when an operation reads the storage of a consumer's weights
    before that consumer is done (weights shared, or read outside the consumer's call)."""

    def __init__(self, run: _Run) -> None:
        super().__init__()
        self.run = run

    def __torch_function__(self, func: Any, types: Any, args: Any = (), kwargs: Any = None) -> Any:
        kwargs = kwargs or {}
        storages = self.run.forwards.storages
        if storages and not self.run.tainted and any(_storage(t) in storages for t in output_tensors((args, kwargs))):
            self.run.tainted = True
        return func(*args, **kwargs)


def _thread_modes() -> Any:
    """What enters, in another thread, the autograd and autocast modes a forward from this one
    runs in (they are per thread), with gradients off."""
    carried = carried_modes()

    def enter(stack: contextlib.ExitStack) -> None:
        carried(stack)
        stack.enter_context(torch.no_grad())
    return enter


class _LiveTensors(TorchFunctionMode):
    """The tensors the operations of a forward made, of which :meth:`bytes` counts those still alive:
    what the forward would keep if it were held where it is."""

    def __init__(self) -> None:
        super().__init__()
        self.made: List[Any] = []

    def __enter__(self) -> "_LiveTensors":
        self.made = []
        return super().__enter__()

    def __torch_function__(self, func: Any, types: Any, args: Any = (), kwargs: Any = None) -> Any:
        result = func(*args, **(kwargs or {}))
        self.made.extend(weakref.ref(tensor) for tensor in output_tensors(result))
        return result

    def bytes(self) -> int:
        self.made = [ref for ref in self.made if ref() is not None]
        storages = {}
        for ref in self.made:
            tensor = ref()
            if tensor is not None and _storage(tensor) is not None:
                storages[_storage(tensor)] = tensor.untyped_storage().nbytes()
        return sum(storages.values())


def refit_threads() -> int:
    """The PyTorch threads one refit runs on: its share of this machine's cores."""
    return max(1, available_cores() // REFITS_PER_MACHINE)


def _cut_consumers(removed: Dict[Tuple[str, str], Any]) -> Set[str]:
    """The layers that lose input channels."""
    return {name for (name, role), indices in removed.items() if role == ROLE_IN and len(indices)}


def _samples(inputs: Any) -> int:
    return len(inputs) if isinstance(inputs, torch.Tensor) and inputs.dim() > 0 else 1


def _rows_bytes(consumer: _Consumer, module: nn.Module) -> int:
    """The float64 rows of one consumer's fit and held-out positions."""
    positions = sum(len(samples) for samples, _ in consumer.fit) + sum(len(samples) for samples, _ in consumer.held)
    matrix = features.weight_matrix(module)
    return positions * matrix.shape[0] * matrix.shape[1] * 8


def _close(fresh: torch.Tensor, held: torch.Tensor) -> bool:
    """Equal, or within what another order of the same float32 sums gives."""
    if fresh.shape != held.shape or fresh.dtype != held.dtype:
        return False
    scale = float(held.abs().max()) if held.numel() else 0.0
    return torch.equal(fresh, held) or torch.allclose(fresh, held, rtol=1e-5, atol=1e-5 * scale)


def _storage(tensor: torch.Tensor) -> Optional[int]:
    try:
        pointer = tensor.untyped_storage().data_ptr()
    except (RuntimeError, NotImplementedError, TypeError):  # no storage of its own: sparse, nested, meta
        return None
    return pointer or None


def _parameters(module: nn.Module) -> List[torch.Tensor]:
    return [tensor for tensor in (module.weight, module.bias) if isinstance(tensor, torch.Tensor)]


class _ModuleState:
    """What every module holds, one level into its containers, as identities and tensor versions:
    a forward that changes it keeps state that held forwards could mix up. Tensors in
    ``ignored`` count by identity only (the refitted weights change in place). The objects
    seen are kept alive, so that one replaced meanwhile cannot come back under its identity."""

    def __init__(self, model: nn.Module, ignored: Set[int]) -> None:
        self.seen: List[Any] = []
        self.marks: List[Any] = []
        for module in model.modules():
            for key, value in vars(module).items():
                labels, objects = _contents(value)
                self.seen.append(objects)
                versions = [None if id(o) in ignored or not isinstance(o, torch.Tensor) else o._version for o in objects]
                self.marks.append((key, labels, [id(o) for o in objects], versions))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _ModuleState) and self.marks == other.marks


def _contents(value: Any) -> Tuple[Any, List[Any]]:
    if isinstance(value, dict):
        return list(value.keys()), list(value.values())
    if isinstance(value, (list, tuple, set)):
        return len(value), list(value)
    return None, [value]


def refit_consumers(
    pruned: nn.Module,
    unpruned: nn.Module,
    batches: Iterable[Any],
    pruning_info: ModelPruningInfo,
    prune_labels: Iterable[Label],
    **options: Any,
) -> RefitReport:
    """Refit, in place, every layer of ``pruned`` that reads channels ``prune_labels`` removed.

    ``pruned`` is ``prune_model(unpruned, pruning_info, prune_labels)``;
    each consumer's weights and bias are refitted by ridge least squares so
    that its output on ``batches`` matches ``unpruned``'s (see
    :mod:`vorn.pruning.compensation.refit`). ``options`` are those of
    :class:`ConsumerRefit`; to refit many pruned copies of one model, make
    one :class:`ConsumerRefit` and call its :meth:`~ConsumerRefit.refit`.
    Batch norms are not re-estimated here.
    """
    labels = list(prune_labels)
    return ConsumerRefit(unpruned, pruning_info, batches, **options).refit(pruned, labels)


# --- helpers -------------------------------------------------------------------


def _removed_slices(info, labels):
    """(layer, role) -> slice indices (of the unpruned model) the labels remove."""
    removed: Dict[Tuple[str, str], np.ndarray] = {}
    for (target, is_parameter, role, *_), indices in removal_plan(info.resolve_labels(labels)).items():
        if not is_parameter:
            key = (target, role)
            removed[key] = np.union1d(removed.get(key, np.empty(0, dtype=np.int64)), indices)
    return removed


def _shape_problem(sizes):
    if any(calls > 1 for _, _, calls in sizes):
        return "called more than once in one forward pass"
    per_sample = {positions for samples, positions, _ in sizes if samples}
    if not per_sample:
        return "never called on the calibration batches"
    if len(per_sample) > 1:
        return "its output size differs between batches"
    if sum(samples for samples, _, _ in sizes) < 2:
        return "fewer than two calibration samples reach it"
    return None


def _sample_positions(sizes, held_out, max_positions, generator):
    """Per batch, the (samples, places) drawn for fitting and for the held-out check."""
    counts = np.array([samples for samples, _, _ in sizes])
    per_sample = next(positions for samples, positions, _ in sizes if samples)
    total = int(counts.sum())
    first_held = total - max(1, int(round(total * held_out)))
    held_cap = max(1, max_positions // 4)
    fit = _draw(0, first_held, per_sample, max_positions, generator)
    held = _draw(first_held, total, per_sample, held_cap, generator)
    starts = np.concatenate([[0], np.cumsum(counts)])
    return _per_batch(fit, starts, per_sample), _per_batch(held, starts, per_sample)


def _draw(first, end, per_sample, cap, generator):
    """Sorted flat positions (sample * per_sample + place) from samples first..end, at most cap."""
    samples = min(end - first, max(1, math.ceil(SPREAD * cap / per_sample)))
    pool = samples * per_sample
    chosen = torch.randperm(pool, generator=generator)[: min(cap, pool)].sort().values
    return chosen + first * per_sample


def _per_batch(flat, starts, per_sample):
    sample, place = flat // per_sample, flat % per_sample
    out = []
    for b in range(len(starts) - 1):
        inside = (sample >= int(starts[b])) & (sample < int(starts[b + 1]))
        out.append((sample[inside] - int(starts[b]), place[inside]))
    return out


def _block(width, g):
    return slice(g * width, (g + 1) * width)


def _ridge_fit(rows, targets, ridge, intercept):
    """Ridge least squares of targets on rows; None if the rows are all zero."""
    if len(rows) == 0:
        return None
    if intercept:
        mean_x, mean_y = rows.mean(0), targets.mean(0)
        rows, targets = rows - mean_x, targets - mean_y
    gram, cross = _gram(rows), rows.t() @ targets
    dim = gram.shape[0]
    trace = float(torch.trace(gram))
    if not math.isfinite(trace) or trace <= 0:
        return None
    weight = torch.linalg.solve(gram + torch.eye(dim, dtype=torch.float64, device=gram.device) * (ridge * trace / dim), cross)
    if not intercept:
        return weight, torch.zeros(weight.shape[1], dtype=torch.float64, device=weight.device)
    return weight, mean_y - mean_x @ weight


def _gram(rows, block=GRAM_BLOCK):
    """``rows.t() @ rows`` from the products of column blocks on and right of the diagonal, mirrored:
    a little over half the work of the one product for wide rows (there is no symmetric product in torch)."""
    dim = rows.shape[1]
    if dim <= 2 * block:
        return rows.t() @ rows
    gram = rows.new_empty(dim, dim)
    for start in range(0, dim, block):
        upper = rows[:, start:start + block].t() @ rows[:, start:]
        gram[start:start + block, start:] = upper
        gram[start + block:, start:start + block] = upper[:, block:].t()
    return gram


def _relative_error(rows, targets, matrix, bias):
    """Squared error of the layer's output over the targets' total variance, at the given rows."""
    groups, width = matrix.shape[0], matrix.shape[1]
    predicted = torch.cat([rows[:, _block(width, g)] @ matrix[g] for g in range(groups)], 1) + bias
    spread = float(((targets - targets.mean(0)) ** 2).sum())
    return float(((predicted - targets) ** 2).sum()) / max(spread, 1e-300)


class _hooks:
    """Forward hooks (or pre-hooks) on modules for the duration of a ``with``."""

    def __init__(self, hooks: Dict[nn.Module, Any], forward: bool) -> None:
        self.hooks, self.forward = hooks, forward
        self.handles: List[Any] = []

    def __enter__(self) -> "_hooks":
        for module, hook in self.hooks.items():
            register = module.register_forward_hook if self.forward else module.register_forward_pre_hook
            self.handles.append(register(hook))
        return self

    def __exit__(self, *exc: Any) -> None:
        for handle in self.handles:
            handle.remove()


class _evaluating:
    """The model in eval mode with no gradients, every module's mode restored afterwards."""

    def __init__(self, model: nn.Module) -> None:
        self.model = model

    def __enter__(self) -> None:
        self.modes = [(module, module.training) for module in self.model.modules()]
        self.grad = torch.no_grad()
        self.grad.__enter__()
        self.model.eval()

    def __exit__(self, *exc: Any) -> None:
        self.grad.__exit__(*exc)
        for module, training in self.modes:
            module.training = training
