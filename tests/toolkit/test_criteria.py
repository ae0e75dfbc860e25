"""Channel criteria and get_criteria_label_dict."""

import numpy as np
import pytest
import torch

from model_checks import build
from vorn.pruning.pruning_info import ModelPruningInfo
from vorn.pruning.prune_strategy import get_criteria_label_dict


def calibration(case, batches=2, bs=4, seed=1):
    size = build(case)[1].shape[-1]
    generator = torch.Generator().manual_seed(seed)
    return [torch.randn(bs, 3, size, size, generator=generator) for _ in range(batches)]


@pytest.mark.slow
@pytest.mark.parametrize("case", ["plain", "residual", "depthwise", "detector"])
@pytest.mark.parametrize("data_driven", [False, True])
def test_criteria_label_dict_is_normalised_and_stable(case, data_driven):
    model, x = build(case)
    batches = calibration(case, batches=1) if data_driven else None
    info = ModelPruningInfo.from_model(model, x, calibration_batches=batches)
    assert info.criterion == ("activation" if data_driven else "magnitude")
    first = get_criteria_label_dict(info)
    assert list(first) == list(info.gate_names)
    for name, entry in first.items():
        criteria, labels = entry["criteria"], entry["label"]
        assert criteria.dtype == np.float64 and criteria.ndim == 1
        assert labels.dtype == np.int64 and labels.shape == criteria.shape == (info.gate(name).size,)
        assert np.all(np.isfinite(criteria)) and np.all(criteria >= 0)
        entry["criteria"][:] = 0  # callers may scribble on their copy
    total = sum(entry["criteria"].sum() for entry in get_criteria_label_dict(info).values())
    assert total == pytest.approx(1.0, abs=1e-12)
    second = get_criteria_label_dict(info)
    rebuilt = get_criteria_label_dict(ModelPruningInfo.from_model(model, x, calibration_batches=batches))
    for name in first:
        np.testing.assert_array_equal(second[name]["criteria"], rebuilt[name]["criteria"])
        np.testing.assert_array_equal(second[name]["label"], rebuilt[name]["label"])


def scale_channel(model, slices, channel, factor):
    """Multiply a channel's weight slices: (module path, weight dim) pairs."""
    with torch.no_grad():
        for path, dim in slices:
            model.get_submodule(path).weight.select(dim, channel).mul_(factor)


@pytest.mark.parametrize(
    "case, gate_name, slices",
    [
        ("plain", "features.conv2", [("features.conv2", 0), ("features.bn2", 0), ("features.conv3", 1)]),
        # a residual gate owns weights in every layer its channels meet
        ("residual", "stem.0", [
            ("stem.0", 0), ("stem.1", 0), ("layer1.conv2", 0), ("layer1.bn2", 0),
            ("layer1.conv1", 1), ("layer2.conv1", 1), ("layer2.shortcut.0", 1),
        ]),
    ],
)
def test_magnitude_ranks_channels_by_the_weights_they_own(case, gate_name, slices):
    model, x = build(case)
    scale_channel(model, slices, 3, 0.01)
    scale_channel(model, slices, 7, 10.0)
    criteria = ModelPruningInfo.from_model(model, x).gate(gate_name).criteria
    assert np.argmin(criteria) == 3 and np.argmax(criteria) == 7


def test_activation_criterion_sees_a_dead_channel_that_magnitude_misses():
    model, x = build("plain")
    with torch.no_grad():
        model.features.bn2.bias[4] = -1e3  # ReLU output of channel 4 is always zero
    batches = [(xb, torch.zeros(len(xb))) for xb in calibration("plain")]  # DataLoader-style pairs
    activation = ModelPruningInfo.from_model(model, x, calibration_batches=batches).gate("features.conv2").criteria
    magnitude = ModelPruningInfo.from_model(model, x).gate("features.conv2").criteria
    assert activation[4] == 0 and np.all(np.delete(activation, 4) > 0)
    assert magnitude[4] > np.median(magnitude) / 10


def test_activation_criterion_needs_batches():
    model, x = build("plain")
    with pytest.raises(ValueError, match="calibration_batches is empty"):
        ModelPruningInfo.from_model(model, x, calibration_batches=[])
