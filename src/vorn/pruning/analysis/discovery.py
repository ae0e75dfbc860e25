"""Gate discovery with Torch-Pruning's dependency graph.

The graph is built once, on a private copy of the user's model, and read out
into plain :class:`~vorn.pruning.base.gates.GateMember` records keyed by module
path; nothing of the graph survives the analysis.
"""

import bisect
from collections import namedtuple
from dataclasses import dataclass, replace
from typing import Tuple

import numpy as np
import torch
import torch_pruning as tp
from torch import nn
from torch_pruning import ops
from torch_pruning.dependency import index_mapping
from torch_pruning.dependency.index_mapping import _ConcatIndexMapping, _SplitIndexMapping

from vorn.pruning.analysis.budget import Budget, BudgetExceeded
from vorn.pruning.analysis.channel_parts import Partition, equal_classes, tied_classes
from vorn.pruning.analysis.shuffle import ChannelGroupings, find_shuffles, map_shuffles, view_shapes
from vorn.pruning.base.gates import ROLE_IN, ROLE_OUT, ROLE_THROUGH, GateMember, is_grouped_conv
from vorn.pruning.base.outputs import output_tensors
from vorn.pruning.errors import VornError
from vorn.pruning.surgery.cut import pruned_copy, removal_plan

_ROOT_TYPES = (nn.modules.conv._ConvNd, nn.Linear)
_CHANNEL_DIM = 1
# Limits on Torch-Pruning's work for one model (tracing) and for one group.
TRACE_SECONDS, TRACE_BYTES = 180.0, 4 * 2**30
GROUP_SECONDS, GROUP_BYTES = 15.0, 2 * 2**30
# Calls whose pieces follow the size of the tensor they split.
_SIZE_FOLLOWING_SPLITS = {"chunk", "tensor_split", "unsafe_chunk"}
_CONCATS = {"cat", "concat", "concatenate"}


_Exclusion = namedtuple("_Exclusion", "reason by_design")


class ModelRejectsInput(VornError, RuntimeError):
    """The model's own forward pass failed on the example input (a shape it
    does not take, most often): ``shape`` is the input's, ``reason`` the
    first line of the model's error, with its type."""

    def __init__(self, model, example_inputs, error):
        first_line = str(error).strip().splitlines()[0] if str(error).strip() else ""
        self.shape = tuple(example_inputs.shape) if isinstance(example_inputs, torch.Tensor) else None
        self.reason = f"{type(error).__name__}: {first_line}" if first_line else type(error).__name__
        super().__init__(f"{type(model).__name__} fails on example_inputs: {type(error).__name__}: {error}")


@dataclass(frozen=True, eq=False)
class Discovery:
    """What tracing a model found.

    ``excluded`` and ``unsupported`` map a would-be gate's name to the reason
    it is left out: by design (model outputs, ignored modules), or because
    the surgery cannot handle its structure.
    """

    layouts: list
    excluded: dict
    unsupported: dict
    output_shapes: list
    view_groups: list  # see ChannelGroupings


@dataclass(frozen=True, eq=False)
class GateLayout:
    """A discovered gate before it gets labels and criteria.

    ``width`` counts the gate's channels: the root layer's output channels,
    or in a ``tied`` gate (through a channel shuffle) the sets of channels
    that go together. ``classes`` are the sets of gate channels that lose
    equally many (see :mod:`vorn.pruning.analysis.channel_parts`): a label takes
    one channel of each. Gate channels in no class always stay.
    """

    name: str
    width: int
    members: Tuple[GateMember, ...]
    classes: Tuple[np.ndarray, ...]
    # whether label j must be column j of the classes as they are, rather
    # than the j-th least important channel of each
    aligned: bool = False
    tied: bool = False

    @property
    def size(self):
        """The number of labels."""
        return len(self.classes[0])

    @property
    def parts(self):
        return np.stack(self.classes)

    def tied_layers(self, model):
        """The other layers whose outputs are the gate's channels, depthwise convs included:
        left out with the gate, they are kept whole."""
        return [
            m.target for m in self.members
            if not m.is_parameter and m.target != self.name
            and (m.role == ROLE_OUT or (m.role == ROLE_THROUGH and isinstance(model.get_submodule(m.target), _ROOT_TYPES)))
        ]


def discover_gates(model, example_inputs, ignored_names):
    """A :class:`Discovery` of the gates of ``model``, in module order.

    ``model`` is consumed: it is put in eval mode and traced.
    """
    outputs = []
    graph, splits, unmapped, (shuffles, refused), view_groups = _traced(model, example_inputs, outputs)
    heads = _cut_at_heads(graph)
    refused = {node: reason for node, reason in refused.items() if node not in heads}  # heads keep their channels
    output_fns = {t.grad_fn for t in output_tensors(outputs[0]) if t.grad_fn is not None}
    layouts, excluded, unsupported, visited, shuffled = [], {}, {}, set(), []
    for name, module in model.named_modules():
        if not isinstance(module, _ROOT_TYPES) or module not in graph.module2node or module in visited:
            continue
        if _is_ignored(name, ignored_names):  # never worked out: some take Torch-Pruning minutes
            excluded[name] = f"{name!r} is ignored"
            continue
        group, problem = _group_of(graph, module, unmapped)
        producers = [] if group is None else [d.target.module for d, _ in group if graph.is_out_channel_pruning_fn(d.handler)]
        visited.update(producers)
        if problem is None:
            members, problem = _read_members(graph, group, output_fns, ignored_names)
        if group is not None and not (problem and problem.by_design):
            problem = _through_refused_view(group, refused) or problem
        size = None if problem else graph.get_pruner_of_module(module).get_out_channels(module)
        if problem is None and any(item.dep.target in shuffles for item in group):
            shuffled.append(_Piece(name, size, group, members, producers))
            continue
        if problem is None:
            classes, problem = _classes(model, group, members, size, splits, heads)
        if problem is None:
            layouts.append(GateLayout(name, size, members, classes))
            continue
        record_left_out(excluded if problem.by_design else unsupported, name, problem.reason, _tied_names(graph, name, producers))
    for pieces in _tied_by_shuffles(shuffled, shuffles):
        layout, problem = _shuffled_layout(model, pieces, shuffles, splits, heads)
        if problem is None:
            layouts.append(layout)
            continue
        for piece in pieces:
            reason = problem.reason if piece is pieces[0] else tied_to(pieces[0].name)
            record_left_out(unsupported, piece.name, reason, _tied_names(graph, piece.name, piece.producers))
    order = {name: index for index, (name, _) in enumerate(model.named_modules())}
    layouts.sort(key=lambda layout: order[layout.name])
    return Discovery(layouts, excluded, unsupported, _shapes(outputs[0]), view_groups)


def record_left_out(reasons, name, reason, tied_names):
    """``name`` left out for ``reason``, and the layers tied to it with it."""
    reasons[name] = reason
    for tied in tied_names:  # so that every layer kept whole is accounted for
        reasons.setdefault(tied, tied_to(name))


def _tied_names(graph, name, producers):
    return [graph._module2name[m] for m in producers if isinstance(m, _ROOT_TYPES) and graph._module2name.get(m, name) != name]


def tied_to(name):
    return f"it is tied to {name!r}, which is left out"


class _SplitRecorder(ChannelGroupings):
    """Notes the autograd nodes of splits whose pieces follow the tensor's
    size, the input sizes of concatenations along the channels, and the
    groups of the views that split channels."""

    def __init__(self):
        super().__init__()
        self.size_following, self.cat_sizes = set(), {}

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        result = super().__torch_function__(func, types, args, kwargs)
        name = getattr(func, "__name__", None)
        if name in _SIZE_FOLLOWING_SPLITS and isinstance(result, (tuple, list)):
            self.size_following.update(t.grad_fn for t in result if isinstance(t, torch.Tensor) and t.grad_fn)
        elif name in _CONCATS and isinstance(result, torch.Tensor) and result.grad_fn is not None and result.dim() > 1:
            dim = kwargs.get("dim", args[1] if len(args) > 1 else 0)
            if isinstance(dim, int) and dim % result.dim() == _CHANNEL_DIM:
                self.cat_sizes[result.grad_fn] = [t.shape[_CHANNEL_DIM] for t in args[0]]
        return result


def _traced(model, example_inputs, outputs):
    """Torch-Pruning's graph of ``model`` with correct split, concat and
    channel shuffle mappings, the splits whose sizes follow their input, the
    operations whose channel mapping Torch-Pruning cannot work out, with the
    error, and the shuffles (by their first node) and refused views."""
    recorder, budget, graph = _SplitRecorder(), Budget(TRACE_SECONDS, TRACE_BYTES), tp.DependencyGraph()
    unmapped, failed = {}, False
    try:
        # the recorder leaves the torch-function mode stack outside the
        # budget's window, where no stop can cut its exit short
        with recorder, budget:
            try:
                graph.build_dependency(
                    model,
                    example_inputs=(example_inputs,),
                    forward_fn=lambda module, inputs: module(*inputs),
                    # Torch-Pruning reads tensors only, wherever they sit in the output
                    output_transform=lambda out: outputs.append(out) or output_tensors(out),
                    verbose=False,
                )
            except Exception as error:
                if not _raised_in(error, "update_index_mapping"):
                    raise
                failed = True  # the graph is complete: only its last step failed
            shuffles, refused = find_shuffles(graph)
            map_shuffles(graph, shuffles)
            if failed:
                unmapped = _map_each_node(graph)
    except BudgetExceeded:
        budget.stop()
        raise RuntimeError(f"Torch-Pruning cannot trace {type(model).__name__}: {budget.reason}") from None
    except Exception as error:
        if not _raised_in_library(error):
            raise ModelRejectsInput(model, example_inputs, error) from error
        operation = _failing_operation(error)
        raise RuntimeError(
            f"Torch-Pruning cannot trace {type(model).__name__}{operation}: {type(error).__name__}: {error}"
        ) from error
    _map_pieces(graph, recorder.cat_sizes)
    shuffles = {shuffle.entry: shuffle for shuffle in shuffles}
    return graph, recorder.size_following, unmapped, (shuffles, refused), recorder.groups


def _raised_in(error, function_name):
    traceback = error.__traceback__
    while traceback is not None:
        if traceback.tb_frame.f_code.co_name == function_name:
            return True
        traceback = traceback.tb_next
    return False


def _map_each_node(graph):
    """Torch-Pruning's index mapping, node by node; the nodes it fails on
    become plain element-wise nodes, so that it does not fail on them again
    for every group, and the groups through them are left out."""
    updates = {
        ops.OPTYPE.CONCAT: index_mapping.update_concat_index_mapping,
        ops.OPTYPE.SPLIT: index_mapping.update_split_index_mapping,
        ops.OPTYPE.RESHAPE: index_mapping.update_reshape_index_mapping,
        ops.OPTYPE.UNBIND: index_mapping.update_unbind_index_mapping,
        ops.OPTYPE.EXPAND: index_mapping.update_expand_index_mapping,
        ops.OPTYPE.SLICE: index_mapping.update_slice_index_mapping,
    }
    unmapped = {}
    for node in graph.module2node.values():
        update = updates.get(node.type)
        try:
            if update is not None:
                update(graph, node)
        except Exception as error:
            unmapped[node] = f"{type(error).__name__}: {error}"
            node.type = ops.OPTYPE.ELEMENTWISE
            # a group reaching the node is left out: no need to follow it further,
            # which can take Torch-Pruning minutes
            node.dependencies.clear()
    return unmapped


def _raised_in_library(error):
    """Whether the innermost frame of the error is Torch-Pruning's."""
    traceback = error.__traceback__
    while traceback.tb_next is not None:
        traceback = traceback.tb_next
    return _in_library(traceback.tb_frame)


def _in_library(frame):
    return frame.f_globals.get("__name__", "").startswith(tp.__name__)


def _failing_operation(error):
    """" at <operation>" for the innermost graph node, autograd function or
    layer that Torch-Pruning was working on."""
    found, traceback = "", error.__traceback__
    while traceback is not None:
        local = traceback.tb_frame.f_locals if _in_library(traceback.tb_frame) else {}
        if isinstance(local.get("node"), tp.dependency.Node):
            found = f" at {local['node'].name}"
        elif local.get("grad_fn") is not None and hasattr(local["grad_fn"], "name"):
            found = f" at the operation {local['grad_fn'].name()}"
        elif isinstance(local.get("module"), nn.Module):
            found = f" at a {type(local['module']).__name__} layer"
        traceback = traceback.tb_next
    return found


def _split_offsets(grad_fn):
    """Channel offsets of a split along the channel dimension, else None."""
    sizes = list(getattr(grad_fn, "_saved_self_sym_sizes", ()))
    if len(sizes) < 2 or getattr(grad_fn, "_saved_dim", None) % len(sizes) != _CHANNEL_DIM:
        return None
    total = int(sizes[_CHANNEL_DIM])
    if hasattr(grad_fn, "_saved_split_sizes"):
        pieces = [int(p) for p in grad_fn._saved_split_sizes]
    elif hasattr(grad_fn, "_saved_split_size"):
        step = int(grad_fn._saved_split_size)
        pieces = [min(step, total - start) for start in range(0, total, step)]
    else:
        return None
    return np.cumsum([0, *pieces]).tolist()


def _map_pieces(graph, cat_sizes):
    """Map every edge that leaves a channel split or enters a channel concat.

    Torch-Pruning assumes that a split's consumers read its pieces in order,
    one each, and sizes a concat's inputs by searching the graph; a piece
    read twice (the C2f block's ``chunk(2)``) shifts every later one. The
    autograd graph says which output of a split each edge carries and which
    input of a concat it fills.
    """
    offsets = {n: _split_offsets(n.grad_fn) for n in graph.module2node.values() if n.type == ops.OPTYPE.SPLIT}
    offsets.update((n, np.cumsum([0, *cat_sizes[n.grad_fn]]).tolist())
                   for n in graph.module2node.values() if n.type == ops.OPTYPE.CONCAT and n.grad_fn in cat_sizes)
    offsets = {node: value for node, value in offsets.items() if value is not None}
    for node in offsets:
        node.enable_index_mapping = False  # keeps Torch-Pruning from mapping them again
    for consumer in list(graph.module2node.values()):
        for producer, output_nr, slot, occurrence in _edges(consumer):
            leaving = offsets.get(producer) if producer.type == ops.OPTYPE.SPLIT else None
            entering = offsets.get(consumer) if consumer.type == ops.OPTYPE.CONCAT else None
            if leaving is None and entering is None:
                continue
            piece = None if leaving is None else leaving[output_nr : output_nr + 2]
            place = None if entering is None else entering[slot : slot + 2]
            forward = _nth_dep(producer, consumer, occurrence)
            backward = _nth_dep(consumer, producer, occurrence)
            if forward is not None:
                forward.index_mapping = [_piece_map(_SplitIndexMapping, piece, False), _piece_map(_ConcatIndexMapping, place, False)]
            if backward is not None:
                backward.index_mapping = [_piece_map(_ConcatIndexMapping, place, True), _piece_map(_SplitIndexMapping, piece, True)]


def _edges(consumer):
    """(producer node, producer output, consumer input slot, occurrence) of each input edge."""
    entries = list(getattr(consumer.grad_fn, "next_functions", ()))
    seen, position = {}, 0
    for producer in consumer.inputs:
        while position < len(entries) and entries[position][0] is not producer.grad_fn:
            position += 1
        if position == len(entries):
            return
        occurrence = seen.get(producer, 0)
        seen[producer] = occurrence + 1
        yield producer, entries[position][1], position, occurrence
        position += 1


def _nth_dep(source, target, occurrence):
    deps = [dep for dep in source.dependencies if dep.target is target]
    return deps[occurrence] if occurrence < len(deps) else None


def _piece_map(mapping, offsets, reverse):
    return None if offsets is None else mapping(offset=offsets, reverse=reverse)


def _group_of(graph, module, unmapped):
    """Torch-Pruning's group of ``module``'s output channels, or why there is none."""
    budget = Budget(GROUP_SECONDS, GROUP_BYTES)
    try:
        with budget:
            pruner = graph.get_pruner_of_module(module)
            size = pruner.get_out_channels(module)
            group = graph.get_pruning_group(module, pruner.prune_out_channels, list(range(size)))
        for item in group:
            if item.dep.target in unmapped:
                reason = f"Torch-Pruning cannot map its channels through {item.dep.target.name} ({unmapped[item.dep.target]})"
                return group, _Exclusion(reason, by_design=False)
        return group, None
    except BudgetExceeded:
        budget.stop()
        return None, _Exclusion(f"Torch-Pruning cannot work out its group: {budget.reason}", by_design=False)
    except Exception as error:  # the graph library's own failure on this layer
        return None, _Exclusion(
            f"Torch-Pruning cannot work out its group ({type(error).__name__}: {error})", by_design=False
        )


def _classes(model, group, members, width, splits, heads):
    """The equal-loss classes of the gate's root channels, or why it has none."""
    fixed = np.zeros(width, dtype=bool)
    by_split, optional = {}, []
    for item in group:
        if item.dep.target in heads:  # viewed as heads that a split into listed sizes cuts
            fixed[[root for root in item.root_idxs if root is not None]] = True
            continue
        problem = _split_constraint(item, fixed, by_split, splits, width)
        if problem:
            return None, problem
    required = list(by_split.values())
    for member in members:
        module = None if member.is_parameter else model.get_submodule(member.target)
        if is_grouped_conv(module) and member.role != ROLE_THROUGH:
            required.append(_grouped_partition(module, member, width))
        elif member.role == ROLE_OUT and len(np.unique(member.channels)) < width:
            optional.append(_covered_partition(member, width))  # one producer of several
    inconsistent = [p.description for p in required if not p.consistent]
    if inconsistent:
        return None, _Exclusion(f"{inconsistent[0]} reads some channels in two parts", by_design=False)
    classes = equal_classes(fixed, required + [p for p in optional if p.consistent]) or equal_classes(fixed, required)
    if classes is not None:
        return classes, None
    if fixed.all():
        return None, _Exclusion("its channels pass through a split whose sizes forward() fixes", by_design=False)
    names = ", ".join(p.description for p in required)
    return None, _Exclusion(f"its channels fall into parts of unequal sizes ({names})", by_design=False)


def _cut_at_heads(graph):
    """The operation nodes that carry channels viewed as attention heads,
    cut off from Torch-Pruning's group search.

    YOLO11's attention views its qkv conv's channels as (heads, channels per
    head) and splits the channels per head into listed sizes, which fix
    every channel. Torch-Pruning maps indices through the heads' matrix
    products as if they were element-wise, multiplying them for minutes and
    gigabytes; cut off, a group stops where it reaches the heads, and the
    channels it brings there stay.
    """
    heads = set()
    for node in list(graph.module2node.values()):
        if _splits_heads(node):
            heads |= _head_nodes(graph, node.inputs[0])
    for node in heads:
        node.dependencies.clear()
    return heads


def _splits_heads(node):
    """Whether ``node`` splits into listed sizes along a dimension into which
    the view feeding it factors the channels."""
    grad_fn = node.grad_fn
    if node.type != ops.OPTYPE.SPLIT or not hasattr(grad_fn, "_saved_split_sizes") or len(node.inputs) != 1:
        return False
    (view,) = node.inputs
    factors = _channel_factors(view) if view.type == ops.OPTYPE.RESHAPE else 0
    return 1 <= grad_fn._saved_dim % len(grad_fn._saved_self_sym_sizes) <= factors


def _channel_factors(view):
    """k when a view keeps the batch and turns the channels into its
    dimensions 1..k (k >= 2), as (batch, heads, channels per head, ...); else 0."""
    before, after = view_shapes(view)
    if before is None or len(before) < 3 or len(after) < 3 or after[0] != before[0]:
        return 0
    product = 1
    for k, size in enumerate(after[1:], start=1):
        product *= size
        if product >= before[_CHANNEL_DIM]:
            return k if product == before[_CHANNEL_DIM] and k >= 2 else 0
    return 0


def _head_nodes(graph, view):
    """``view`` and the operations after it up to the views that give back
    its input's layout (rank, batch and spatial sizes), or nothing when some
    path leaves the heads another way (into a layer, a model output)."""
    layout, _ = view_shapes(view)
    found, pending = set(), [view]
    while pending:
        node = pending.pop()
        if node in found:
            continue
        if node.type == ops.OPTYPE.OUTPUT or _target_name(graph, node.module)[0] is not None:
            return set()
        found.add(node)
        made = view_shapes(node)[1] if node is not view and node.type == ops.OPTYPE.RESHAPE else None
        if not _same_layout(made, layout):
            pending.extend(node.outputs)
    return found


def _same_layout(shape, layout):
    return shape is not None and len(shape) == len(layout) and shape[0] == layout[0] and shape[2:] == layout[2:]


def _split_constraint(item, fixed, by_split, splits, width, offset=0):
    """Record what a split allows; an exclusion if it allows nothing.

    ``by_split`` collects, per split node, the partition in which its
    pieces must lose equally many channels; ``offset`` shifts the item's
    root channels to the gate's.
    """
    node = item.dep.target
    if node.type not in (ops.OPTYPE.SPLIT, ops.OPTYPE.UNBIND):
        return None
    offsets = _split_offsets(node.grad_fn) if node.type == ops.OPTYPE.SPLIT else None
    if offsets is None:
        return _Exclusion("its channels pass through an unbind, or a split along another dimension", by_design=False)
    pieces = np.array([bisect.bisect_right(offsets, idx) - 1 for idx in item.idxs], dtype=np.int64)
    roots = np.asarray(item.root_idxs, dtype=np.int64) + offset
    sizes = np.diff(offsets)
    if node.grad_fn in splits and sizes.min() == sizes.max():
        by_split.setdefault(node, Partition(width, f"the split into {sizes.tolist()}")).assign(roots, pieces)
    elif hasattr(node.grad_fn, "_saved_split_size"):
        # split(n): only the last piece may shrink without moving the others
        fixed[roots[pieces < len(sizes) - 1]] = True
    else:
        fixed[roots] = True
    return None


@dataclass(frozen=True, eq=False)
class _Piece:
    """The group of one layer whose channels pass through a channel shuffle."""

    name: str
    width: int
    group: object
    members: tuple
    producers: list


def _through_refused_view(group, refused):
    for item in group:
        if item.dep.target in refused:
            return _Exclusion(f"its channels pass through {refused[item.dep.target]}", by_design=False)
    return None


def _tied_by_shuffles(pieces, shuffles):
    """The pieces in sets joined by the shuffles they pass through, in module order."""
    component = list(range(len(pieces)))
    first_at = {}
    for index, piece in enumerate(pieces):
        for item in piece.group:
            if item.dep.target in shuffles:
                other = first_at.setdefault(item.dep.target, index)
                old, new = component[index], component[other]
                component = [new if c == old else c for c in component]
    return [[p for p, c in zip(pieces, component) if c == root] for root in sorted(set(component))]


def _shuffled_layout(model, pieces, shuffles, splits, heads):
    """One gate of the channels of ``pieces``, or why there is none.

    The gate's channels are the pieces' root channels one after another.
    At every shuffle the channels at one position of each part go together;
    a position that no piece covers keeps its partners. Splits into equal
    pieces must lose equally many channels from each, and channels viewed
    as attention heads stay, as in any gate.
    """
    starts = np.cumsum([0] + [piece.width for piece in pieces])
    width = int(starts[-1])
    fixed, by_split, at_shuffle = np.zeros(width, dtype=bool), {}, {}
    for piece, start in zip(pieces, starts):
        for item in piece.group:
            if item.dep.target in heads:
                fixed[[root + start for root in item.root_idxs if root is not None]] = True
                continue
            problem = _split_constraint(item, fixed, by_split, splits, width, start)
            if problem:
                return None, problem
            if item.dep.target in shuffles:
                shuffle = shuffles[item.dep.target]
                channels = at_shuffle.setdefault(shuffle, np.full(shuffle.channels, -1, dtype=np.int64))
                channels[np.asarray(item.idxs, dtype=np.int64)] = np.asarray(item.root_idxs, dtype=np.int64) + start
        problem = _unsupported_with_shuffle(model, piece)
        if problem:
            return None, problem
    inconsistent = [p.description for p in by_split.values() if not p.consistent]
    if inconsistent:
        return None, _Exclusion(f"{inconsistent[0]} reads some channels in two parts", by_design=False)
    ties = [tied for shuffle, channels in at_shuffle.items() for tied in channels[shuffle.tied_positions()]]
    for tied in ties:  # -1: a position no piece covers, whose channels stay
        if (tied < 0).any():
            fixed[tied[tied >= 0]] = True
    ties = [tied for tied in ties if (tied >= 0).all()]
    found = tied_classes(width, ties, fixed, list(by_split.values()))
    if found is None:
        return None, _Exclusion("the channel shuffles and splits it passes through leave no set of channels to remove", by_design=False)
    atom_of, classes = found
    members = _joined_members(pieces, starts, atom_of)
    return GateLayout(pieces[0].name, int(atom_of.max()) + 1, members, classes, tied=True), None


def _unsupported_with_shuffle(model, piece):
    for member in piece.members:
        module = None if member.is_parameter else model.get_submodule(member.target)
        if is_grouped_conv(module) and member.role != ROLE_THROUGH:
            return _Exclusion(f"the grouped convolution {member.target!r} reads channels that pass through a channel shuffle", by_design=False)
        if member.role == ROLE_OUT and len(np.unique(member.channels)) < piece.width:
            return _Exclusion(f"{member.target!r} produces part of channels that pass through a channel shuffle", by_design=False)
    return None


def _joined_members(pieces, starts, atom_of):
    """The pieces' members on the gate's channels, one per layer dimension."""
    joined = {}
    for piece, start in zip(pieces, starts):
        for member in piece.members:
            key = (member.target, member.role, member.is_parameter, member.handler, member.pruning_dim)
            indices, channels = joined.setdefault(key, (member, [], []))[1:]
            indices.append(member.indices)
            channels.append(atom_of[member.channels + start])
    return tuple(
        replace(member, indices=_frozen(np.concatenate(indices)), channels=_frozen(np.concatenate(channels)))
        for member, indices, channels in joined.values()
    )


def _grouped_partition(module, member, width):
    per_group = (module.in_channels if member.role == ROLE_IN else module.out_channels) // module.groups
    partition = Partition(width, f"the grouped convolution {member.target!r}")
    partition.assign(member.channels, member.indices // per_group)
    return partition


def _covered_partition(member, width):
    partition = Partition(width, f"the slice {member.target!r} produces")
    covered = np.zeros(width, dtype=np.int64)
    covered[member.channels] = 1
    partition.assign(np.arange(width), covered)
    return partition


def _read_members(graph, group, output_fns, ignored_names):
    """The group's members, or None and why the group is no gate."""
    items = [(item, _role(graph, item.dep.handler), *_target_name(graph, item.dep.target.module)) for item in group]
    for item, role, target, is_parameter in items:
        problem = _structural_problem(item.dep.target, role, target, is_parameter, output_fns, ignored_names)
        if problem:
            return None, problem
    members = []
    for item, role, target, is_parameter in items:
        if target is None:  # an operation (add, cat, view, ...) with nothing to slice
            continue
        if any(root is None for root in item.root_idxs):
            return None, _Exclusion(f"Torch-Pruning cannot map its channels onto {target!r}", by_design=False)
        member = GateMember(
            target=target,
            role=role,
            indices=_frozen(item.idxs),
            channels=_frozen(item.root_idxs),
            is_parameter=is_parameter,
            handler=item.dep.handler,
            pruning_dim=item.dep.target.pruning_dim,
        )
        if not _indices_fit(graph, item.dep.target, member):
            return None, _Exclusion(f"Torch-Pruning maps its channels inconsistently onto {target!r}", by_design=False)
        members.append(member)
    return tuple(members), None


def _structural_problem(node, role, target, is_parameter, output_fns, ignored_names):
    if node.type == ops.OPTYPE.OUTPUT or (node.grad_fn in output_fns and role != ROLE_IN):
        return _Exclusion("its channels are model outputs", by_design=True)
    if target is not None and role != ROLE_IN and _is_ignored(target, ignored_names):
        return _Exclusion(f"{target!r} is ignored", by_design=True)
    if node.type == ops.OPTYPE.SLICE and node.module.dim == _CHANNEL_DIM:
        return _Exclusion("its channels pass through a channel slice, whose bounds forward() fixes", by_design=False)
    if target is not None and not is_parameter and is_grouped_conv(node.module) and node.module.transposed:
        return _Exclusion(f"it runs through the grouped transposed convolution {target!r}", by_design=False)
    return None


def _role(graph, handler):
    produces = graph.is_out_channel_pruning_fn(handler)
    reads = graph.is_in_channel_pruning_fn(handler)
    if produces and reads:
        return ROLE_THROUGH
    return ROLE_OUT if produces else ROLE_IN


def _target_name(graph, module):
    """Module or parameter path, or None for a traced operation."""
    if isinstance(module, nn.Parameter):
        return graph._param_to_name.get(module), True
    return graph._module2name.get(module), False


def _is_ignored(target, ignored_names):
    return any(target == name or target.startswith(name + ".") for name in ignored_names)


def _frozen(values):
    array = np.asarray(values, dtype=np.int64)
    array.flags.writeable = False
    return array


def _indices_fit(graph, node, member):
    dim_size = graph.get_in_channels(node) if member.role == ROLE_IN else graph.get_out_channels(node)
    indices = member.indices
    if len(indices) == 0 or len(np.unique(indices)) != len(indices) or indices.min() < 0:
        return False
    return dim_size is None or indices.max() < dim_size


def find_unprunable(model, example_inputs, layouts, reference_shapes, reference_groups):
    """Gates whose channels cannot be removed, with the reason.

    Removes the first channel of every gate from a copy of ``model`` and runs
    it; only when that fails are the gates tried one by one. This catches what
    the graph cannot see, such as shapes hard-coded in ``forward()``, or
    views whose number of groups follows the channel count.
    """
    def problem(selected):
        trial = pruned_copy(model, removal_plan([(layout, [0]) for layout in selected]))
        groupings = ChannelGroupings()
        try:
            with torch.no_grad(), groupings:
                shapes = _shapes(trial(example_inputs))
        except Exception as error:  # any failure of user code means "cannot prune"
            return f"pruning it breaks the forward pass ({type(error).__name__}: {error})"
        if shapes != reference_shapes:
            return "pruning it changes the model's output shape"
        if groupings.groups != reference_groups:
            return "pruning it changes how many groups forward() views its channels in"
        return None

    if not layouts or problem(layouts) is None:
        return {}
    failures = {layout.name: reason for layout in layouts if (reason := problem([layout]))}
    remaining = [layout for layout in layouts if layout.name not in failures]
    if remaining and (reason := problem(remaining)):
        raise RuntimeError(f"the gates {[g.name for g in remaining]} prune one by one but not together: {reason}")
    return failures


def whole_group_gates(model, layouts, min_channels):
    """Gates that remove whole groups of grouped convs too narrow to shrink.

    A grouped conv whose groups hold fewer than ``min_channels`` channels
    cannot lose channels per group within the search, but with ``min_channels``
    groups or more it can lose whole groups: a label then stands for one
    group, with its input channels (the gate feeding the conv) and its output
    channels (the conv's own gate) together.
    """
    merged, used = {}, set()
    for outputs in layouts:
        conv = model.get_submodule(outputs.name)
        inputs = _feeding_layout(layouts, outputs.name)
        if (
            not is_grouped_conv(conv) or conv.groups < min_channels or outputs.size >= min_channels
            or inputs is None or inputs.size >= min_channels or {inputs.name, outputs.name} & used
        ):
            continue
        rows_in, rows_out = _rows_by_group(inputs, outputs.name, ROLE_IN, conv), _rows_by_group(outputs, outputs.name, ROLE_OUT, conv)
        if rows_in is None or rows_out is None:
            continue
        shifted = tuple(replace(m, channels=_frozen(m.channels + inputs.width)) for m in outputs.members)
        classes = tuple(rows_in) + tuple(rows_out + inputs.width)
        merged[inputs.name] = GateLayout(inputs.name, inputs.width + outputs.width, inputs.members + shifted, classes, True)
        used.update((inputs.name, outputs.name))
    return [merged.get(layout.name, layout) for layout in layouts if layout.name not in used or layout.name in merged]


def _feeding_layout(layouts, conv_name):
    feeding = [layout for layout in layouts if any(m.target == conv_name and m.role == ROLE_IN for m in layout.members)]
    return feeding[0] if len(feeding) == 1 else None


def _rows_by_group(layout, conv_name, role, conv):
    """Row r lists the r-th channel of every group of ``conv`` in the gate, if
    the gate's classes are exactly those groups."""
    (member,) = [m for m in layout.members if m.target == conv_name and m.role == role]
    per_group = (conv.in_channels if role == ROLE_IN else conv.out_channels) // conv.groups
    group_of = np.full(layout.width, -1, dtype=np.int64)
    group_of[member.channels] = member.indices // per_group
    if len(layout.classes) != conv.groups or len(np.unique(member.channels)) != layout.width:
        return None
    groups = [np.unique(group_of[members]) for members in layout.classes]
    if any(len(g) != 1 for g in groups) or sorted(int(g[0]) for g in groups) != list(range(conv.groups)):
        return None
    ordered = [layout.classes[i] for i in np.argsort([int(g[0]) for g in groups])]
    return np.stack(ordered, axis=1)


def _shapes(output):
    return [tuple(t.shape) for t in output_tensors(output)]
