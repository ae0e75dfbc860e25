"""Genetic channel-pruning search (native extension module).

`genetic_selection` runs the whole search; the other functions are its
building blocks and can be used on their own, for instance to assemble the
same DEAP toolbox with a parallel map (see examples/parallel_search.py).

Terms used below:

- criteria_label: gate name -> {"criteria": importance per channel (larger is
  more important), "label": the channel labels, same length}, as
  `vorn.pruning.prune_strategy.get_criteria_label_dict` returns it. Its
  iteration order is the gate order.
- configuration: one entry per gate, in gate order: how many of the gate's
  least important channels to prune.
- individual: a 1 x G integer array whose row 0 is a configuration (the
  search's individuals are DEAP `creator` subclasses of `numpy.ndarray`).
- cost: millions of FLOPs (fvcore) for latency_type "mac", otherwise the
  latency that `vorn.latency.latency_estimator.PytorchLatencyEstimator`
  reports on the current CUDA device.
"""

from typing import Any, List, Mapping, SupportsIndex, Tuple, TypeVar

import numpy as np
import numpy.typing as npt
import torch

from vorn.pruning.pruning_info import ModelPruningInfo

_CriteriaLabel = Mapping[str, Mapping[str, npt.NDArray[Any]]]
_Individual = TypeVar("_Individual", bound=npt.NDArray[Any])
_Scalar = TypeVar("_Scalar", bound=np.generic)

# A randomly drawn configuration leaves every gate more than this many
# channels, and more than this share of them. Rebinding either changes
# later draws.
_MIN_CHANNELS_NUMBER: int
_MIN_CHANNELS_FRACTION: float

def test_model_latency_estimator(
    model: torch.nn.Module, bs: int, size: int, runs_num: int = 10, latency_type: str = "cuda"
) -> float:
    """Latency of `model` on a (bs, 3, size, size) batch of ones on the current
    CUDA device: 10 untimed warm-up passes, then `runs_num` timed passes
    recorded by PytorchLatencyEstimator(model, latency_type=latency_type).
    Needs CUDA."""

def test_model_fvcore(model: torch.nn.Module, size: int = 640, bs: int = 1) -> float:
    """Millions of FLOPs fvcore counts for one forward pass of `model` (put in
    eval mode) on a (bs, 3, size, size) batch of zeros."""

def eval_max_gates(
    individual: npt.ArrayLike, criteria_label: _CriteriaLabel
) -> Tuple[np.floating[Any]]:
    """Sum of the criteria of all gates, concatenated in gate order and indexed
    with `individual`, as a one-value fitness tuple."""

def prune_network_and_measure_speed(
    individual: npt.NDArray[Any],
    criteria_label: _CriteriaLabel,
    model_for_pruning: torch.nn.Module,
    pruning_info: ModelPruningInfo,
    latency_type: str = "mac",
    **kwargs: Any,
) -> float:
    """Prune a copy of `model_for_pruning` as row 0 of `individual` says (the
    least important channels of every gate) and return the copy's cost.

    `latency_type` "mac" counts MFLOPs, anything else measures latency (CUDA).
    Reads the keyword options `size` (input height and width; required in
    practice) and `bs` (batch size, default 1); others are ignored. The model
    is not changed. Raises TypeError if `latency_type` is not exactly a str
    (or None)."""

def select_most_useless(
    criteria: npt.ArrayLike, label: npt.NDArray[_Scalar], prune_channels_num: SupportsIndex
) -> npt.NDArray[_Scalar]:
    """The labels of the `prune_channels_num` channels with the smallest
    criteria, least important first."""

def eval_max_gates_with_performance_penalty(
    individual: npt.NDArray[Any],
    criteria_label: _CriteriaLabel,
    model_for_pruning: torch.nn.Module,
    pruning_info: ModelPruningInfo,
    **kwargs: Any,
) -> Tuple[np.float64]:
    """The search's fitness, as a one-value tuple: the sum of the criteria the
    individual keeps minus 1200 * ((cost - speed_restriction) /
    speed_restriction) ** 2, with the cost measured by
    prune_network_and_measure_speed.

    Keyword options: `latency_type` and `speed_restriction` (same unit as the
    cost) are required (KeyError otherwise); `size`, `bs` and any others are
    passed on."""

def cxTwoPointCopy(ind1: _Individual, ind2: _Individual) -> Tuple[_Individual, _Individual]:
    """Two-point crossover of row 0, in place; returns both individuals. Draws
    the points from Python's `random` module."""

def initialize_pruning_configuration(criteria_label: _CriteriaLabel) -> npt.NDArray[np.int_]:
    """A random configuration: for a gate of c channels, between 1 and
    min(c - _MIN_CHANNELS_NUMBER, int(c * (1 - _MIN_CHANNELS_FRACTION))) - 1
    channels to prune, drawn from NumPy's global generator. Gates with fewer
    than 18 channels leave no room and raise ValueError."""

def mutate_individual(
    ind1: _Individual, criteria_label: _CriteriaLabel, mutate_single_gate_proba: float
) -> Tuple[_Individual]:
    """Replace each gate's entry of row 0, with probability
    `mutate_single_gate_proba`, by a fresh random draw; in place, returns a
    one-element tuple as DEAP expects."""

def each_layer_same_pruning_rate_individual(criteria_label: _CriteriaLabel, pruning_ratio: float) -> float:
    """The criteria kept when every gate loses int(pruning_ratio * channels)
    of its least important channels (the search's baseline fitness)."""

def genetic_selection(
    model: torch.nn.Module, pruning_info: ModelPruningInfo, pruning_ratio: float, **kwargs: Any
) -> List[int]:
    """Search, with DEAP (200 individuals, 50 generations), how many channels to
    prune per gate, and return the labels of the channels to prune.

    `pruning_ratio` sets the equal-rate configuration that seeds the
    population. Keyword options, handed to every evaluation:

    - latency_type (required): "mac" to count FLOPs with fvcore; any other
      value is passed to PytorchLatencyEstimator and needs CUDA.
    - speed_restriction (required): the target cost, in MFLOPs for "mac",
      otherwise in the estimator's latency unit.
    - size (needed in practice): input height and width, in pixels.
    - bs: batch size of the measured input (default 1).

    Writes the criteria of every gate to "info.yaml" in the current directory,
    prints the set-up, DEAP's log book, the final population and the hall of
    fame. `model` and `pruning_info` are not changed. The labels are elements
    of the toolkit's label arrays (NumPy integers), gate by gate; pass them to
    `vorn.pruning.prune.prune_model` as `prune_labels`."""
