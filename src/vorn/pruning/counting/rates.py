"""Configurations the run compares the search with: the equal pruning rate
that reaches a target, and what a configuration keeps."""

from typing import Callable, Dict, Iterable, List, Tuple

from torch import nn

from vorn.pruning.engine import bounds, native
from vorn.pruning.pruning_info import Label, ModelPruningInfo


def mflops(model: nn.Module, size: int) -> float:
    """The model's MFLOPs on one image of ``size`` x ``size``, as the search counts them."""
    return native.input_cost(model, size)


def equal_rate_counts(info: ModelPruningInfo, rate: float) -> List[int]:
    """Channels pruned per gate at an equal rate, truncated as the search's seed is."""
    return [int(gate.size * rate) for gate in info.gates]


def labels_for_counts(info: ModelPruningInfo, counts: Iterable[int]) -> List[Label]:
    """The labels of each gate's least important channels, as many as ``counts`` says."""
    labels: List[Label] = []
    for gate, count in zip(info.gates, counts):
        labels.extend(native.least_useful(gate.criteria, gate.labels, count))
    return sorted(set(labels))


def equal_rate_for(
    info: ModelPruningInfo, target: float, cost: Callable[[List[Label]], float], steps: int = 30
) -> float:
    """The equal pruning rate whose pruned model comes closest to ``target``.

    The cost falls as the rate grows, in steps (counts are truncated), so a
    bisection on the rate finds the two steps around the target; the closer
    of them wins. The rate stays within the search's own bounds (every gate
    keeps what a random configuration leaves it at least).
    """
    costs: Dict[Tuple[int, ...], float] = {}

    def cost_at(rate: float) -> float:
        counts = tuple(equal_rate_counts(info, rate))
        if counts not in costs:
            costs[counts] = cost(labels_for_counts(info, counts))
        return costs[counts]

    low, high = 0.0, highest_rate(info)
    if cost_at(low) <= target:
        return low
    if cost_at(high) >= target:
        return high
    for _ in range(steps):
        middle = (low + high) / 2
        if cost_at(middle) > target:
            low = middle
        else:
            high = middle
    return min((low, high), key=lambda rate: abs(cost_at(rate) - target))


def highest_rate(info: ModelPruningInfo) -> float:
    """The highest equal rate within the bounds the search draws its random
    configurations from, as the module's constants are bound now."""
    return max(0.0, min(bounds.most_removed(gate.size) / gate.size for gate in info.gates))


def kept_channels(info: ModelPruningInfo, labels: Iterable[Label]) -> List[int]:
    removed = {gate.name: len(channels) for gate, channels in info.resolve_labels(labels)}
    return [gate.size - removed.get(gate.name, 0) for gate in info.gates]


def kept_importance(info: ModelPruningInfo, labels: Iterable[Label]) -> float:
    removed = sum(float(gate.criteria[channels].sum()) for gate, channels in info.resolve_labels(labels))
    return float(sum(gate.criteria.sum() for gate in info.gates)) - removed


def most_pruned_labels(info: ModelPruningInfo) -> List[Label]:
    """The labels of the configuration the search can prune furthest: every
    gate at the most its draws remove, as the module's constants are bound now."""
    return labels_for_counts(info, [bounds.most_removed(gate.size) for gate in info.gates])
