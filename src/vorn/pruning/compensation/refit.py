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

Cost per pruned model: one partial forward pass per refitted consumer (it
stops once that consumer has its inputs, over the batches holding its
positions) and one solve of at most ``max_inputs`` unknowns per group.
"""

import math
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np
import torch
from torch import nn

from vorn.pruning.base import layer_features as features
from vorn.pruning.base.batches import batch_input
from vorn.pruning.base.gates import ROLE_IN, ROLE_OUT
from vorn.pruning.errors import VornError
from vorn.pruning.pruning_info import Label, ModelPruningInfo
from vorn.pruning.surgery.cut import removal_plan

MAX_POSITIONS = 20_000
MAX_INPUTS = 8192
HELD_OUT = 0.125
RIDGE = 1e-3
SPREAD = 4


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
        shapes, self.order = self._survey(unpruned, candidates)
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

    def refit(self, pruned: nn.Module, prune_labels: Iterable[Label]) -> RefitReport:
        """Refit, in place, the consumers of the channels ``prune_labels`` removed from ``pruned``.

        ``pruned`` is what :func:`~vorn.pruning.prune.prune_model` made of
        the unpruned model with these labels (module paths as in the
        unpruned model), possibly re-estimated since.
        """
        start = time.monotonic()
        removed = _removed_slices(self.info, prune_labels)
        modes = [(module, module.training) for module in pruned.modules()]
        cut = {name for (name, role), indices in removed.items() if role == ROLE_IN and len(indices)}
        layers = []
        left_alone = {name: reason for name, reason in self.left_alone.items() if name in cut}
        try:
            pruned.eval()
            for name in self.order:
                if name not in self.consumers or name not in cut:
                    continue
                width = self.consumers[name].held_targets.shape[1]
                kept_out = torch.from_numpy(np.setdiff1d(np.arange(width), removed.get((name, ROLE_OUT), [])))
                layer = self._refit_layer(pruned, pruned.get_submodule(name), self.consumers[name], kept_out)
                if isinstance(layer, str):
                    left_alone[name] = layer
                else:
                    layers.append(layer)
        finally:
            for module, training in modes:
                module.training = training
        return RefitReport(tuple(layers), left_alone, time.monotonic() - start)

    # --- the unpruned model ---------------------------------------------------

    def _survey(self, model, candidates):
        """Per consumer and batch, (samples, positions per sample, calls); the consumers in call order."""
        shapes: Dict[str, List[Tuple[int, int, int]]] = {name: [] for name in candidates}
        order: List[str] = []
        calls: Dict[str, int] = {}

        def hook(name):
            def record(module, args, output):
                if name not in order:
                    order.append(name)
                calls[name] = calls.get(name, 0) + 1
                samples = output.shape[0] if output.dim() > 1 else 1
                shapes[name].append((samples, features.positions_per_sample(module, output), 1))
            return record

        with _hooks({module: hook(name) for name, module in candidates.items()}, forward=True), _evaluating(model):
            for inputs in self.inputs:
                calls.clear()
                model(inputs)
                for name, count in calls.items():
                    if count > 1:
                        shapes[name][-count:] = [(0, 0, count)]
                for name in candidates:
                    if name not in calls:
                        shapes[name].append((0, 0, 0))
        return shapes, order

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

    def _refit_layer(self, model, module, consumer, kept_out):
        groups = features.groups_of(module)
        current = features.weight_matrix(module).double()
        if current.shape[1] > self.max_inputs:
            return f"has {current.shape[1]} inputs per group, more than {self.max_inputs}"
        rows = self._rows(model, module, consumer)
        if rows is None:
            return "the pruned model does not call it on every calibration batch"
        fit_rows, held_rows = rows
        targets = [t[:, kept_out].double() for t in consumer.fit_targets]
        held_targets = consumer.held_targets[:, kept_out].double()
        has_bias = module.bias is not None
        bias = module.bias.detach().double() if has_bias else torch.zeros(current.shape[0] * current.shape[2], dtype=torch.float64)
        solved, solved_bias = current.clone(), bias.clone()
        for g in range(groups):
            columns, outputs = _block(current.shape[1], g), _block(current.shape[2], g)
            rows = [r[:, columns] for r in fit_rows]
            wanted = [t[:, outputs] for t in targets]
            answer = _ridge_fit(rows, wanted, self.ridge, has_bias)
            if answer is not None:
                solved[g], solved_bias[outputs] = answer
        before = _relative_error(held_rows, held_targets, current, bias)
        after = _relative_error(held_rows, held_targets, solved, solved_bias)
        kept = bool(after < before)
        if kept:
            features.set_weight_matrix(module, solved, solved_bias if has_bias else None)
        return LayerRefit(consumer.name, before, after, kept)

    def _rows(self, model, module, consumer):
        """The pruned consumer's input rows at its fit and held-out positions."""
        fit_rows: Dict[int, torch.Tensor] = {}
        held_rows: Dict[int, torch.Tensor] = {}
        batch = [0]

        def record(mod, args):
            inputs = args[0]
            fit_rows[batch[0]] = features.input_rows(mod, inputs, *consumer.fit[batch[0]]).double()
            held_rows[batch[0]] = features.input_rows(mod, inputs, *consumer.held[batch[0]]).double()
            raise _StopForward

        handle = module.register_forward_pre_hook(record)
        try:
            with torch.no_grad():
                for batch[0] in consumer.batches:
                    try:
                        model(self.inputs[batch[0]])
                    except _StopForward:
                        pass
        finally:
            handle.remove()
        if len(fit_rows) < len(consumer.batches):
            return None  # the pruned model did not call it on every batch
        width = next(iter(fit_rows.values())).shape[1]
        # batches without positions give no rows; keep the rows aligned with the targets
        empty = torch.empty(0, width, dtype=torch.float64)
        fit = [fit_rows.get(b, empty) for b in range(len(consumer.fit))]
        return fit, torch.cat([held_rows[b] for b in sorted(held_rows)])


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
    """Ridge least squares of targets on rows (lists of per-batch blocks); None if the rows are all zero."""
    rows, targets = torch.cat(rows), torch.cat(targets)
    if len(rows) == 0:
        return None
    if intercept:
        mean_x, mean_y = rows.mean(0), targets.mean(0)
        rows, targets = rows - mean_x, targets - mean_y
    # one product over all rows: several times faster than a sum of per-batch ones
    gram, cross = rows.t() @ rows, rows.t() @ targets
    dim = gram.shape[0]
    trace = float(torch.trace(gram))
    if not math.isfinite(trace) or trace <= 0:
        return None
    weight = torch.linalg.solve(gram + torch.eye(dim, dtype=torch.float64) * (ridge * trace / dim), cross)
    if not intercept:
        return weight, torch.zeros(weight.shape[1], dtype=torch.float64)
    return weight, mean_y - mean_x @ weight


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
