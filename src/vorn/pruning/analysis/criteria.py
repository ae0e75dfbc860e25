"""Channel importance scores for gates, before normalisation.

The criteria work on an unpruned model and on gate members (see
:mod:`vorn.pruning.base.gates`); larger means more important. A gate
channel is read by every consumer listed in its gate (the layers after a
residual stream, the parts of a concatenation); the data-driven criteria
sum over them what removing the channel does to each.

- ``magnitude`` (data-free): the L2 norm of every weight the channel owns in
  its gate, that is the filters producing it, its normalisation scale and the
  kernel slices of the layers that read it.
- ``activation`` (data-driven): the channel's mean absolute value as its
  consumers see it, times the L2 norm of the consumer weights that read it,
  summed over consumers; an estimate of how strongly the channel drives the
  next layers on real data.
- ``taylor`` (data-driven): the change of the loss, to first order, when the
  channel is zeroed in every consumer at once, per sample, as a root mean
  square over the samples. The loss is the cross-entropy when the batches
  carry labels; without labels it is the distillation loss against the
  unpruned model (softened class scores, or squared error for other
  outputs). At the unpruned model that loss and its gradient are zero, so
  its first-order term is taken as the Fisher estimate does: with labels
  drawn from the model's softened distribution (for other outputs, targets
  with unit Gaussian noise), whose squared first-order terms average to the
  loss's second-order term.
- ``reconstruction`` (data-driven): what removing the channel costs each
  consumer once its other inputs are refitted by least squares, as the
  refit after a cut does (:mod:`vorn.pruning.compensation.refit`): on the
  consumer's input rows at sampled positions, with Gram matrix ``G`` and
  the columns ``J`` the channel feeds, ``tr(W_J^T ((G^-1)_JJ)^-1 W_J)``,
  the output standardised channel by channel (as the batch norm after it
  sees it); summed over consumers, then the square root. A channel that
  the other channels can stand in for costs little however large it is.
  Consumers with more than :data:`RECONSTRUCTION_MAX_INPUTS` inputs per
  group take the cost without a refit (the channel's own contribution).
"""

import math
from typing import Any, Dict, List, Optional

import numpy as np
import torch
from torch.nn import functional as F

from vorn.pruning.base import layer_features as features
from vorn.pruning.base.batches import batch_input, batch_labels
from vorn.pruning.base.gates import is_depthwise, reads_channels, weight_squares
from vorn.pruning.base.outputs import is_class_output, output_tensors

#: The data-driven criteria; "magnitude" needs no data.
DATA_CRITERIA = ("activation", "taylor", "reconstruction")
CRITERIA = ("magnitude",) + DATA_CRITERIA
TAYLOR_TEMPERATURE = 2.0
RECONSTRUCTION_POSITIONS = 20_000
RECONSTRUCTION_MAX_INPUTS = 8192
RECONSTRUCTION_RIDGE = 1e-3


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
    consumers = _consumers(model, layouts)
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


def taylor_scores(model, layouts, batches, *, temperature=TAYLOR_TEMPERATURE, seed=0):
    """One raw score array per gate layout; None for a gate with no weighted consumer.

    ``batches`` are whole batches (labels are looked for in them, see
    :func:`vorn.pruning.base.batches.batch_labels`). ``model`` must be in
    eval mode; its parameters get no gradients.
    """
    consumers = [c for c in _consumers(model, layouts) if not is_depthwise(c[2])]
    modules = list({module: None for _, _, module in consumers})
    generator = torch.Generator().manual_seed(seed)
    totals: List[Optional[torch.Tensor]] = [None] * len(layouts)
    count = 0
    for batch in batches:
        per_input = _first_order_terms(model, modules, batch, temperature, generator)
        samples = None
        per_gate: Dict[int, torch.Tensor] = {}
        for gate_index, member, module in consumers:
            if module not in per_input:
                continue
            terms = per_input[module]
            samples = terms.shape[0]
            gate = per_gate.setdefault(gate_index, torch.zeros(samples, layouts[gate_index].width, dtype=torch.float64))
            gate.index_add_(1, torch.tensor(member.channels), terms[:, torch.tensor(member.indices)])
        for gate_index, terms in per_gate.items():
            squares = terms.pow(2).sum(0)
            totals[gate_index] = squares if totals[gate_index] is None else totals[gate_index] + squares
        count += samples or 0
    if count == 0:
        raise ValueError("calibration_batches is empty; pass at least one input batch")
    return [None if total is None else (total / count).sqrt().numpy() for total in totals]


def _first_order_terms(model, modules, batch, temperature, generator):
    """Per consumer, per sample and input slice, the loss's first-order change when the slice is zeroed.

    Each consumer's input goes through a zero "tap" of its own, so the
    gradient a tap gets is the one through that consumer alone.
    """
    taps: Dict[Any, List[Any]] = {module: [] for module in modules}

    def tap(module, args):
        inputs = args[0]
        zero = torch.zeros_like(inputs, requires_grad=True)
        taps[module].append((inputs.detach().clone(), zero))
        return (inputs + zero, *args[1:])

    handles = [module.register_forward_pre_hook(tap) for module in modules]
    try:
        with torch.enable_grad():
            output = model(batch_input(batch))
            loss = _fisher_loss(output_tensors(output), batch_labels(batch), temperature, generator)
            zeros = [zero for calls in taps.values() for _, zero in calls]
            gradients = torch.autograd.grad(loss, zeros, allow_unused=True) if zeros else []
    finally:
        for handle in handles:
            handle.remove()
    gradient_of = {id(zero): gradient for zero, gradient in zip(zeros, gradients)}
    terms = {}
    for module, calls in taps.items():
        for inputs, zero in calls:
            gradient = gradient_of[id(zero)]
            if gradient is None:
                continue
            product = -(inputs.double() * gradient.double())
            # conv inputs are (N, C, ...), linear inputs (N, ..., F): sum all but samples and slices
            if _is_linear(module):
                product = product.reshape(product.shape[0], -1, product.shape[-1]).sum(1)
            else:
                product = product.flatten(2).sum(2)
            terms[module] = terms[module] + product if module in terms else product
    return terms


def _is_linear(module):
    return isinstance(module, torch.nn.Linear)


def _fisher_loss(tensors, labels, temperature, generator):
    """A loss summed over samples whose per-sample gradients are those of the criterion (see the module)."""
    if not tensors:
        raise ValueError("the model's output holds no tensor to take a loss of")
    if is_class_output(tensors):
        logits = tensors[0]
        if labels is not None and labels.shape == logits.shape[:1]:
            return F.cross_entropy(logits, labels.to(logits.device), reduction="sum")
        with torch.no_grad():
            drawn = torch.multinomial(F.softmax(logits.detach().double() / temperature, 1).cpu(), 1, generator=generator)
        return F.cross_entropy(logits / temperature, drawn[:, 0].to(logits.device), reduction="sum") * temperature
    loss = 0
    for tensor in tensors:
        if tensor.is_floating_point():
            noise = torch.randn(tensor.shape, generator=generator, dtype=torch.float64).to(tensor)
            loss = loss + (tensor * noise).sum() / max(1, tensor[0].numel() if tensor.dim() else 1)
    return loss


def reconstruction_scores(model, layouts, batches, *, max_positions=RECONSTRUCTION_POSITIONS, seed=0):
    """One raw score array per gate layout; None for a gate with no weighted consumer.

    ``batches`` yields input tensors; ``model`` must be in eval mode.
    """
    consumers = [c for c in _consumers(model, layouts) if features.is_refittable(c[2])]
    modules = list({module: None for _, _, module in consumers})
    batches = list(batches)
    if not batches:
        raise ValueError("calibration_batches is empty; pass at least one input batch")
    statistics = _input_statistics(model, modules, batches, max(1, math.ceil(max_positions / len(batches))), seed)
    costs: List[Optional[np.ndarray]] = [None] * len(layouts)
    for gate_index, member, module in consumers:
        if module not in statistics:
            continue
        if costs[gate_index] is None:
            costs[gate_index] = np.zeros(layouts[gate_index].width)
        costs[gate_index] += _removal_costs(module, member, layouts[gate_index].width, *statistics[module])
    return [None if cost is None else np.sqrt(cost) for cost in costs]


def _input_statistics(model, modules, batches, per_batch, seed):
    """Per consumer: the Gram matrix of its input rows (centred if it has a bias), the variance
    of each output and the number of rows, at up to ``per_batch`` positions of each batch."""
    generator = torch.Generator().manual_seed(seed)
    sums: Dict[Any, List[Any]] = {}

    def record(module, args, output):
        samples = output.shape[0] if output.dim() > 1 else 1
        pool = samples * features.positions_per_sample(module, output)
        chosen = torch.randperm(pool, generator=generator)[:per_batch]
        per_sample = features.positions_per_sample(module, output)
        where = (chosen // per_sample, chosen % per_sample)
        rows = features.input_rows(module, args[0], *where).double()
        outputs = features.output_rows(module, output, *where).double()
        entry = sums.setdefault(module, [0, 0, 0, 0, 0])
        # too wide for a refit-aware cost (see _removal_costs): the diagonal is all it needs
        wide = rows.shape[1] // features.groups_of(module) > RECONSTRUCTION_MAX_INPUTS
        entry[0] = entry[0] + (rows.pow(2).sum(0) if wide else rows.t() @ rows)
        entry[1] = entry[1] + rows.sum(0)
        entry[2] = entry[2] + outputs.sum(0)
        entry[3] = entry[3] + outputs.pow(2).sum(0)
        entry[4] += len(rows)

    handles = [module.register_forward_hook(record) for module in modules]
    try:
        with torch.no_grad():
            for batch in batches:
                model(batch)
    finally:
        for handle in handles:
            handle.remove()
    statistics = {}
    for module, (gram, row_sum, out_sum, out_squares, count) in sums.items():
        if module.bias is not None:
            mean = row_sum / count
            gram = gram - count * (mean * mean if gram.dim() == 1 else torch.outer(mean, mean))
        variance = (out_squares / count - (out_sum / count) ** 2).clamp_min(0)
        statistics[module] = (gram, variance, count)
    return statistics


def _removal_costs(module, member, width, gram, variance, count):
    """Per gate channel, the consumer's standardised output error once the channel is removed
    and the other inputs refitted (see the module's docstring)."""
    matrix = features.weight_matrix(module).double()  # (groups, rows per group, outputs per group)
    groups, rows_per_group, outs = matrix.shape
    per_slice = 1 if _is_linear(module) else module.kernel_size[0] * module.kernel_size[1]
    # a dead output would weigh without bound: floor the variances
    scale = variance.clamp_min(1e-6 * float(variance.mean()) + 1e-300).rsqrt()
    costs = np.zeros(width)
    for g in range(groups):
        block = slice(g * rows_per_group, (g + 1) * rows_per_group)
        local_gram = gram[block] if gram.dim() == 1 else gram[block, block]
        dim = local_gram.shape[0]
        trace = float(local_gram.sum() if gram.dim() == 1 else torch.trace(local_gram))
        if trace <= 0 or not math.isfinite(trace):
            continue
        weights = matrix[g] * scale[g * outs:(g + 1) * outs]  # standardised outputs
        columns = {}
        for index, channel in zip(member.indices.tolist(), member.channels.tolist()):
            first = index * per_slice - g * rows_per_group
            if 0 <= first < rows_per_group:
                columns.setdefault(channel, []).extend(range(first, first + per_slice))
        if dim > RECONSTRUCTION_MAX_INPUTS:
            diagonal = local_gram if gram.dim() == 1 else torch.diagonal(local_gram)
            for channel, cols in columns.items():
                costs[channel] += float((weights[cols].pow(2).sum(1) * diagonal[cols]).sum()) / count
            continue
        inverse = torch.linalg.inv(local_gram + torch.eye(dim, dtype=torch.float64) * (RECONSTRUCTION_RIDGE * trace / dim))
        for channel, cols in columns.items():
            index = torch.tensor(cols)
            block_inverse = inverse[index][:, index]
            chosen = weights[index]
            costs[channel] += float((chosen * torch.linalg.solve(block_inverse, chosen)).sum()) / count
    return costs


def _consumers(model, layouts):
    """(gate index, member, module) of every weighted layer reading a gate's channels."""
    return [
        (gate_index, member, model.get_submodule(member.target))
        for gate_index, layout in enumerate(layouts)
        for member in layout.members
        if not member.is_parameter and reads_channels(model.get_submodule(member.target), member.role)
    ]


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
