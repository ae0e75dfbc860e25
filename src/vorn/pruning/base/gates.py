"""Gate records, and how layers lay out the channels of a gate.

A gate is one group of channels that must be pruned together. Its members are
every layer dimension the group touches (a conv's output filters, the batch
norm after it, the input slices of its consumers, ...), each with the index of
every affected slice and the gate channel that slice belongs to. The records
are plain data keyed by module path, so pruning a model (see
:mod:`vorn.pruning.surgery.cut`) needs no dependency graph.
"""

from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Tuple

import numpy as np
import numpy.typing as npt
import torch
from torch import nn

ROLE_OUT = "out"  # produces the gate's channels (a conv's or linear's outputs)
ROLE_IN = "in"  # reads them (a consumer's input slices)
ROLE_THROUGH = "through"  # maps them one to one (norm layers, depthwise convs)


@dataclass(frozen=True, eq=False)
class GateMember:
    """One layer dimension that a gate's channels run through.

    ``target`` is a module path from ``named_modules()`` or, for a parameter
    used directly in ``forward``, a parameter path. ``indices[i]`` is a slice
    of that dimension and ``channels[i]`` the gate channel it belongs to; a
    channel can own several slices (a flattened feature map feeding a linear
    layer) or none (a consumer that reads only part of a concatenation).
    """

    target: str
    role: str
    indices: np.ndarray
    channels: np.ndarray
    is_parameter: bool = False
    handler: Optional[Callable[..., Any]] = field(default=None, repr=False)
    pruning_dim: int = field(default=-1, repr=False)

    def indices_of(self, removed_mask: npt.NDArray[np.bool_]) -> npt.NDArray[Any]:
        """This member's slice indices of the gate channels set in the mask."""
        return self.indices[removed_mask[self.channels]]


@dataclass(frozen=True, eq=False)
class Gate:
    """A group of output channels pruned together, named by its root layer.

    ``labels[i]`` names the ``i``-th prunable unit of the gate across the
    whole model and ``criteria[i]`` is its importance; ``parts[:, i]``
    lists the gate channels the unit stands for. A unit is one output
    channel of the root layer in most gates; where parts of the gate must
    lose equally many channels (groups of a grouped convolution, pieces of
    a ``chunk``), one channel of each part; in a gate removing whole groups
    of a grouped conv, one group. The gate channels are the root layer's
    output channels, followed in that last case by the grouped conv's;
    in a gate through a channel shuffle, each is a set of channels of the
    layers it ties together (see :mod:`vorn.pruning.analysis.shuffle`). ``width``
    counts them and ``members[i].channels`` index them. Channels in no
    unit always stay.
    """

    name: str
    labels: np.ndarray
    criteria: np.ndarray
    members: Tuple[GateMember, ...]
    parts: np.ndarray
    width: int

    @property
    def size(self) -> int:
        return len(self.labels)

    @property
    def root(self) -> GateMember:
        """The layer producing the gate's channels, the one it is named by."""
        return self.members[0]


def removed_mask(gate, positions):
    """The gate channels that removing the units at ``positions`` removes.

    ``gate`` is a :class:`Gate` or anything with its ``parts`` and ``width``
    (the analysis prunes trial copies before the gates are final).
    """
    mask = np.zeros(gate.width, dtype=bool)
    mask[gate.parts[:, positions]] = True
    return mask


def weight_squares(module, role):
    """Sum of squared weights of each slice of the member's dimension.

    None for layers whose weights are not laid out per channel. A grouped
    conv's input ``c`` is read by the filters of its group only.
    """
    weight = getattr(module, "weight", None)
    dim = weight_slice_dim(module, role)
    if not isinstance(weight, torch.Tensor) or dim is None:
        return None
    squares = weight.detach().double().pow(2)
    if is_grouped_conv(module) and dim == 1 and not module.transposed:
        groups = module.groups
        per_group = squares.reshape(groups, squares.shape[0] // groups, squares.shape[1], -1).sum((1, 3))
        return per_group.reshape(-1).numpy()
    return squares.transpose(0, dim).reshape(squares.shape[dim], -1).sum(1).numpy()


def weight_slice_dim(module, role):
    """The dimension of ``module.weight`` that indexes the member's slices.

    None for layers whose weights are not laid out per channel.
    """
    if isinstance(module, nn.modules.conv._ConvNd):
        if is_depthwise(module):
            return 0
        # (out, in) for a conv, (in, out) for a transposed conv
        return int((role == ROLE_IN) != module.transposed)
    if isinstance(module, nn.Linear):
        return 1 if role == ROLE_IN else 0
    if isinstance(module, (nn.modules.batchnorm._NormBase, nn.GroupNorm, nn.PReLU)):
        return 0
    if isinstance(module, nn.LayerNorm) and len(module.normalized_shape) == 1:
        return 0
    return None


def reads_channels(module, role):
    """Whether the member is a weighted layer consuming the gate's channels."""
    if not isinstance(module, (nn.modules.conv._ConvNd, nn.Linear)):
        return False
    return role == ROLE_IN or (role == ROLE_THROUGH and is_depthwise(module))


def is_depthwise(module):
    return isinstance(module, nn.modules.conv._ConvNd) and 1 < module.groups == module.out_channels == module.in_channels


def is_grouped_conv(module):
    """A grouped conv other than depthwise: its channels cannot be removed one by one."""
    return isinstance(module, nn.modules.conv._ConvNd) and module.groups > 1 and not is_depthwise(module)
