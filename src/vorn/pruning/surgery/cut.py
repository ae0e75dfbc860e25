"""Removing gate channels from a model.

Pruning runs once per candidate of the channel search, so it avoids all
analysis: a plan lists, per layer dimension, the slices to drop (indices of
the unpruned model), and the surgery only slices tensors. Convolutions,
linear layers and batch norms are sliced here directly from the source
tensors; any other layer type goes through Torch-Pruning's pruning function
for it. A pruned copy is built in one pass: sliced tensors are placed into the
copy instead of being copied first and sliced afterwards.
"""

import copy
from collections import OrderedDict, defaultdict

import numpy as np
import torch
from torch import nn

from vorn.pruning.base.gates import ROLE_IN, ROLE_OUT, ROLE_THROUGH, is_depthwise, is_grouped_conv, removed_mask

_SLICED_HERE = (nn.modules.conv._ConvNd, nn.Linear, nn.modules.batchnorm._BatchNorm)


def removal_plan(gates_and_channels):
    """Slices to remove, keyed by layer dimension.

    ``gates_and_channels`` pairs each gate with the label positions to
    remove; each stands for one root channel of every row of ``gate.parts``.
    Slices from different gates that meet in one layer dimension (the inputs
    of a conv after a concatenation) are merged, which is sound because all
    indices refer to the unpruned model.
    """
    plan = defaultdict(list)
    for gate, channels in gates_and_channels:
        mask = removed_mask(gate, channels)
        for member in gate.members:
            indices = member.indices_of(mask)
            if len(indices):
                key = (member.target, member.is_parameter, member.role, member.handler, member.pruning_dim)
                plan[key].append(indices)
    return {key: np.unique(np.concatenate(parts)) for key, parts in plan.items()}


def pruned_copy(model, plan):
    """A copy of ``model`` with the plan applied; ``model`` is not modified."""
    sliced, generic = _split(model, plan)
    memo = {}
    with torch.no_grad():
        resized = []
        for module, removed in sliced:
            tensors, sizes = _sliced_state(module, removed)
            for name, tensor in tensors.items():
                memo[id(getattr(module, name))] = tensor
            resized.append((module, sizes))
        pruned = copy_module(model, memo)
        for module, sizes in resized:
            _set_all(memo[id(module)], sizes)
        _apply_generic(pruned, generic)
    return pruned


def prune_in_place(model, plan):
    """Apply the plan to ``model`` itself."""
    sliced, generic = _split(model, plan)
    with torch.no_grad():
        for module, removed in sliced:
            tensors, sizes = _sliced_state(module, removed)
            _set_all(module, {**tensors, **sizes})
        _apply_generic(model, generic)


def _split(model, plan):
    """Plan entries for layers sliced here (grouped by module) and the others."""
    sliced, generic = {}, []
    modules = dict(model.named_modules())
    for key, indices in plan.items():
        target, is_parameter, role = key[:3]
        module = None if is_parameter else modules[target]
        if isinstance(module, _SLICED_HERE):
            sliced.setdefault(target, (module, {}))[1][role] = indices
        else:
            generic.append((key, indices))
    return list(sliced.values()), generic


def _apply_generic(model, generic):
    for (target, is_parameter, _, handler, pruning_dim), indices in generic:
        # Torch-Pruning's pruners are shared objects that read the dimension
        # to prune from an attribute, exactly as its own Dependency does.
        handler.__self__.pruning_dim = pruning_dim
        if is_parameter:
            parent_path, _, attribute = target.rpartition(".")
            parent = model.get_submodule(parent_path)
            setattr(parent, attribute, handler(getattr(parent, attribute), indices.tolist()))
        else:
            handler(model.get_submodule(target), indices.tolist())


def _set_all(module, attributes):
    for name, value in attributes.items():
        setattr(module, name, value)


def _sliced_state(module, removed):
    """New tensors and sizes of ``module`` without the removed slices.

    ``removed`` maps a member role to the indices to drop along that role's
    dimension.
    """
    if isinstance(module, nn.modules.batchnorm._BatchNorm):
        keep = _kept(module.num_features, removed[ROLE_THROUGH])
        names = ("weight", "bias", "running_mean", "running_var")
        return _select(module, names, 0, keep), {"num_features": len(keep)}
    if isinstance(module, nn.Linear):
        return _sliced_matrix(module, removed, ("out_features", "in_features"), (0, 1))
    if is_depthwise(module):
        keep = _kept(module.out_channels, removed[ROLE_THROUGH])
        sizes = {"in_channels": len(keep), "out_channels": len(keep), "groups": len(keep)}
        return _select(module, ("weight", "bias"), 0, keep), sizes
    if is_grouped_conv(module):
        return _sliced_grouped(module, removed)
    # a conv weight is (out, in, ...), a transposed conv's (in, out, ...)
    return _sliced_matrix(module, removed, ("out_channels", "in_channels"), (1, 0) if module.transposed else (0, 1))


def _sliced_matrix(module, removed, size_names, weight_dims):
    """Slices of a layer whose weight has an output and an input dimension."""
    out_size, in_size = size_names
    out_dim, in_dim = weight_dims
    weight, tensors, sizes = module.weight, {}, {}
    if ROLE_OUT in removed:
        keep = _kept(getattr(module, out_size), removed[ROLE_OUT])
        weight = weight.index_select(out_dim, keep)
        tensors.update(_select(module, ("bias",), 0, keep))
        sizes[out_size] = len(keep)
    if ROLE_IN in removed:
        keep = _kept(getattr(module, in_size), removed[ROLE_IN])
        weight = weight.index_select(in_dim, keep)
        sizes[in_size] = len(keep)
    tensors["weight"] = _like(module.weight, weight)
    return tensors, sizes


def _sliced_grouped(module, removed):
    """A grouped conv without the removed slices; its weight is (out, in / groups, ...).

    Each group keeps its own positions: equally many inputs and outputs in
    every group, or none of either (a gate removing whole groups), and
    ``groups`` counts the groups left.
    """
    groups = module.groups
    outputs = _kept_mask(module.out_channels, removed.get(ROLE_OUT, ())).reshape(groups, -1)
    inputs = _kept_mask(module.in_channels, removed.get(ROLE_IN, ())).reshape(groups, -1)
    alive = inputs.any(1)
    if not np.array_equal(alive, outputs.any(1)) or len({*inputs[alive].sum(1)}) > 1 or len({*outputs[alive].sum(1)}) > 1:
        raise ValueError(f"each of the {groups} groups of a grouped convolution must keep equally many channels, or none")
    blocks = [
        module.weight[torch.from_numpy(np.flatnonzero(outputs[g]) + g * outputs.shape[1])].index_select(
            1, torch.from_numpy(np.flatnonzero(inputs[g]))
        )
        for g in np.flatnonzero(alive)
    ]
    rows = torch.from_numpy(np.flatnonzero(outputs.reshape(-1)))
    tensors = {"weight": _like(module.weight, torch.cat(blocks)), **_select(module, ("bias",), 0, rows)}
    return tensors, {"out_channels": len(rows), "in_channels": int(inputs.sum()), "groups": int(alive.sum())}


def _select(module, names, dim, keep):
    """The named tensors of ``module`` that exist, indexed along ``dim``."""
    return {
        name: _like(tensor, tensor.index_select(dim, keep))
        for name in names
        if (tensor := getattr(module, name, None)) is not None
    }


def _like(original, values):
    if isinstance(original, nn.Parameter):
        return nn.Parameter(values, requires_grad=original.requires_grad)
    return values


def _kept(size, removed):
    return torch.from_numpy(np.flatnonzero(_kept_mask(size, removed)))


def _kept_mask(size, removed):
    mask = np.ones(size, dtype=bool)
    mask[np.asarray(removed, dtype=np.int64)] = False
    return mask


# --- copying -----------------------------------------------------------------

_SHARED_TYPES = (int, float, complex, bool, str, bytes, type(None), torch.dtype, torch.device, torch.Size)
_EMPTY_CONTAINERS = (dict, OrderedDict, set, list)


def copy_module(module, memo):
    """A deep copy of ``module``, like ``copy.deepcopy(module, memo)``.

    Ordinary modules (no custom ``__deepcopy__``, ``__reduce__`` or
    ``__getstate__``) are copied attribute by attribute, sharing immutable
    values, which is several times faster than
    ``copy.deepcopy`` on small models. Anything unusual is left to
    ``copy.deepcopy`` with the same memo, so tensors and modules referenced
    twice stay shared in the copy.
    """
    if id(module) in memo:
        return memo[id(module)]
    if not _plainly_copyable(type(module)):
        return copy.deepcopy(module, memo)
    clone = type(module).__new__(type(module))
    memo[id(module)] = clone
    state = {}
    for name, value in module.__dict__.items():
        if name == "_modules":
            state[name] = type(value)((key, None if child is None else copy_module(child, memo)) for key, child in value.items())
        elif name in ("_parameters", "_buffers"):
            state[name] = type(value)((key, None if t is None else _copy_tensor(t, memo)) for key, t in value.items())
        elif _is_shared(value):
            state[name] = value
        elif type(value) in _EMPTY_CONTAINERS and not value:
            state[name] = type(value)()
        else:
            state[name] = copy.deepcopy(value, memo)
    state.pop("_compiled_call_impl", None)  # as nn.Module.__getstate__ does
    clone.__setstate__(state)  # as copy.deepcopy does
    return clone


def _plainly_copyable(cls):
    return (
        getattr(cls, "__deepcopy__", None) is None
        and cls.__reduce_ex__ is object.__reduce_ex__
        and cls.__reduce__ is object.__reduce__
        and cls.__getstate__ is nn.Module.__getstate__
    )


def _is_shared(value):
    """Immutable: a scalar, or a tuple of scalars such as a kernel size."""
    if type(value) is tuple:
        return all(type(item) in _SHARED_TYPES for item in value)
    return type(value) in _SHARED_TYPES


def _copy_tensor(tensor, memo):
    if id(tensor) in memo:
        return memo[id(tensor)]
    if type(tensor) not in (torch.Tensor, nn.Parameter) or tensor.__dict__ or not tensor.is_leaf:
        return copy.deepcopy(tensor, memo)
    data = tensor.detach().clone(memory_format=torch.preserve_format)
    if type(tensor) is nn.Parameter:
        clone = nn.Parameter(data, requires_grad=tensor.requires_grad)
    else:
        clone = data.requires_grad_(tensor.requires_grad)
    memo[id(tensor)] = clone
    return clone
