"""Inputs other than the module's square RGB image: ``(C, H, W)`` for a
model with other channels or a non-square input.

The module measures a model on ``torch.zeros(bs, 3, size, size)`` through
its ``test_model_fvcore`` global, which it looks up at every evaluation;
:func:`measured_on` rebinds it, for a block, to the same measurement on
``torch.zeros(bs, C, H, W)``, so the search, the fast count (which
rebinds the ``FlopCountAnalysis`` it calls) and the toolkit's own counts
all measure that input.
"""

import contextlib
from typing import Any, Iterator

import torch
from torch import nn

import vorn.pruning.genetic_selection as gs
from vorn.pruning.base.rebinding import rebound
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
    analysis = gs.FlopCountAnalysis(model=model.eval(), inputs=torch.zeros(bs, *shape))  # type: ignore[attr-defined]
    analysis.unsupported_ops_warnings(False)
    analysis.uncalled_modules_warnings(False)
    return float(analysis.total() / 1000000.0)


@contextlib.contextmanager
def measured_on(shape: Shape) -> Iterator[None]:
    """The module's measurement on inputs of ``shape`` for the block (nothing changes for a square RGB one)."""
    if is_square_rgb(shape):
        yield
        return

    def test_model_fvcore(model: nn.Module, size: Any = None, bs: int = 1) -> float:
        return measure_on(shape, model, bs)

    with rebound(gs, "test_model_fvcore", test_model_fvcore):
        yield
