"""Channel shuffles in the traced graph.

ShuffleNet interleaves the ``g`` parts of a tensor's channels with
``x.view(b, g, c // g, ...).transpose(1, 2)`` and a view back to
``(b, c, ...)``: output channel ``j`` is input channel
``(j % g) * (c // g) + j // g``. Torch-Pruning maps neither view correctly
(it divides by zero on some), so the chain is recognised here from the
shapes its autograd nodes saved, and its edges get the permutation.
Any other view that splits a feature map's channels into groups, or merges
groups back, is refused: the channels through it are left out.

Pruning stays valid through a shuffle when every part loses the channels at
the same positions within the part; the gates this ties together are
assembled in :mod:`vorn.pruning.analysis.discovery`.
"""

from dataclasses import dataclass
from math import prod

import numpy as np
import torch
from torch.overrides import TorchFunctionMode
from torch_pruning import _helpers, ops
from torch_pruning.dependency.index_mapping import _FlattenIndexMapping

_CONTIGUOUS_COPY = "CloneBackward0"
_VIEWS = {"view", "reshape", "flatten", "unflatten", "view_as", "reshape_as"}


@dataclass(frozen=True, eq=False)
class Shuffle:
    """A recognised channel shuffle: ``nodes`` from the first view to the last."""

    nodes: tuple
    groups: int
    channels: int

    @property
    def entry(self):
        return self.nodes[0]

    def tied_positions(self):
        """Row ``q`` lists the input channels at position ``q`` of every part."""
        return np.arange(self.channels).reshape(self.groups, -1).T

    def order(self):
        """Input channel -> output channel."""
        order = np.empty(self.channels, dtype=np.int64)
        order[self.tied_positions().reshape(-1)] = np.arange(self.channels)
        return order


def view_shapes(node):
    """The shapes a view or reshape node reads and makes, or (None, None)."""
    sizes = getattr(node.grad_fn, "_saved_self_sym_sizes", None)
    made = getattr(node.grad_fn, "_input_metadata", None)
    if node.type != ops.OPTYPE.RESHAPE or sizes is None or not made:
        return None, None
    return tuple(int(s) for s in sizes), tuple(int(s) for s in made[0].shape)


def find_shuffles(graph):
    """The channel shuffles of the graph, and the views that regroup the
    channel dimension otherwise, each with why it is refused."""
    shuffles, refused = [], {}
    for node in list(graph.module2node.values()):
        before, after = view_shapes(node)
        if before is None or not _regroups_channels(before, after):
            continue
        shuffle = _shuffle_from(node)
        if shuffle is not None:
            shuffles.append(shuffle)
        else:
            refused[node] = f"a view from {list(before)} to {list(after)} that is no channel shuffle"
    tails = {s.nodes[-1] for s in shuffles}
    return shuffles, {node: reason for node, reason in refused.items() if node not in tails}


class ChannelGroupings(TorchFunctionMode):
    """The number of groups of every view that splits a feature map's
    channels into groups, in the order ``forward()`` makes them.

    A trace shows a view's shapes, not which of its sizes ``forward()``
    keeps fixed: ``view(b, c // 24, 24, ...)`` traces like a shuffle of
    ``c // 24`` groups. A pruned copy must make its views in the same
    numbers of groups as the unpruned model, or the channels it regroups
    are not the ones the gates were laid out for.
    """

    def __init__(self):
        super().__init__()
        self.groups = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        result = func(*args, **(kwargs or {}))
        is_view = getattr(func, "__name__", None) in _VIEWS and args and isinstance(args[0], torch.Tensor)
        if is_view and isinstance(result, torch.Tensor) and _splits_channels(tuple(args[0].shape), tuple(result.shape)):
            self.groups.append(result.shape[1])  # the view back to (b, c, ...) follows from this one
        return result


def _regroups_channels(before, after):
    """Whether a view splits the channels of a feature map ``(b, c, ...)``
    into groups ``(b, g, c // g, ...)``, or merges such groups back.

    Views of token layouts ``(b, n, c)`` and flattening views are others.
    """
    return _splits_channels(before, after) or _splits_channels(after, before)


def _splits_channels(whole, grouped):
    return (
        len(whole) >= 4 and len(grouped) >= 4 and whole[0] == grouped[0] and 1 < grouped[1] < whole[1]
        and grouped[1] * grouped[2] == whole[1] and prod(grouped[3:]) == prod(whole[2:])
    )


def _shuffle_from(view):
    """The shuffle starting at ``view``, if the chain is exactly one."""
    before, after = view_shapes(view)
    batch, channels, *spatial = before
    if len(after) != len(before) + 1 or after[0] != batch or after[3:] != tuple(spatial):
        return None
    groups = after[1]
    if groups < 2 or groups * after[2] != channels:
        return None
    transpose = _only_output(view)
    if transpose is None or not _swaps_dims_1_and_2(transpose.grad_fn, len(after)):
        return None
    nodes = [view, transpose]
    last = _only_output(transpose)
    if last is not None and last.grad_fn.name() == _CONTIGUOUS_COPY:
        nodes.append(last)
        last = _only_output(last)
    if last is None or view_shapes(last) != ((batch, after[2], groups, *spatial), before):
        return None
    return Shuffle(tuple(nodes + [last]), groups, channels)


def _only_output(node):
    outputs = set(node.outputs)
    return outputs.pop() if len(outputs) == 1 else None


def _swaps_dims_1_and_2(grad_fn, ndim):
    name = grad_fn.name()
    if name == "TransposeBackward0":
        return {grad_fn._saved_dim0 % ndim, grad_fn._saved_dim1 % ndim} == {1, 2}
    if name == "PermuteBackward0":
        return [d % ndim for d in grad_fn._saved_dims] == [0, 2, 1, *range(3, ndim)]
    return False


def map_shuffles(graph, shuffles):
    """Give the edges of each shuffle its permutation.

    The nodes become plain element-wise ones, so that Torch-Pruning's own
    reshape mapping, which it runs again for every group, leaves them alone.
    """
    for shuffle in shuffles:
        for node in shuffle.nodes:
            node.type = ops.OPTYPE.ELEMENTWISE
            _drop_reshape_mappings(node)
        entry, second = shuffle.nodes[:2]
        order = shuffle.order()
        for source, target, mapping in ((entry, second, order), (second, entry, np.argsort(order))):
            for dep in source.dependencies:
                if dep.target is target:
                    dep.index_mapping = [_Permutation(mapping), None]


def _drop_reshape_mappings(node):
    """Undo the flatten mapping Torch-Pruning may have put on the node's edges."""
    edges = list(node.dependencies) + [d for n in node.inputs + node.outputs for d in n.dependencies if d.target is node]
    for dep in edges:
        if isinstance(dep.index_mapping[0], _FlattenIndexMapping):
            dep.index_mapping[0] = None


class _Permutation:
    def __init__(self, mapping):
        self.mapping = mapping

    def __call__(self, idxs):
        return [_helpers._HybridIndex(idx=int(self.mapping[i.idx]), root_idx=i.root_idx) for i in idxs]
