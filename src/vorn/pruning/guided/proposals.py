"""Configurations proposed by ``genetic_selection`` itself, steered by
per-gate weights on the criteria it is handed.

The module maximises the criteria a configuration keeps minus its FLOP
penalty. Handing it criteria in each gate's own order of channels (see
:func:`weighted_criteria`), times a weight per gate, leaves which channels
of a gate go unchanged and moves only how many each gate loses: a heavier
gate keeps more. A search here installs those criteria as the module's
(:mod:`vorn.pruning.engine.native`); the module and its genetic operators
run as they are.

Such searches are cheap with :class:`CountCost`: a configuration's FLOPs
follow the channel counts as a polynomial of degree two (a layer's cost is
its input channels times its output channels times a constant), so a
few dozen counts of real pruned models fix it, and random configurations
must then be counted exactly alike before it stands in for the module's
measurement of a candidate.
"""

import itertools
import os
import random
import tempfile
import warnings
from typing import Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
from torch import nn

from vorn.pruning.counting.rates import kept_channels, labels_for_counts
from vorn.pruning.engine import bounds, native
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.prune_strategy import CriteriaLabelDict, get_criteria_label_dict
from vorn.pruning.pruning_info import Label, ModelPruningInfo

Counts = Tuple[int, ...]

_MFLOPS = 1_000_000.0  # the module's unit
#: What the criteria of a steered search add up to (the module's own sum to 1).
CRITERIA_SUM = 10.0
_CHECKS = 3
# beyond this many probes a fitted count costs more than it saves
_MOST_PROBES = bounds.EXPECTED_EVALUATIONS // 2


class CountCost:
    """The FLOPs of the configuration with ``counts`` channels removed per
    gate, as the search's count gives them, from the counts alone."""

    def __init__(self, twice_base: int, twice_linear: np.ndarray, twice_square: np.ndarray, pairs: np.ndarray) -> None:
        # everything doubled so that it stays integer: the square terms are halves
        self.twice_base, self.twice_linear, self.twice_square, self.pairs = twice_base, twice_linear, twice_square, pairs

    @classmethod
    def fit(cls, info: ModelPruningInfo, mflops_of: Callable[[List[Label]], float], seed: int = 0) -> Optional["CountCost"]:
        """The cost fitted on counts of pruned models by ``mflops_of``
        (labels -> MFLOPs), or None if it does not reproduce them exactly."""
        gates = len(info.gates)
        if 1 + 2 * gates + gates * (gates - 1) // 2 > _MOST_PROBES:
            return None

        def total(counts: Sequence[int]) -> int:
            return round(mflops_of(labels_for_counts(info, counts)) * _MFLOPS)

        def unit(*positions: int) -> List[int]:
            counts = [0] * gates
            for position in positions:
                counts[position] += 1
            return counts

        base = total([0] * gates)
        one = np.array([total(unit(g)) for g in range(gates)], dtype=np.int64)
        two = np.array([total(unit(g, g)) for g in range(gates)], dtype=np.int64)
        pairs = np.zeros((gates, gates), dtype=np.int64)
        for i, j in itertools.combinations(range(gates), 2):
            pairs[i, j] = total(unit(i, j)) - one[i] - one[j] + base
        twice_square = two - 2 * one + base
        fitted = cls(2 * base, 2 * (one - base) - twice_square, twice_square, pairs)
        generator = np.random.default_rng(seed)
        most = [bounds.most_removed(gate.size) for gate in info.gates]
        for _ in range(_CHECKS):
            counts = [int(generator.integers(0, m + 1)) for m in most]
            if fitted.total(counts) != total(counts):
                return None
        return fitted

    def total(self, counts: Sequence[int]) -> int:
        removed = np.asarray(counts, dtype=np.int64)
        twice = (self.twice_base + int(self.twice_linear @ removed) + int(self.twice_square @ (removed * removed))
                 + 2 * int(removed @ self.pairs @ removed))
        return twice // 2

    def __call__(self, counts: Sequence[int]) -> float:
        return self.total(counts) / _MFLOPS

    def measure(self, individual: np.ndarray, *args: object, **kwargs: object) -> float:
        """The module's measurement of a candidate, as a hook."""
        return self(individual[0])


def removed_counts(info: ModelPruningInfo, labels: Sequence[Label]) -> Counts:
    return tuple(gate.size - kept for gate, kept in zip(info.gates, kept_channels(info, labels)))


def shaped(criteria: np.ndarray) -> np.ndarray:
    """A gate's criteria replaced by their ranks over its size: the same
    order of channels, rising evenly from the least important to the most."""
    ranks = np.empty(len(criteria))
    ranks[np.argsort(criteria, kind="stable")] = np.arange(1, len(criteria) + 1)
    return ranks / len(criteria)


def weighted_criteria(info: ModelPruningInfo, weights: Union[Sequence[float], np.ndarray]) -> CriteriaLabelDict:
    """The criteria the steered searches are handed: each gate's
    :func:`shaped`, times its weight, all of them scaled to a sum of
    :data:`CRITERIA_SUM`.

    Weight-magnitude criteria are nearly flat within a trained gate, so the
    criteria a configuration keeps fall almost linearly with its channel
    counts and the module's optimum jumps between extreme configurations
    as weights change; shaped criteria give it one optimum inside the
    bounds, which the weights move smoothly. The larger sum makes the
    criteria outweigh the FLOP penalty's noise among configurations near
    the target (they are moved onto it afterwards).
    """
    criteria = get_criteria_label_dict(info)
    for weight, record in zip(weights, criteria.values()):
        record["criteria"] = shaped(record["criteria"]) * float(weight)
    total = sum(float(record["criteria"].sum()) for record in criteria.values())
    for record in criteria.values():
        record["criteria"] = record["criteria"] * (CRITERIA_SUM / total)
    return criteria


def neutral_weights(info: ModelPruningInfo, counts: Sequence[int], cost: Callable[[Sequence[int]], float]) -> np.ndarray:
    """Weights under which removing one more channel of any gate at
    ``counts`` trades shaped criteria for FLOPs at the same rate: the
    steered search then starts out near ``counts`` (the equal rate)."""
    here = cost(counts)
    weights = []
    for g, gate in enumerate(info.gates):
        step = list(counts)
        step[g] += 1
        saved = max(here - cost(step), 1e-12)
        next_out = (min(counts[g], gate.size - 1) + 1) / gate.size  # its shaped criterion
        weights.append(saved / next_out)
    weights_array = np.asarray(weights)
    return np.asarray(weights_array / np.exp(np.log(weights_array).mean()))


def propose(model: nn.Module, info: ModelPruningInfo, rate: float, target: float, size: int,
            weights: Union[Sequence[float], np.ndarray], seed: int, cost: Optional[CountCost]) -> Counts:
    """The channels per gate ``genetic_selection`` removes with its
    criteria weighted by ``weights``, its generators seeded with ``seed``;
    its report and its criteria file go nowhere."""
    random.seed(seed)
    np.random.seed(seed % 2**32)
    criteria = weighted_criteria(info, weights)
    with tempfile.TemporaryDirectory() as folder, open(os.devnull, "w") as nowhere, warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # DEAP's creator, making its classes again
        hooks = Hooks(criteria=lambda _: criteria, measurement=cost.measure if cost is not None else None,
                      folder=folder, output=nowhere)
        with native.installed(hooks):
            labels = native.search(model, info, rate, target, size)
    return removed_counts(info, labels)


class Proposer:
    """:func:`propose` with all but the weights and the seed given: what a worker of the data phase holds."""

    def __init__(self, model: nn.Module, info: ModelPruningInfo, rate: float, target: float, size: int,
                 cost: Optional[CountCost]) -> None:
        self.model, self.info, self.rate, self.target, self.size, self.cost = model, info, rate, target, size, cost

    def __call__(self, item: Tuple[Union[Sequence[float], np.ndarray], int]) -> Counts:
        weights, seed = item
        return propose(self.model, self.info, self.rate, self.target, self.size, weights, seed, self.cost)


def proposal_seeds(seed: int, count: int, start: int) -> List[int]:
    """Seeds of the proposal searches ``start .. start + count - 1`` of a run seeded ``seed``."""
    return [(seed * 1_000_003 + index) % 2**63 for index in range(start, start + count)]

