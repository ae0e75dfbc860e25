"""Channel importance scores for gates, before normalisation.

Both criteria work on an unpruned model and on gate members (see
:mod:`vorn.pruning.base.gates`); larger means more important.

- ``magnitude`` (data-free): the L2 norm of every weight the channel owns in
  its gate, that is the filters producing it, its normalisation scale and the
  kernel slices of the layers that read it.
- ``activation`` (data-driven): the channel's mean absolute value as its
  consumers see it, times the L2 norm of the consumer weights that read it,
  summed over consumers; an estimate of how strongly the channel drives the
  next layers on real data.
"""

import numpy as np
import torch

from vorn.pruning.base.gates import reads_channels, weight_squares


def magnitude_scores(model, layouts):
    """One raw score array per gate layout, one score per root channel."""
    scores = []
    for layout in layouts:
        squares = np.zeros(layout.width)
        for member in layout.members:
            member_squares = _member_squares(model, member)
            if member_squares is not None:
                np.add.at(squares, member.channels, member_squares[member.indices])
        scores.append(np.sqrt(squares))
    return scores


def activation_scores(model, layouts, batches):
    """One raw score array per gate layout; None for a gate with no weighted consumer.

    Runs ``model`` on every batch with no gradients; ``model`` must be in
    eval mode so the batches leave its buffers alone.
    """
    consumers = [
        (gate_index, member, model.get_submodule(member.target))
        for gate_index, layout in enumerate(layouts)
        for member in layout.members
        if not member.is_parameter and reads_channels(model.get_submodule(member.target), member.role)
    ]
    mean_inputs = _mean_abs_inputs(model, {module for _, _, module in consumers}, batches)
    scores = [None] * len(layouts)
    for gate_index, member, module in consumers:
        if module not in mean_inputs:  # never called on these inputs
            continue
        if scores[gate_index] is None:
            scores[gate_index] = np.zeros(layouts[gate_index].width)
        reading_weight = np.sqrt(weight_squares(module, member.role))
        contribution = (mean_inputs[module] * reading_weight)[member.indices]
        np.add.at(scores[gate_index], member.channels, contribution)
    return scores


def _mean_abs_inputs(model, modules, batches):
    """Mean absolute value of each input feature of each module over the batches."""
    totals, counts = {}, {}

    def record(module, args):
        features = args[0].detach().abs().double()
        # conv inputs are (N, C, ...); linear inputs are (..., F)
        dim = 1 if isinstance(module, torch.nn.modules.conv._ConvNd) else features.dim() - 1
        per_feature = features.transpose(0, dim).reshape(features.shape[dim], -1)
        totals[module] = totals.get(module, 0) + per_feature.sum(1)
        counts[module] = counts.get(module, 0) + per_feature.shape[1]

    hooks = [module.register_forward_pre_hook(record) for module in modules]
    try:
        with torch.no_grad():
            seen = 0
            for batch in batches:
                model(batch)
                seen += 1
    finally:
        for hook in hooks:
            hook.remove()
    if seen == 0:
        raise ValueError("calibration_batches is empty; pass at least one input batch")
    return {module: (totals[module] / counts[module]).numpy() for module in totals}


def _member_squares(model, member):
    """Sum of squared weights of each slice of the member's dimension, or None."""
    if not member.is_parameter:
        return weight_squares(model.get_submodule(member.target), member.role)
    squares = model.get_parameter(member.target).detach().double().pow(2)
    dim = member.pruning_dim % squares.dim()
    return squares.transpose(0, dim).reshape(squares.shape[dim], -1).sum(1).numpy()


def normalise(scores):
    """Scale the scores of all gates together so that they sum to 1.

    A common factor keeps the comparison between gates. Scores that sum to
    zero (all weights zero, or a dead calibration set) become uniform.
    """
    total = float(sum(score.sum() for score in scores))
    if not np.isfinite(total) or total <= 0:
        channels = sum(len(score) for score in scores)
        return [np.full(len(score), 1.0 / channels) for score in scores]
    return [score / total for score in scores]
