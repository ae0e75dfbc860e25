"""Channel criteria and get_criteria_label_dict."""

import warnings

import numpy as np
import pytest
import torch
from torch import nn

from model_checks import build
from vorn.pruning.analysis.criteria import CRITERIA, DATA_CRITERIA
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo
from vorn.pruning.prune_strategy import get_criteria_label_dict


def calibration(case, batches=2, bs=4, seed=1):
    size = build(case)[1].shape[-1]
    generator = torch.Generator().manual_seed(seed)
    return [torch.randn(bs, 3, size, size, generator=generator) for _ in range(batches)]


@pytest.mark.slow
@pytest.mark.parametrize("case", ["plain", "residual", "depthwise", "detector"])
@pytest.mark.parametrize("criterion", [None, *CRITERIA])
def test_criteria_label_dict_is_normalised_and_stable(case, criterion):
    model, x = build(case)
    batches = calibration(case, batches=1) if criterion is not None else None
    info = ModelPruningInfo.from_model(model, x, calibration_batches=batches, criterion=criterion)
    assert info.criterion == (criterion or "magnitude")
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
    rebuilt = get_criteria_label_dict(ModelPruningInfo.from_model(model, x, calibration_batches=batches, criterion=criterion))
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


def test_unknown_criteria_and_data_criteria_without_batches_raise():
    model, x = build("plain")
    with pytest.raises(ValueError, match="unknown criterion 'fisher'"):
        ModelPruningInfo.from_model(model, x, calibration_batches=calibration("plain"), criterion="fisher")
    for criterion in DATA_CRITERIA:
        with pytest.raises(ValueError, match="needs calibration_batches"):
            ModelPruningInfo.from_model(model, x, criterion=criterion)
    with_data = ModelPruningInfo.from_model(model, x, calibration_batches=calibration("plain"), criterion="magnitude")
    np.testing.assert_array_equal(with_data.gates[0].criteria, ModelPruningInfo.from_model(model, x).gates[0].criteria)


class Planted(nn.Module):
    """conv1's 20 channels read by a 1x1 conv2; the output is either class scores
    (a head ignoring conv2's output 0) or conv2's map with output 0 masked out."""

    def __init__(self, classes=True):
        super().__init__()
        self.classes = classes
        self.conv1 = nn.Conv2d(3, 20, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(20)
        self.conv2 = nn.Conv2d(20, 8, 1, bias=False)
        self.head = nn.Linear(8, 4)
        self.register_buffer("mask", torch.ones(8))
        self.mask[0] = 0
        with torch.no_grad():
            self.head.weight[:, 0] = 0

    def forward(self, x):
        y = torch.relu(self.conv2(torch.relu(self.bn1(self.conv1(x)))))
        return self.head(y.mean((2, 3))) if self.classes else y * self.mask[:, None, None]


def planted(classes=True):
    torch.manual_seed(0)
    model = Planted(classes).eval()
    with torch.no_grad():
        model.bn1.running_var.fill_(0.5)
        model.conv2.weight[:, 3] = 0  # channel 3 reaches only conv2's output 0, which nothing reads
        model.conv2.weight[0, 3] = 5.0
    return model


def planted_info(model, criterion, batches):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, torch.randn(1, 3, 8, 8), calibration_batches=batches,
                                           criterion=criterion, min_channels=4)
    return info.gate("conv1").criteria


def planted_batches(kind):
    generator = torch.Generator().manual_seed(2)
    inputs = [torch.randn(16, 3, 8, 8, generator=generator) for _ in range(3)]
    labels = [torch.randint(0, 4, (16,), generator=generator) for _ in inputs]
    if kind == "tensors":
        return inputs
    if kind == "pairs":
        return list(zip(inputs, labels))
    return [{"image": x, "label": y} for x, y in zip(inputs, labels)]


@pytest.mark.parametrize("classes, kind", [(True, "tensors"), (True, "pairs"), (True, "dicts"), (False, "tensors")])
def test_taylor_sees_a_channel_whose_effect_nothing_downstream_reads(classes, kind):
    model, batches = planted(classes), planted_batches(kind)
    taylor = planted_info(model, "taylor", batches)
    activation = planted_info(model, "activation", batches)
    assert np.argmax(activation) == 3  # large, read with a large weight...
    assert taylor[3] < 1e-6 * taylor.max() and np.all(np.delete(taylor, 3) > 1e-4 * taylor.max())  # ...and useless


def test_taylor_uses_the_labels_a_batch_carries():
    model = planted()
    unlabelled = planted_info(model, "taylor", planted_batches("tensors"))
    labelled = planted_info(model, "taylor", planted_batches("pairs"))
    assert not np.allclose(labelled, unlabelled, rtol=0.05)
    np.testing.assert_array_equal(labelled, planted_info(model, "taylor", planted_batches("dicts")))


def test_reconstruction_sees_a_channel_the_others_can_stand_in_for():
    model = planted()
    with torch.no_grad():  # channel 5 duplicates channel 6, and both are read with large weights
        model.conv1.weight[5] = model.conv1.weight[6]
        model.conv2.weight[:, 5:7] *= 4
    batches = planted_batches("tensors")
    reconstruction = planted_info(model, "reconstruction", batches)
    activation = planted_info(model, "activation", batches)
    assert set(np.argsort(reconstruction)[:2]) == {5, 6}
    assert reconstruction[5] < 0.4 * np.median(reconstruction)  # the ridge of the refit keeps a floor
    assert set(np.argsort(activation)[-3:]) >= {5, 6}


@pytest.mark.parametrize("criterion", DATA_CRITERIA)
def test_data_criteria_add_up_what_every_consumer_of_a_residual_channel_reads(criterion):
    model, x = build("residual")
    batches = calibration("residual", batches=2, bs=8)
    consumers = ["layer1.conv1", "layer2.conv1", "layer2.shortcut.0"]
    with torch.no_grad():
        for name in consumers:  # channel 2: read by no consumer; channel 9: by the shortcut only
            model.get_submodule(name).weight[:, 2] = 0
        for name in consumers[:2]:
            model.get_submodule(name).weight[:, 9] = 0
    criteria = ModelPruningInfo.from_model(model, x, calibration_batches=batches, criterion=criterion).gate("stem.0").criteria
    assert criteria[2] < 1e-6 * criteria.max()
    assert criteria[9] > 1e-3 * criteria.max()
