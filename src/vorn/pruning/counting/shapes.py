"""Inputs other than the module's square RGB image: ``(C, H, W)`` for a
model with other channels or a non-square input.

The module measures a model on ``torch.zeros(bs, 3, size, size)``;
:func:`measured_on` installs, for a block, the same measurement on
``torch.zeros(bs, C, H, W)`` as its input cost, so the search, the fast
count (installed as its count) and the toolkit's own counts all measure
that input.
"""

import contextlib
from typing import Any, Callable, Iterator, Optional

import torch
from torch import nn

from vorn.pruning.engine import native
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.example_models import example_input
from vorn.pruning.options import Shape, sample_shape as sample_shape


def is_square_rgb(shape: Shape) -> bool:
    return len(shape) == 3 and shape[0] == 3 and shape[1] == shape[2]


def example_of(shape: Shape) -> torch.Tensor:
    """The example input the analysis traces: the module's own for a square RGB image."""
    if is_square_rgb(shape):
        return example_input(size=shape[1])
    return torch.randn(1, *shape, generator=torch.Generator().manual_seed(0))


def measure_on(shape: Shape, model: nn.Module, bs: int = 1) -> float:
    """MFLOPs of ``model`` on ``bs`` zero inputs of ``shape``, counted as the module counts."""
    count = native.current().count
    assert count is not None
    analysis = count(model=model.eval(), inputs=torch.zeros(bs, *shape))
    analysis.unsupported_ops_warnings(False)
    analysis.uncalled_modules_warnings(False)
    return float(analysis.total() / 1000000.0)


def input_cost_on(shape: Shape) -> Optional[Callable[..., float]]:
    """The module's measurement of a model on inputs of ``shape``, as a hook;
    None for a square RGB image, which the module's own measures."""
    if is_square_rgb(shape):
        return None

    def test_model_fvcore(model: nn.Module, size: Any = None, bs: int = 1) -> float:
        return measure_on(shape, model, bs)

    return test_model_fvcore


@contextlib.contextmanager
def measured_on(shape: Shape) -> Iterator[None]:
    """The module's measurement on inputs of ``shape`` for the block."""
    with native.installed(Hooks(input_cost=input_cost_on(shape))):
        yield
