"""Re-estimating the batch-norm statistics of a model on data.

A pruned model computes other activations than the model it was cut from,
so the running means and variances its batch norms kept are wrong for it,
often badly enough that it answers near chance until they are recomputed:

    from vorn.pruning.batch_norm import reestimate_batch_norm
    reestimate_batch_norm(pruned, loader)  # a DataLoader of training batches; labels are not needed

No weight changes and no gradient is computed; a few thousand samples are
usually enough.
"""

import warnings
from typing import Any, Iterable, Optional, Tuple

import torch
from torch import nn

from vorn.pruning.base.batches import INPUT_KEYS, batch_input
from vorn.pruning.errors import VornWarning

__all__ = ["reestimate_batch_norm", "NoBatchNormWarning", "INPUT_KEYS"]

_Norm = nn.modules.batchnorm._BatchNorm


class NoBatchNormWarning(VornWarning):
    """The model has no batch norm with running statistics: nothing was re-estimated."""


def reestimate_batch_norm(
    model: nn.Module, batches: Iterable[Any], *, input_key: Optional[str] = None, max_batches: Optional[int] = None
) -> int:
    """Recompute the running statistics of ``model``'s batch norms on ``batches``.

    Every batch norm that keeps running statistics (``track_running_stats``,
    as ``BatchNorm1d/2d/3d`` and ``SyncBatchNorm`` do by default) forgets
    them and takes, over the batches, the cumulative average of each
    batch's mean and unbiased variance (PyTorch's ``momentum=None``), so
    with batches of equal size the means are those of all the samples
    seen. Afterwards each norm's ``momentum`` is what it was,
    ``num_batches_tracked`` counts the batches, and every module of the
    model is in training or eval mode as before. Weights, biases and every
    other buffer are left alone; dropout and the like run in eval mode
    meanwhile.

    A batch is an input tensor, or a tuple or list whose first item is the
    input, or a dict holding it under ``input_key`` (by default the first
    of :data:`INPUT_KEYS` present); the model is called as
    ``model(input)``, with tensor inputs moved to the device of its
    parameters, and whatever it returns (a tensor, tuple, list or dict) is
    not looked at. ``max_batches`` stops after that many batches.

    Returns the number of batch norms re-estimated. A model without any
    is left as it is, with a :class:`NoBatchNormWarning`. ValueError if
    ``batches`` holds no batch or a batch holds no input; on any error the
    statistics are as they were before the call.
    """
    norms = [m for m in model.modules() if isinstance(m, _Norm) and _tracks_statistics(m)]
    if not norms:
        warnings.warn(
            f"{type(model).__name__} has no batch norm with running statistics: nothing to re-estimate",
            NoBatchNormWarning, stacklevel=2,
        )
        return 0
    modes = [(module, module.training) for module in model.modules()]
    saved = [_statistics(norm) for norm in norms]
    device = next((p.device for p in model.parameters()), None)
    try:
        model.eval()
        for norm in norms:
            norm.reset_running_stats()
            norm.momentum = None
            norm.train()
        seen = _run(model, batches, input_key, max_batches, device)
        if seen == 0:
            raise ValueError("batches is empty: re-estimating the batch norms needs at least one batch")
    except BaseException:
        for norm, statistics in zip(norms, saved):
            _restore_statistics(norm, statistics)
        raise
    finally:
        for norm, (momentum, *_) in zip(norms, saved):
            norm.momentum = momentum
        for module, training in modes:
            module.training = training
    return len(norms)


def _tracks_statistics(norm: Any) -> bool:
    return bool(norm.track_running_stats) and norm.running_mean is not None and norm.running_var is not None


def _statistics(norm: Any) -> Tuple[Any, ...]:
    tracked = norm.num_batches_tracked
    return (
        norm.momentum, norm.running_mean.clone(), norm.running_var.clone(),
        None if tracked is None else tracked.clone(),
    )


def _restore_statistics(norm: Any, statistics: Tuple[Any, ...]) -> None:
    _, mean, var, tracked = statistics
    with torch.no_grad():
        norm.running_mean.copy_(mean)
        norm.running_var.copy_(var)
        if tracked is not None:
            norm.num_batches_tracked.copy_(tracked)


def _run(model: nn.Module, batches: Iterable[Any], input_key: Optional[str], limit: Optional[int], device: Any) -> int:
    seen = 0
    with torch.no_grad():
        for batch in batches:
            if limit is not None and seen >= limit:
                break
            inputs = batch_input(batch, input_key)
            if isinstance(inputs, torch.Tensor) and device is not None:
                inputs = inputs.to(device)
            model(inputs)
            seen += 1
    return seen

