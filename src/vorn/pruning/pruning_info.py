"""What the toolkit knows of a model prepared for pruning."""

import copy
import re
import warnings
from typing import Any, Dict, Iterable, List, Mapping, Optional, Set, Tuple, Type, TypeVar, Union

import numpy as np
import numpy.typing as npt
import torch
from torch import nn

from vorn.pruning.engine import bounds
from vorn.pruning.analysis.discovery import discover_gates, find_unprunable, record_left_out, whole_group_gates
from vorn.pruning.analysis.channel_parts import label_positions, labels_touching, paired_by_rank
from vorn.pruning.analysis.criteria import (
    CRITERIA, DATA_CRITERIA, activation_scores, magnitude_scores, normalise, reconstruction_scores, taylor_scores,
)
from vorn.pruning.base.batches import batch_input
# re-exported for users' type hints; "X as X" marks them exported for type checkers
from vorn.pruning.base.gates import Gate as Gate, GateMember as GateMember  # noqa: F401
from vorn.pruning.errors import VornWarning

# The analysis leaves out gates narrower than this by default: with the
# search's constants as the module binds them, the least it can prune
# (bounds.least_searchable_channels(); a test holds the two together).
MIN_GATE_CHANNELS = 18
_SUMMARY_NAMES = 3


def search_max_removal(labels: int) -> int:
    """The most labels the channel search removes from a gate of ``labels``,
    with the module's search constants as they are bound now."""
    return bounds.most_removed(labels)

#: A channel label: a Python int, or an element of a gate's label array.
Label = Union[int, np.integer[Any]]
#: One calibration batch: an input tensor, a tuple or list whose first
#: item is the input (a DataLoader's ``(inputs, targets)``), or a dict
#: holding it (see :mod:`vorn.pruning.base.batches`).
CalibrationBatch = Union[torch.Tensor, Tuple[Any, ...], List[Any], Dict[str, Any]]

_Info = TypeVar("_Info", bound="ModelPruningInfo")


class GateExcludedWarning(VornWarning):
    """A channel group that looks prunable was left out of the gates."""


class ModelPruningInfo:
    """The gates of a model, with a label and an importance for every channel.

    Build it with :meth:`from_model`. A *gate* is a group of output channels
    that must be pruned together: a conv's outputs with their batch norm, the
    inputs of the layers that read them, and everything tied to them through
    residual additions, concatenations and depthwise convolutions.

    - ``gates``: the :class:`Gate` records in the model's module order, each
      named by the path (as in ``model.named_modules()``) of the first conv or
      linear layer producing its channels.
    - Labels: unit ``c`` of the ``i``-th gate is labelled ``offset_i + c``,
      where ``offset_i`` counts the units of the gates before it; labels are
      the ints ``0 .. num_channels - 1``, ascending in gate order. A unit is
      the root layer's output channel ``c`` in most gates; in gates whose
      parts must lose equally many channels (grouped convolutions, chunks)
      it is one channel of each part; in gates through a channel shuffle,
      one set of tied channels of each part (see :class:`Gate`).
    - Criteria: per-channel importance, larger is more important, normalised
      so that the criteria of the whole model sum to 1.0; a channel's value
      is its share of the importance of all prunable channels. ``criterion``
      is ``"magnitude"``, ``"activation"``, ``"taylor"`` or
      ``"reconstruction"`` (see :meth:`from_model`).
    - ``excluded``: layer name -> why its channels are not a gate.
    """

    def __init__(
        self, gates: Iterable[Gate], excluded: Optional[Mapping[str, str]] = None, criterion: str = "magnitude"
    ) -> None:
        self.gates: Tuple[Gate, ...] = tuple(gates)
        self.excluded: Dict[str, str] = dict(excluded or {})
        self.criterion: str = criterion
        # keyed by int; NumPy integer labels hash and compare equal to them
        self._locations: Dict[Label, Tuple[int, int]] = {
            int(label): (gate_index, channel)
            for gate_index, gate in enumerate(self.gates)
            for channel, label in enumerate(gate.labels)
        }
        # per gate, the layers that some labels of the gate could empty
        self._partial_layers = [_partial_layers(gate) for gate in self.gates]

    @classmethod
    def from_model(
        cls: Type[_Info],
        model: nn.Module,
        example_inputs: torch.Tensor,
        ignored_modules: Union[str, nn.Module, Iterable[Union[str, nn.Module]]] = (),
        calibration_batches: Optional[Iterable[CalibrationBatch]] = None,
        *,
        min_channels: int = MIN_GATE_CHANNELS,
        criterion: Optional[str] = None,
    ) -> _Info:
        """Analyse ``model`` for pruning; the model itself is left untouched.

        ``example_inputs`` is an input tensor the model runs on (a single
        batch of the size it will be measured at). ``ignored_modules`` lists
        modules or their names (containers count with all their layers)
        whose output channels must be kept; their inputs still shrink with
        the layers feeding them.

        Without ``calibration_batches`` the criterion is ``"magnitude"``: the
        L2 norm of every weight a channel owns in its gate (the filters
        producing it, its normalisation scale and the kernel slices reading
        it). With them (an iterable of input tensors, or of tuples whose
        first item is the input, such as a DataLoader) it is
        ``"activation"``: the channel's mean absolute value as its consumers
        see it on those batches, times the norm of the consumer weights that
        read it, summed over consumers. ``criterion`` chooses another (see
        :mod:`vorn.pruning.analysis.criteria`): ``"magnitude"`` (with or
        without data), ``"activation"``, ``"taylor"`` (the first-order
        change of the loss, the labelled cross-entropy when the batches
        carry labels, else the distillation loss against the model itself)
        or ``"reconstruction"`` (what the channel's removal costs its
        consumers' outputs once their other inputs are refitted); the
        last three need ``calibration_batches``. A gate no weighted layer
        reads takes its magnitude, on the data criterion's scale.

        The model's outputs and ignored modules are never gates. Gates with
        fewer than ``min_channels`` channels (or prunable units, where a
        grouped convolution or a ``chunk`` makes parts of a gate lose
        channels together), gates whose structure cannot be pruned (splits
        whose sizes ``forward()`` fixes, shapes fixed in ``forward()``, groups
        Torch-Pruning cannot work out) and gates in which the search could
        remove every channel of one layer are left out, with a
        :class:`GateExcludedWarning` that sums them up. ``excluded`` lists
        every layer left out with its reason, layers tied to them included.
        """
        if not isinstance(example_inputs, torch.Tensor):
            raise TypeError(f"example_inputs must be a tensor, not {type(example_inputs).__name__}")
        criterion = _check_criterion(criterion, calibration_batches is not None)
        ignored_names = _ignored_names(model, ignored_modules)
        work = copy.deepcopy(model).eval()  # tracing and calibration run on this copy
        discovery = discover_gates(work, example_inputs, ignored_names)
        left_out = dict(discovery.unsupported)

        def leave_out(reasons):
            for layout in layouts:
                if (reason := reasons.get(layout.name)) is not None:
                    record_left_out(left_out, layout.name, reason, layout.tied_layers(work))
            return [layout for layout in layouts if reasons.get(layout.name) is None]

        layouts = whole_group_gates(work, discovery.layouts, min_channels)
        layouts = leave_out({layout.name: _size_problem(layout, min_channels) for layout in layouts})
        layouts = leave_out({layout.name: _emptiable(layout) for layout in layouts})
        layouts = leave_out(find_unprunable(work, example_inputs, layouts, discovery.output_shapes, discovery.view_groups))
        scores = _raw_scores(work, layouts, calibration_batches, criterion)
        order = {name: i for i, (name, _) in enumerate(model.named_modules())}
        excluded = dict(sorted({**discovery.excluded, **left_out}.items(), key=lambda item: order.get(item[0], len(order))))
        if left_out:
            warnings.warn(_summary(left_out), GateExcludedWarning, stacklevel=2)
        return cls(_labelled_gates(layouts, scores), excluded, criterion)

    @property
    def gate_names(self) -> Tuple[str, ...]:
        return tuple(gate.name for gate in self.gates)

    @property
    def num_channels(self) -> int:
        return len(self._locations)

    def gate(self, name: str) -> Gate:
        """The gate called ``name``."""
        for gate in self.gates:
            if gate.name == name:
                return gate
        raise KeyError(f"no gate named {name!r}; gates: {list(self.gate_names)}")

    def locate(self, label: Label) -> Tuple[str, int]:
        """``(gate name, channel index)`` of the channel labelled ``label``."""
        if label not in self._locations:
            raise ValueError(f"unknown channel label {label!r}")
        gate_index, channel = self._locations[label]
        return self.gates[gate_index].name, channel

    def resolve_labels(self, labels: Iterable[Label]) -> List[Tuple[Gate, npt.NDArray[np.int64]]]:
        """The ``(gate, channel indices)`` pairs to remove for ``labels``.

        Raises ValueError, naming them, for unknown labels or labels that
        would remove every channel of a gate.
        """
        labels = list(labels)
        unknown = [label for label in labels if label not in self._locations]
        if unknown:
            raise ValueError(f"unknown channel labels: {_abbreviated(unknown)}")
        per_gate: Dict[int, Set[int]] = {}
        for label in labels:
            gate_index, channel = self._locations[label]
            per_gate.setdefault(gate_index, set()).add(channel)
        emptied = [self.gates[i] for i, channels in per_gate.items() if len(channels) == self.gates[i].size]
        if emptied:
            details = ", ".join(f"{gate.name!r} ({gate.labels[0]}..{gate.labels[-1]})" for gate in emptied)
            raise ValueError(f"the labels would remove every channel of the gates {details}")
        removals = [(i, np.fromiter(sorted(channels), dtype=np.int64)) for i, channels in sorted(per_gate.items())]
        for gate_index, positions in removals:
            self._check_layers_keep_channels(gate_index, positions)
        return [(self.gates[i], positions) for i, positions in removals]

    def check_search_bounds(self) -> None:
        """:class:`~vorn.pruning.engine.bounds.SearchBoundsError` if the search,
        with its constants as bound now, has no removal to draw for a gate or
        could remove all of a gate's channels. (Gates whose search could empty
        one of their layers are left out by :meth:`from_model`, which reads
        the same bounds.)"""
        bounds.check_gates((gate.name, gate.size) for gate in self.gates)

    def _check_layers_keep_channels(self, gate_index, positions):
        removed = np.zeros(self.gates[gate_index].size, dtype=bool)
        removed[positions] = True
        for target, touching in self._partial_layers[gate_index]:
            if removed[touching].all():
                gate = self.gates[gate_index]
                raise ValueError(
                    f"the labels would remove every channel of {target!r} in the gate {gate.name!r} "
                    f"(labels {_abbreviated(gate.labels[touching].tolist())})"
                )

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}({len(self.gates)} gates, {self.num_channels} channels, "
            f"criterion={self.criterion!r}, {len(self.excluded)} excluded)"
        )


def _ignored_names(model, ignored_modules):
    if isinstance(ignored_modules, (str, nn.Module)):
        ignored_modules = (ignored_modules,)
    module_names = {module: name for name, module in model.named_modules()}
    names = []
    for item in ignored_modules:
        if isinstance(item, str):
            if item not in module_names.values():
                raise ValueError(f"ignored module {item!r} is not a module of the model")
            names.append(item)
        elif isinstance(item, nn.Module):
            if item not in module_names:
                raise ValueError(f"ignored module {type(item).__name__} is not a module of the model")
            names.append(module_names[item])
        else:
            raise TypeError(f"ignored_modules holds modules or module names, not {type(item).__name__}")
    return names


def _check_criterion(criterion, with_data):
    """The criterion to use: the default for the data given, or the one asked for."""
    if criterion is None:
        return "activation" if with_data else "magnitude"
    if criterion not in CRITERIA:
        raise ValueError(f"unknown criterion {criterion!r}; the criteria are {', '.join(CRITERIA)}")
    if criterion in DATA_CRITERIA and not with_data:
        raise ValueError(f"the criterion {criterion!r} needs calibration_batches")
    return criterion


def _raw_scores(model, layouts, calibration_batches, criterion):
    magnitudes = magnitude_scores(model, layouts)
    if criterion == "magnitude":
        return magnitudes
    if criterion == "taylor":
        activations = taylor_scores(model, layouts, calibration_batches)
    elif criterion == "reconstruction":
        activations = reconstruction_scores(model, layouts, (batch_input(batch) for batch in calibration_batches))
    else:
        activations = activation_scores(model, layouts, (batch_input(batch) for batch in calibration_batches))
    measured = [i for i, score in enumerate(activations) if score is not None]
    if len(measured) < len(layouts):
        # A gate no weighted layer reads gets its magnitude, rescaled so both
        # kinds of score share one scale.
        scale = 1.0
        if measured:
            scale = sum(activations[i].sum() for i in measured) / max(sum(magnitudes[i].sum() for i in measured), 1e-300)
        activations = [magnitudes[i] * scale if score is None else score for i, score in enumerate(activations)]
    return activations


def _labelled_gates(layouts, scores):
    """Gates with labels and criteria from per-root-channel scores.

    A label of a gate in parts stands for equally important channels of
    each part, and its criterion is their sum.
    """
    parts = [paired_by_rank(layout.classes, score, layout.aligned) for layout, score in zip(layouts, scores)]
    criteria = normalise([score[rows].sum(0) for score, rows in zip(scores, parts)])
    gates, next_label = [], 0
    for layout, gate_parts, gate_criteria in zip(layouts, parts, criteria):
        labels = np.arange(next_label, next_label + layout.size, dtype=np.int64)
        next_label += layout.size
        gate_criteria = np.asarray(gate_criteria, dtype=np.float64)
        labels.flags.writeable = gate_criteria.flags.writeable = gate_parts.flags.writeable = False
        gates.append(Gate(layout.name, labels, gate_criteria, layout.members, gate_parts, layout.width))
    return gates


def _size_problem(layout, min_channels):
    if layout.size >= min_channels:
        return None
    if len(layout.classes) == 1:
        return f"it has {layout.size} channels, fewer than {min_channels}"
    unit = "set of tied channels" if layout.tied else "channel"
    return (
        f"it has {layout.size} prunable units (one {unit} in each of {len(layout.classes)} parts), "
        f"fewer than {min_channels}"
    )


def _emptiable(layout):
    """Why the search could empty a layer of the gate, or None.

    Every label stands for one channel per class, so a layer with ``n``
    channels in one class keeps a channel while fewer than ``n`` labels go.
    """
    most = search_max_removal(layout.size)
    if most >= layout.size:
        return None  # the whole gate could go: the search refuses such bounds (bounds.check_gates)
    class_of = np.full(layout.width, -1, dtype=np.int64)
    for index, members in enumerate(layout.classes):
        class_of[members] = index
    for member in layout.members:
        classes = class_of[np.unique(member.channels)]
        classes = classes[classes >= 0]
        if len(classes) and np.bincount(classes).max() <= most:
            return (
                f"the search could remove every channel of {member.target!r}, which holds "
                f"{np.bincount(classes).max()} of its {layout.size} channels"
            )
    return None


def _partial_layers(gate):
    label_of = label_positions(gate.parts, gate.width)
    touching = ((member.target, labels_touching(member, label_of)) for member in gate.members)
    return [(target, positions) for target, positions in touching if 0 < len(positions) < gate.size]


def _summary(left_out):
    """A short account of the layers left out, grouped by kind of reason."""
    by_kind: Dict[str, List[str]] = {}
    for name, reason in left_out.items():
        by_kind.setdefault(_reason_kind(reason), []).append(name)
    kinds = sorted(by_kind.items(), key=lambda item: -len(item[1]))
    details = "; ".join(
        f"{len(names)} as {kind} ({', '.join(repr(n) for n in names[:_SUMMARY_NAMES])}{', ...' if len(names) > _SUMMARY_NAMES else ''})"
        for kind, names in kinds
    )
    return f"{len(left_out)} layers left out of the pruning gates, see ModelPruningInfo.excluded: {details}"


def _reason_kind(reason):
    """The reason without its names, numbers and details."""
    kind = re.sub(r"\s+\(.*\)$", "", reason)
    kind = re.sub(r"'[^']*'", "...", kind)
    return re.sub(r"\d+", "N", kind)


def _abbreviated(values, limit=10):
    shown = ", ".join(repr(v) for v in values[:limit])
    return f"[{shown}{', ...' if len(values) > limit else ''}] ({len(values)} in all)"
