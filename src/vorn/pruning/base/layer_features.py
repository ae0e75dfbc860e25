"""Convolutions and linear layers read as matrices: the rows their inputs
give at chosen output positions, and their weights as one matrix per group.

A 2-d convolution's output at one position is a linear map of one patch of
its input (``in_channels / groups * kh * kw`` values per group, channel
major as in its weight); a linear layer's output row is a linear map of one
input row. Least-squares fits and data-driven criteria work on these rows.
Rows are gathered at the positions asked for only, so a large input never
has to be unfolded whole.
"""

from typing import Any, Optional

import torch
from torch import nn
from torch.nn import functional as F

from vorn.pruning.base.gates import is_depthwise


def unsupported_reason(module: nn.Module) -> Optional[str]:
    """Why ``module`` cannot be read as a matrix of its input rows, or None."""
    if isinstance(module, nn.Linear):
        return None
    if isinstance(module, nn.Conv2d) and not isinstance(module, nn.modules.conv._ConvTransposeNd):
        return None
    if isinstance(module, nn.modules.conv._ConvNd):
        return f"a {type(module).__name__}: only 2-d convolutions and linear layers are read as matrices"
    return f"a {type(module).__name__}, not a linear map of its inputs"


def positions_per_sample(module: nn.Module, output: torch.Tensor) -> int:
    """How many output positions (rows) one sample gives."""
    if isinstance(module, nn.Linear):
        return int(output[0].numel() // output.shape[-1]) if output.dim() > 1 else 1
    return int(output.shape[2] * output.shape[3])


def output_rows(module: nn.Module, output: torch.Tensor, samples: torch.Tensor, places: torch.Tensor) -> torch.Tensor:
    """The output at sample ``samples[i]``, position ``places[i]``: (positions, out features)."""
    if isinstance(module, nn.Linear):
        return _linear_rows(output, samples, places)
    flat = output.flatten(2)
    return flat[samples, :, places]


def input_rows(module: nn.Module, inputs: torch.Tensor, samples: torch.Tensor, places: torch.Tensor) -> torch.Tensor:
    """The input values that give the output rows at ``(samples, places)``.

    A linear layer's rows are (positions, in_features); a convolution's
    are (positions, in_channels * kh * kw), channel major, so that group
    ``g``'s columns are the ``g``-th block of ``in_channels / groups * kh * kw``.
    """
    if isinstance(module, nn.Linear):
        return _linear_rows(inputs, samples, places)
    return _patches(module, inputs, samples, places)


def weight_matrix(module: Any) -> torch.Tensor:
    """The weight as (groups, rows per group, out per group): rows as :func:`input_rows`' columns."""
    weight = module.weight.detach()
    if isinstance(module, nn.Linear):
        return weight.t().unsqueeze(0)
    groups = module.groups
    out_per_group = weight.shape[0] // groups
    return weight.reshape(groups, out_per_group, -1).transpose(1, 2)


def set_weight_matrix(module: Any, matrix: torch.Tensor, bias: Optional[torch.Tensor]) -> None:
    """Write a matrix laid out as :func:`weight_matrix` returns (and a bias) into ``module``."""
    weight = module.weight
    if isinstance(module, nn.Linear):
        values = matrix[0].t()
    else:
        values = matrix.transpose(1, 2).reshape(weight.shape)
    with torch.no_grad():
        weight.copy_(values.to(weight.dtype))
        if bias is not None and module.bias is not None:
            module.bias.copy_(bias.to(module.bias.dtype))


def groups_of(module: Any) -> int:
    return 1 if isinstance(module, nn.Linear) else int(module.groups)


def is_refittable(module: nn.Module) -> bool:
    """A layer whose output is a linear map of more than one input value per output."""
    return unsupported_reason(module) is None and not is_depthwise(module)


def _linear_rows(tensor: torch.Tensor, samples: torch.Tensor, places: torch.Tensor) -> torch.Tensor:
    if tensor.dim() == 1:
        tensor = tensor.unsqueeze(0)
    return tensor.reshape(tensor.shape[0], tensor[0].numel() // tensor.shape[-1], tensor.shape[-1])[samples, places]


def _patches(conv: Any, inputs: torch.Tensor, samples: torch.Tensor, places: torch.Tensor) -> torch.Tensor:
    """im2col of ``inputs`` at the chosen output positions only."""
    if conv.padding_mode == "zeros":
        padded = F.pad(inputs, conv._reversed_padding_repeated_twice)
    else:
        padded = F.pad(inputs, conv._reversed_padding_repeated_twice, mode=conv.padding_mode)
    kh, kw = conv.kernel_size
    sh, sw = conv.stride
    dh, dw = conv.dilation
    out_w = (padded.shape[3] - dw * (kw - 1) - 1) // sw + 1
    top, left = (places // out_w) * sh, (places % out_w) * sw
    rows = torch.arange(kh, device=inputs.device) * dh
    cols = torch.arange(kw, device=inputs.device) * dw
    ys = (top[:, None] + rows[None, :])[:, :, None].expand(-1, kh, kw)
    xs = (left[:, None] + cols[None, :])[:, None, :].expand(-1, kh, kw)
    # (positions, channels, kh, kw): advanced indices apart put their dimension first
    patch = padded.permute(0, 2, 3, 1)[samples[:, None, None], ys, xs]  # (positions, kh, kw, channels)
    return patch.permute(0, 3, 1, 2).reshape(len(samples), inputs.shape[1] * kh * kw)
