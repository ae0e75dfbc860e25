"""Using vorn.pruning.genetic_selection and the pruning toolkit from
type-checked code.

The extension ships stubs (genetic_selection.pyi) and the toolkit is
annotated, and the package has a py.typed marker, so editors and type
checkers know every function's parameters, defaults and return types. The
tests run `mypy --strict` on this file against the installed package. Run it
to watch the search's building blocks work on made-up criteria, count the
FLOPs of a small model, then prune a bundled model at an equal rate and time
it:

    .venv/bin/python examples/typed_usage.py
"""

from __future__ import annotations

import random
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt
import torch

from vorn.latency.latency_estimator import PytorchLatencyEstimator
from vorn.pruning import example_models
from vorn.pruning import genetic_selection as gs
from vorn.pruning.prune import prune_model
from vorn.pruning.prune_strategy import get_criteria_label_dict
from vorn.pruning.pruning_info import Gate, ModelPruningInfo

CriteriaLabel = dict[str, dict[str, npt.NDArray[Any]]]
Model = TypeVar("Model", bound=torch.nn.Module)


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


def equal_rate_configuration(criteria_label: CriteriaLabel, ratio: float) -> npt.NDArray[np.int_]:
    """int(ratio * c) channels to prune from every gate of c channels."""
    return np.array([int(ratio * len(record["label"])) for record in criteria_label.values()])


def pruned_copy(model: Model, pruning_info: ModelPruningInfo, labels: list[int]) -> Model:
    """A copy of `model`, of its own class, without the labelled channels."""
    return prune_model(model=model, pruning_info=pruning_info, prune_labels=labels, inplace=False)


def first_pruned(pruning_info: ModelPruningInfo, labels: list[int]) -> tuple[str, int]:
    """Gate name and channel index of the first label."""
    return pruning_info.locate(labels[0])


def channel_count(pruning_info: ModelPruningInfo) -> int:
    return pruning_info.num_channels


def gate_size(pruning_info: ModelPruningInfo, name: str) -> int:
    gate: Gate = pruning_info.gate(name)
    return gate.size


def mean_latency_ms(model: torch.nn.Module, inputs: torch.Tensor, runs: int) -> float:
    """Mean CPU time of `runs` forward passes, after one untimed warm-up pass."""
    estimator = PytorchLatencyEstimator(model, latency_type="cpu")
    with torch.no_grad():
        model(inputs)
        for _ in range(runs):
            estimator.record_item(inputs.shape[0])
            model(inputs)
    for handle in estimator._registered_hooks:
        handle.remove()
    mean_ms, records = estimator.get_latencies()
    print(f"timed {len(records)} passes of batch size {records[0].batch_size}")
    return mean_ms


def prune_bundled_model(ratio: float, size: int) -> None:
    """Criteria from the toolkit, pruned at an equal rate, costed and timed."""
    model = example_models.plain_convnet()
    inputs = example_models.example_input(size=size)
    pruning_info = ModelPruningInfo.from_model(model, inputs)
    criteria_label = get_criteria_label_dict(pruning_info)
    labels = labels_to_prune(criteria_label, equal_rate_configuration(criteria_label, ratio))
    pruned = pruned_copy(model, pruning_info, labels)
    gate, channel = first_pruned(pruning_info, labels)
    print(
        f"pruned {len(labels)} of {channel_count(pruning_info)} channels: "
        f"{gs.test_model_fvcore(model, size=size):.3f} -> {gs.test_model_fvcore(pruned, size=size):.3f} MFLOPs"
    )
    print(f"first pruned channel: {gate}[{channel}] of {gate_size(pruning_info, gate)}")
    print(f"pruned {type(pruned).__name__}: {mean_latency_ms(pruned, inputs, runs=3):.2f} ms per pass")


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

    prune_bundled_model(0.3, size=32)


if __name__ == "__main__":
    main()
