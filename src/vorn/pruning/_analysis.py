"""Gate discovery with Torch-Pruning's dependency graph.

The graph is built once, on a private copy of the user's model, and read out
into plain :class:`~vorn.pruning._gates.GateMember` records keyed by module
path; nothing of the graph survives the analysis.
"""

from collections import namedtuple
from dataclasses import dataclass
from typing import Tuple

import numpy as np
import torch
import torch_pruning as tp
from torch import nn
from torch_pruning import ops

from ._gates import ROLE_IN, ROLE_OUT, ROLE_THROUGH, GateMember, is_grouped_conv
from ._surgery import pruned_copy, removal_plan

_ROOT_TYPES = (nn.modules.conv._ConvNd, nn.Linear)
# Split sizes are written into forward(), so the pieces cannot shrink
# independently; Torch-Pruning also mis-maps chunks that are reused.
_SPLITTING_OPS = (ops.OPTYPE.SPLIT, ops.OPTYPE.UNBIND)
_CHANNEL_DIM = 1


_Exclusion = namedtuple("_Exclusion", "reason by_design")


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


@dataclass(frozen=True, eq=False)
class GateLayout:
    """A discovered gate before it gets labels and criteria."""

    name: str
    size: int
    members: Tuple[GateMember, ...]


def discover_gates(model, example_inputs, ignored_names):
    """A :class:`Discovery` of the gates of ``model``, in module order.

    ``model`` is consumed: it is put in eval mode and traced.
    """
    outputs = []
    graph = tp.DependencyGraph().build_dependency(
        model,
        example_inputs=(example_inputs,),
        output_transform=lambda out: outputs.append(out) or out,
        verbose=False,
    )
    output_fns = {t.grad_fn for t in _tensors(outputs[0]) if t.grad_fn is not None}
    layouts, excluded, unsupported, visited = [], {}, {}, set()
    for name, module in model.named_modules():
        if not isinstance(module, _ROOT_TYPES) or module not in graph.module2node or module in visited:
            continue
        pruner = graph.get_pruner_of_module(module)
        size = pruner.get_out_channels(module)
        group = graph.get_pruning_group(module, pruner.prune_out_channels, list(range(size)))
        producers = [dep.target.module for dep, _ in group if graph.is_out_channel_pruning_fn(dep.handler)]
        visited.update(producers)
        members, problem = _read_members(graph, group, output_fns, ignored_names)
        if problem is None:
            layouts.append(GateLayout(name, size, members))
            continue
        reasons = excluded if problem.by_design else unsupported
        reasons[name] = problem.reason
        for tied in producers:  # so that every layer kept whole is accounted for
            if isinstance(tied, _ROOT_TYPES) and graph._module2name.get(tied, name) != name:
                reasons.setdefault(graph._module2name[tied], f"it is tied to {name!r}, which is left out")
    return Discovery(layouts, excluded, unsupported, _shapes(outputs[0]))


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
    if node.type in _SPLITTING_OPS:
        return _Exclusion("its channels pass through a split or chunk, whose sizes forward() fixes", by_design=False)
    if node.type == ops.OPTYPE.SLICE and node.module.dim == _CHANNEL_DIM:
        return _Exclusion("its channels pass through a channel slice, whose bounds forward() fixes", by_design=False)
    if target is not None and not is_parameter and is_grouped_conv(node.module):
        return _Exclusion(f"it runs through the grouped convolution {target!r}", by_design=False)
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


def find_unprunable(model, example_inputs, layouts, reference_shapes):
    """Gates whose channels cannot be removed, with the reason.

    Removes the first channel of every gate from a copy of ``model`` and runs
    it; only when that fails are the gates tried one by one. This catches what
    the graph cannot see, such as shapes hard-coded in ``forward()``.
    """
    def problem(selected):
        trial = pruned_copy(model, removal_plan([(layout, [0]) for layout in selected]))
        try:
            with torch.no_grad():
                shapes = _shapes(trial(example_inputs))
        except Exception as error:  # any failure of user code means "cannot prune"
            return f"pruning it breaks the forward pass ({type(error).__name__}: {error})"
        return None if shapes == reference_shapes else "pruning it changes the model's output shape"

    if not layouts or problem(layouts) is None:
        return {}
    failures = {layout.name: reason for layout in layouts if (reason := problem([layout]))}
    remaining = [layout for layout in layouts if layout.name not in failures]
    if remaining and (reason := problem(remaining)):
        raise RuntimeError(f"the gates {[g.name for g in remaining]} prune one by one but not together: {reason}")
    return failures


def _tensors(output):
    """The tensors of a model output, which may nest lists, tuples and dicts."""
    if isinstance(output, torch.Tensor):
        return [output]
    if isinstance(output, dict):
        output = list(output.values())
    if isinstance(output, (list, tuple)):
        return [tensor for part in output for tensor in _tensors(part)]
    return []


def _shapes(output):
    return [tuple(t.shape) for t in _tensors(output)]
