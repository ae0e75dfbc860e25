"""Using vorn.pruning.genetic_selection from type-checked code.

The extension ships stubs (genetic_selection.pyi, with a py.typed marker), so
editors and type checkers know every function's parameters, defaults and
return types. The tests run `mypy --strict` on this file against the
installed package. Run it to watch the building blocks work on made-up
criteria and count the FLOPs of a small model:

    .venv/bin/python examples/typed_usage.py
"""

from __future__ import annotations

import random
from typing import Any

import numpy as np
import numpy.typing as npt
import torch

from vorn.pruning import genetic_selection as gs
from vorn.pruning.pruning_info import ModelPruningInfo

CriteriaLabel = dict[str, dict[str, npt.NDArray[Any]]]


def made_up_criteria(channels: list[int], seed: int = 0) -> CriteriaLabel:
    """Random criteria and consecutive labels, shaped like the toolkit's."""
    rng = np.random.default_rng(seed)
    criteria_label: CriteriaLabel = {}
    first = 0
    for i, count in enumerate(channels):
        criteria_label[f"gate{i}"] = {"criteria": rng.random(count), "label": np.arange(first, first + count)}
        first += count
    return criteria_label


def labels_to_prune(criteria_label: CriteriaLabel, configuration: npt.NDArray[np.int_]) -> list[int]:
    """What genetic_selection returns for its best configuration."""
    labels: list[int] = []
    for count, record in zip(configuration, criteria_label.values()):
        labels.extend(int(label) for label in gs.select_most_useless(record["criteria"], record["label"], count))
    return labels


def search_to_flop_target(model: torch.nn.Module, pruning_info: ModelPruningInfo, mflops: float, size: int) -> list[int]:
    """The full search (200 individuals, 50 generations, one prune and FLOP
    count per evaluation): labels of the channels to prune so that the model
    lands near `mflops` millions of FLOPs on size x size inputs."""
    return gs.genetic_selection(model, pruning_info, 0.3, latency_type="mac", speed_restriction=mflops, size=size, bs=1)


def main() -> None:
    random.seed(0)  # crossover points
    np.random.seed(0)  # configurations and mutation
    criteria_label = made_up_criteria([32, 64, 64, 128])

    # Individuals are 1 x G arrays whose row 0 is a configuration.
    mother = gs.initialize_pruning_configuration(criteria_label)[np.newaxis, :]
    father = gs.initialize_pruning_configuration(criteria_label)[np.newaxis, :]
    child, _ = gs.cxTwoPointCopy(mother.copy(), father.copy())
    (mutant,) = gs.mutate_individual(child, criteria_label, 0.5)

    # Labels are 0 .. N-1 here, so they double as indices into all criteria.
    pruned = labels_to_prune(criteria_label, mutant[0])
    kept_channels = np.setdiff1d(np.arange(sum(len(r["label"]) for r in criteria_label.values())), pruned)
    (kept,) = gs.eval_max_gates(kept_channels, criteria_label)
    baseline = gs.each_layer_same_pruning_rate_individual(criteria_label, 0.3)
    print("mutant configuration:", mutant[0])
    print(f"criteria kept: {kept:.3f} (every gate pruned by 30%: {baseline:.3f})")
    print("labels to prune:", len(pruned))

    model = torch.nn.Sequential(torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.ReLU(), torch.nn.Conv2d(16, 8, 1))
    print(f"model cost: {gs.test_model_fvcore(model, size=32):.3f} MFLOPs")
    print("random draws keep more than", gs._MIN_CHANNELS_NUMBER, "channels per gate")


if __name__ == "__main__":
    main()
