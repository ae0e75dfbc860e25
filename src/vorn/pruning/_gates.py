"""Gate records, and how layers lay out the channels of a gate.

A gate is one group of channels that must be pruned together. Its members are
every layer dimension the group touches (a conv's output filters, the batch
norm after it, the input slices of its consumers, ...), each with the index of
every affected slice and the gate channel that slice belongs to. The records
are plain data keyed by module path, so pruning a model (see
:mod:`vorn.pruning._surgery`) needs no dependency graph.
"""

from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Tuple

import numpy as np
import numpy.typing as npt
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

    ``labels[i]`` names channel ``i`` (the root layer's output channel ``i``)
    across the whole model; ``criteria[i]`` is its importance.
    """

    name: str
    labels: np.ndarray
    criteria: np.ndarray
    members: Tuple[GateMember, ...]

    @property
    def size(self) -> int:
        return len(self.labels)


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
