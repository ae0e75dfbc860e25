"""Gate discovery by ModelPruningInfo.from_model."""

import pickle

import numpy as np
import pytest
import torch
from torch import nn

from architectures import conv_bn_act
from model_checks import MODEL_CASES, assert_unchanged, build, outputs, random_labels, snapshot
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo


def members(info, gate_name):
    return {(m.target, m.role) for m in info.gate(gate_name).members}


def member(info, gate_name, target):
    (found,) = [m for m in info.gate(gate_name).members if m.target == target]
    return found


def test_plain_chain_has_one_gate_per_conv():
    model, x = build("plain")
    info = ModelPruningInfo.from_model(model, x)
    assert info.gate_names == tuple(f"features.conv{i}" for i in range(1, 6))
    assert [g.size for g in info.gates] == [32, 64, 64, 128, 128]
    assert members(info, "features.conv5") == {
        ("features.conv5", "out"), ("features.bn5", "through"), ("classifier", "in")
    }
    assert info.excluded == {"classifier": "its channels are model outputs"}


def test_residual_additions_couple_the_layers_they_join():
    model, x = build("residual")
    info = ModelPruningInfo.from_model(model, x)
    assert info.gate_names == (
        "stem.0", "layer1.conv1", "layer2.conv1", "layer2.conv2", "layer3.conv1", "layer3.conv2"
    )
    # the identity shortcut ties the stem to the block's second conv
    assert {("stem.0", "out"), ("layer1.conv2", "out"), ("layer1.bn2", "through"),
            ("layer2.conv1", "in"), ("layer2.shortcut.0", "in")} <= members(info, "stem.0")
    # the projection shortcut is pruned with the conv it is added to
    assert {("layer2.shortcut.0", "out"), ("layer2.shortcut.1", "through"),
            ("layer3.conv1", "in"), ("layer3.shortcut.0", "in")} <= members(info, "layer2.conv2")


def test_depthwise_convs_follow_the_gate_that_feeds_them():
    model, x = build("depthwise")
    info = ModelPruningInfo.from_model(model, x)
    assert info.gate_names == ("stem.0", "separable.1.0", "block1.expand.0", "block2.expand.0")
    assert ("block1.depthwise.0", "through") in members(info, "block1.expand.0")
    assert ("separable.0.0", "through") in members(info, "stem.0")
    # inverted residuals tie both projections to the separable block's output
    assert {("block1.project.0", "out"), ("block2.project.0", "out")} <= members(info, "separable.1.0")
    # the flattened 48x16x16 map feeds the classifier: 256 features per channel
    classifier = member(info, "separable.1.0", "classifier.1")
    np.testing.assert_array_equal(np.bincount(classifier.channels), np.full(48, 256))
    np.testing.assert_array_equal(classifier.indices // 256, classifier.channels)


def test_detector_concatenations_offset_the_consumer_slices():
    model, x = build("detector")
    info = ModelPruningInfo.from_model(model, x)
    assert len(info.gates) == 19
    assert info.excluded == {name: "its channels are model outputs" for name in ("head_small", "head_large")}
    # SPPF concatenates the reduced map with three poolings of it
    fuse = member(info, "sppf.reduce.0", "sppf.fuse.0")
    order = np.argsort(fuse.indices)
    np.testing.assert_array_equal(fuse.indices[order], np.arange(192))
    np.testing.assert_array_equal(fuse.channels[order], np.tile(np.arange(48), 4))
    # the neck reads the upsampled coarse map first, then the fine one
    np.testing.assert_array_equal(member(info, "lateral.0", "neck.branch_a.0").indices, np.arange(64))
    np.testing.assert_array_equal(member(info, "csp2.fuse.0", "neck.branch_a.0").indices, np.arange(64, 128))


@pytest.mark.parametrize("case", MODEL_CASES)
def test_labels_are_unique_ints_in_gate_order(case):
    model, x = build(case)
    info = ModelPruningInfo.from_model(model, x)
    labels = np.concatenate([gate.labels for gate in info.gates])
    assert labels.dtype == np.int64
    np.testing.assert_array_equal(labels, np.arange(info.num_channels))
    module_order = [name for name, _ in model.named_modules()]
    positions = [module_order.index(name) for name in info.gate_names]
    assert positions == sorted(positions)
    gate = info.gates[len(info.gates) // 2]
    assert info.locate(int(gate.labels[5])) == (gate.name, 5)


def test_analysis_is_repeatable_and_survives_pickling():
    model, x = build("residual")
    first, second = (ModelPruningInfo.from_model(model, x) for _ in range(2))
    assert first.gate_names == second.gate_names
    for a, b in zip(first.gates, second.gates):
        np.testing.assert_array_equal(a.labels, b.labels)
        np.testing.assert_array_equal(a.criteria, b.criteria)
    restored = pickle.loads(pickle.dumps(first))
    labels = random_labels(first, 0.25)
    expected = outputs(prune_model(model=model, pruning_info=first, prune_labels=labels), x)
    got = outputs(prune_model(model=model, pruning_info=restored, prune_labels=labels), x)
    assert torch.equal(got[0], expected[0])


def test_from_model_leaves_a_training_model_untouched():
    model, x = build("residual", bs=4)
    model.train()
    model.layer2.eval()  # mixed modes must survive too
    before = snapshot(model)
    ModelPruningInfo.from_model(model, x, calibration_batches=[torch.randn(4, 3, 32, 32)])
    assert_unchanged(model, before)


def test_ignored_modules_keep_their_outputs():
    model, x = build("residual")
    info = ModelPruningInfo.from_model(model, x, ignored_modules=["layer3", model.layer1.conv1, "fc"])
    assert info.gate_names == ("stem.0", "layer2.conv1", "layer2.conv2")
    assert info.excluded["layer1.conv1"] == "'layer1.conv1' is ignored"
    assert info.excluded["layer3.conv2"] == "'layer3.conv2' is ignored"
    # an ignored consumer still has its inputs pruned with the gate feeding it
    assert ("layer3.conv1", "in") in members(info, "layer2.conv2")


@pytest.mark.parametrize(
    "ignored, error",
    [(["layer9"], ValueError), ([nn.Conv2d(3, 3, 1)], ValueError), ([3], TypeError)],
)
def test_ignored_modules_must_belong_to_the_model(ignored, error):
    model, x = build("residual")
    with pytest.raises(error, match="ignored"):
        ModelPruningInfo.from_model(model, x, ignored_modules=ignored)


def test_example_inputs_must_be_a_tensor():
    model, x = build("plain")
    with pytest.raises(TypeError, match="tensor"):
        ModelPruningInfo.from_model(model, [x])


class NarrowMiddle(nn.Module):
    def __init__(self):
        super().__init__()
        self.wide, self.narrow = conv_bn_act(3, 32), conv_bn_act(32, 12)
        self.out = nn.Conv2d(12, 4, 1)

    def forward(self, x):
        return self.out(self.narrow(self.wide(x)))


class FixedSplit(nn.Module):
    """A split whose sizes forward() fixes: no piece can shrink."""

    def __init__(self):
        super().__init__()
        self.stem, self.split = conv_bn_act(3, 32), conv_bn_act(32, 64, 1)
        self.inner = conv_bn_act(40, 40)
        self.out = nn.Conv2d(64, 4, 1)

    def forward(self, x):
        a, b = self.split(self.stem(x)).split([24, 40], 1)
        return self.out(torch.cat([a, self.inner(b)], 1))


class NarrowGroups(nn.Module):
    """A grouped conv of 4 groups of 16: 16 prunable units in each of its gates."""

    def __init__(self):
        super().__init__()
        self.stem, self.grouped = conv_bn_act(3, 64), conv_bn_act(64, 64, groups=4)
        self.out = nn.Conv2d(64, 4, 1)

    def forward(self, x):
        return self.out(self.grouped(self.stem(x)))


class NarrowResidual(nn.Module):
    """Two convs tied by a residual addition into a gate too small to prune."""

    def __init__(self):
        super().__init__()
        self.stem, self.wide = conv_bn_act(3, 12), conv_bn_act(12, 32)
        self.back = nn.Conv2d(32, 12, 1)
        self.out = nn.Conv2d(12, 4, 1)

    def forward(self, x):
        x = self.stem(x)
        return self.out(x + self.back(self.wide(x)))


class HardCodedView(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.last = conv_bn_act(3, 32), conv_bn_act(32, 24, stride=2)
        self.fc = nn.Linear(24 * 4 * 4, 4)

    def forward(self, x):
        return self.fc(self.last(self.stem(x)).view(-1, 24 * 4 * 4))


@pytest.mark.parametrize(
    "model_class, left_out, kept",
    [
        (NarrowMiddle, {"narrow.0": "12 channels, fewer than 18"}, ["wide.0"]),
        (NarrowResidual, {"stem.0": "12 channels, fewer than 18", "back": "tied to 'stem.0'"}, ["wide.0"]),
        (FixedSplit, {"split.0": "a split whose sizes forward() fixes"}, ["stem.0", "inner.0"]),
        (NarrowGroups, {name: "16 prunable units (one channel in each of 4 parts)" for name in ("stem.0", "grouped.0")}, []),
        (HardCodedView, {"last.0": "breaks the forward pass (RuntimeError"}, ["stem.0"]),
    ],
)
def test_unprunable_gates_are_left_out_with_a_warning(model_class, left_out, kept):
    torch.manual_seed(0)
    model, x = model_class().eval(), torch.randn(1, 3, 8, 8)
    with pytest.warns(GateExcludedWarning) as caught:
        info = ModelPruningInfo.from_model(model, x)
    (warning,) = caught
    message = str(warning.message)
    assert list(info.gate_names) == kept
    assert "ModelPruningInfo.excluded" in message
    for name, reason in left_out.items():
        assert reason in info.excluded[name] and repr(name) in message
    # what remains prunes cleanly, down to a single channel per gate
    labels = [int(label) for gate in info.gates for label in gate.labels[1:]]
    pruned = prune_model(model=model, pruning_info=info, prune_labels=labels)
    assert [o.shape for o in outputs(pruned, x)] == [o.shape for o in outputs(model, x)]


class ManyNarrowBranches(nn.Module):
    """Ten narrow convs, each left out; the warning must stay short."""

    def __init__(self):
        super().__init__()
        self.stem = conv_bn_act(3, 32)
        self.branches = nn.ModuleList(conv_bn_act(32, 8) for _ in range(10))
        self.out = nn.Conv2d(80, 4, 1)

    def forward(self, x):
        x = self.stem(x)
        return self.out(torch.cat([branch(x) for branch in self.branches], 1))


def test_the_warning_sums_up_what_is_left_out():
    model, x = ManyNarrowBranches().eval(), torch.randn(1, 3, 8, 8)
    with pytest.warns(GateExcludedWarning) as caught:
        info = ModelPruningInfo.from_model(model, x)
    (warning,) = caught
    message = str(warning.message)
    assert message.startswith("10 layers left out of the pruning gates, see ModelPruningInfo.excluded:")
    assert "10 as it has N channels, fewer than N ('branches.0.0', 'branches.1.0', 'branches.2.0', ...)" in message
    assert "branches.3.0" not in message and len(message) < 200
    assert len(info.excluded) == 11  # with the model output
