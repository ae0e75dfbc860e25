"""The toolkit on the patterns of architectures people prune.

Every pattern is analysed and pruned at the channel search's bounds and at
random within them; a pruned copy must compute what the unpruned model
computes with the removed channels unread (model_checks.masked_copy).
"""

import warnings

import numpy as np
import pytest
import torch
from torch import nn

from architectures import (
    C2PSA,
    C2f,
    CrossStage,
    DetectorWithFeatures,
    FixedWidthShuffle,
    MaxFeatureMap,
    MixBlock,
    PatternNet,
    ResNeXtBottleneck,
    ShuffleStage,
    kaiming_init,
    permuted_shuffle,
)
from model_checks import assert_prunes_faithfully, at_search_bounds, outputs, random_within_bounds
from vorn.pruning.analysis import discovery as _analysis
from vorn.pruning.base.gates import ROLE_IN, Gate
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo

FIXED_SPLIT = "its channels pass through a split whose sizes forward() fixes"
# name -> (model factory, {gate: number of parts}, {left-out layer: part of its reason})
PATTERNS = {
    "c2f": (lambda: PatternNet(C2f(32, 64, depth=2), 32, 64), {"block.cv1.0": 2, "block.m.0.0.0": 1}, {}),
    "csp split": (lambda: PatternNet(CrossStage(32, 96), 32, 96), {"block.conv_exp.0": 1}, {}),
    "resnext": (
        lambda: PatternNet(ResNeXtBottleneck(64, 128, 4, 64), 64, 64),
        {"block.reduce.0": 4, "block.spatial.0": 4, "stem.0": 1},
        {},
    ),
    "regnet narrow groups": (  # 32 groups of 2 channels: labels remove whole groups
        lambda: PatternNet(ResNeXtBottleneck(64, 64, 32, 64), 64, 64),
        {"block.reduce.0": 4},
        {},
    ),
    "mixnet": (
        lambda: PatternNet(nn.Sequential(MixBlock(48), MixBlock(48)), 48, 48),
        {"stem.0": 2},  # the residual stream, produced in two slices by each projection
        {"block.0.expand.0": FIXED_SPLIT, "block.0.depthwise.0.convs.1": "tied to"},
    ),
    "shufflenet": (  # the stage's stream is one gate: a unit joins atoms of four parts, keeping both chunks even
        lambda: PatternNet(ShuffleStage(32, 160, 3), 32, 160),
        {"block.0.branch1.2.0": 4, "block.0.branch2.0.0": 1, "block.2.branch2.0.0": 1},
        {},
    ),
    "shuffle of 4 groups by permute": (  # a unit is position q of each of the 4 parts
        lambda: PatternNet(ShuffleStage(32, 96, 1, groups=4, shuffle=permuted_shuffle), 32, 96),
        {"block.0.branch1.2.0": 1},
        {},
    ),
    "max-feature-map view": (
        lambda: PatternNet(MaxFeatureMap(32, 48), 32, 48),
        {"stem.0": 1},
        {"block.conv.0": "a view from [2, 96, 16, 16] to [2, 2, 48, 16, 16] that is no channel shuffle"},
    ),
    "shuffle of fixed group width": (
        lambda: PatternNet(FixedWidthShuffle(32, 576, 24), 32, 576),
        {"stem.0": 1},
        {"block.conv.0": "pruning it changes how many groups forward() views its channels in"},
    ),
    "yolo11 attention": (
        lambda: PatternNet(C2PSA(128), 128, 128),
        {"block.ffn.0.0": 1, "block.cv2.0": 1},
        # the qkv conv is viewed as heads and split into [key_dim, key_dim, head_dim]; the
        # positional conv reads the last piece
        {"block.attn.qkv.0": FIXED_SPLIT, "block.attn.pe.0": FIXED_SPLIT},
    ),
}

WHOLE_GROUPS = {"block.reduce.0"} & set(PATTERNS["regnet narrow groups"][1])


@pytest.fixture(scope="module", params=PATTERNS)
def analysed(request):
    factory, parts, left_out = PATTERNS[request.param]
    torch.manual_seed(0)
    model, x = kaiming_init(factory()).eval(), torch.randn(2, 3, 16, 16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, x)
    return model, x, info, parts, left_out


def test_patterns_are_analysed_into_gates_in_parts(analysed):
    model, _, info, parts, left_out = analysed
    for name, count in parts.items():
        gate = info.gate(name)
        assert gate.parts.shape == (count, gate.size)
        # every root channel belongs to at most one label
        assert len(np.unique(gate.parts)) == gate.parts.size
        if count > 1 and name not in WHOLE_GROUPS:  # label j joins the j-th least important channel of every part
            assert np.all(np.diff(gate.criteria) >= 0)
    for name, reason in left_out.items():
        assert reason in info.excluded[name]
    assert_every_layer_is_searched_or_excluded(model, info)


def assert_every_layer_is_searched_or_excluded(model, info):
    """A conv or linear layer whose outputs no gate prunes is listed with its reason."""
    pruned_by_gates = {m.target for gate in info.gates for m in gate.members if m.role != ROLE_IN}
    unaccounted = [
        name for name, module in model.named_modules()
        if isinstance(module, (nn.Conv2d, nn.Linear)) and name not in pruned_by_gates and name not in info.excluded
    ]
    assert not unaccounted


@pytest.mark.slow
@pytest.mark.parametrize("choice", ["upper bounds", "lower bounds", "random", "random again"])
def test_patterns_prune_faithfully_within_the_search_bounds(analysed, choice):
    model, x, info, _, _ = analysed
    labels = {
        "upper bounds": lambda: at_search_bounds(info),
        "lower bounds": lambda: at_search_bounds(info, upper=False),
        "random": lambda: random_within_bounds(info, seed=1),
        "random again": lambda: random_within_bounds(info, seed=2),
    }[choice]()
    assert_prunes_faithfully(model, x, info, labels)


def test_a_gate_in_parts_removes_equally_many_channels_from_each():
    torch.manual_seed(0)
    model, x = kaiming_init(PatternNet(ResNeXtBottleneck(64, 128, 4, 64), 64, 64)).eval(), torch.randn(1, 3, 16, 16)
    info = ModelPruningInfo.from_model(model, x)
    gate = info.gate("block.reduce.0")
    pruned = prune_model(model=model, pruning_info=info, prune_labels=[int(label) for label in gate.labels[:5]])
    # 128 channels in 4 groups of 32; five labels take five from each group
    assert pruned.block.reduce[0].out_channels == 108 and pruned.block.spatial[0].in_channels == 108
    assert pruned.block.spatial[0].weight.shape[1] == 27
    kept = np.setdiff1d(np.arange(128), gate.parts[:, :5])
    assert np.array_equal(np.bincount(kept // 32), [27] * 4)


def test_narrow_groups_go_whole():
    torch.manual_seed(0)
    model, x = kaiming_init(PatternNet(ResNeXtBottleneck(64, 64, 32, 64), 64, 64)).eval(), torch.randn(1, 3, 16, 16)
    info = ModelPruningInfo.from_model(model, x)
    gate = info.gate("block.reduce.0")  # the grouped conv's own gate is merged into it
    assert "block.spatial.0" not in info.gate_names and "block.spatial.0" not in info.excluded
    assert gate.size == 32 and gate.width == 64 + 64
    pruned = assert_prunes_faithfully(model, x, info, [int(label) for label in gate.labels[[0, 5, 31]]])
    grouped = pruned.block.spatial[0]
    assert (grouped.groups, grouped.in_channels, grouped.out_channels) == (29, 58, 58)
    assert pruned.block.reduce[0].out_channels == 58 and pruned.block.expand[0].in_channels == 58


def test_a_shufflenet_stage_of_full_width_has_few_units_and_prunes_faithfully():
    # ShuffleNetV2 1.0x's first stage: 58 channels a branch, three chunks. A unit must even out every
    # chunk: 8 tied sets (4 + 2 + 1 + 1 of four kinds), which leaves 6 units, too few for the search.
    # The next stage's downsampling unit reads that stream through a depthwise conv, kept whole with it
    torch.manual_seed(0)
    stages = nn.Sequential(ShuffleStage(24, 116, 4), ShuffleStage(116, 232, 1))
    model, x = kaiming_init(PatternNet(stages, 24, 232)).eval(), torch.randn(2, 3, 16, 16)
    with pytest.warns(GateExcludedWarning):
        searched = ModelPruningInfo.from_model(model, x)
    assert "6 prunable units (one set of tied channels in each of 8 parts)" in searched.excluded["block.0.0.branch1.2.0"]
    assert_every_layer_is_searched_or_excluded(model, searched)
    info = ModelPruningInfo.from_model(model, x, min_channels=2)
    assert info.gate("block.0.0.branch1.2.0").parts.shape == (8, 6)
    rng = np.random.default_rng(0)
    for _ in range(3):
        chosen = [rng.choice(gate.labels, rng.integers(1, gate.size), replace=False) for gate in info.gates]
        assert_prunes_faithfully(model, x, info, sorted(int(label) for labels in chosen for label in labels))


def test_the_search_cannot_empty_one_of_several_producers():
    # the projection makes the residual stream in slices of 8 and 40 channels
    torch.manual_seed(0)
    model, x = PatternNet(MixBlock(48, out_sizes=[8, 40]), 48, 48).eval(), torch.randn(1, 3, 16, 16)
    with pytest.warns(GateExcludedWarning):
        info = ModelPruningInfo.from_model(model, x)
    assert "could remove every channel of 'block.project.0.convs.0'" in info.excluded["stem.0"]
    assert "tied to 'stem.0'" in info.excluded["block.project.0.convs.1"]


def test_labels_that_would_empty_a_layer_are_refused():
    torch.manual_seed(0)
    model, x = PatternNet(MixBlock(48), 48, 48).eval(), torch.randn(1, 3, 16, 16)
    info = ModelPruningInfo.from_model(model, x, ignored_modules=["block.expand"])
    stream = info.gate("stem.0")
    # the same channels as one 48-channel gate, without the equal parts
    single = Gate(stream.name, np.arange(48), np.full(48, 1 / 48), stream.members, np.arange(48)[None], 48)
    unsafe = ModelPruningInfo([single])
    first_slice = np.flatnonzero(np.isin(np.arange(48), [m for m in stream.members if m.target == "block.project.0.convs.0"][0].channels))
    with pytest.raises(ValueError, match=r"every channel of 'block.project.0.convs.0' in the gate 'stem.0'"):
        prune_model(model=model, pruning_info=unsafe, prune_labels=first_slice.tolist())
    pruned = prune_model(model=model, pruning_info=unsafe, prune_labels=first_slice[1:].tolist())
    assert pruned.block.project[0].convs[0].out_channels == 1


def test_ignored_modules_are_not_worked_out():
    torch.manual_seed(0)
    model, x = PatternNet(C2PSA(128), 128, 128).eval(), torch.randn(1, 3, 16, 16)
    group_of, worked_out = _analysis._group_of, []

    def recording_group_of(graph, module, unmapped):
        worked_out.append(graph._module2name[module])
        return group_of(graph, module, unmapped)

    with pytest.MonkeyPatch.context() as patch, warnings.catch_warnings():
        patch.setattr(_analysis, "_group_of", recording_group_of)
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, x, ignored_modules=["block.attn"])
    assert info.excluded["block.attn.qkv.0"] == "'block.attn.qkv.0' is ignored"
    assert "block.cv1.0" in worked_out and not [name for name in worked_out if name.startswith("block.attn.")]


class ConvWithAux(nn.Conv2d):
    """A conv returning a dict, which Torch-Pruning's tracing hook cannot read."""

    def forward(self, x):
        return {"out": super().forward(x)}


class Untraceable(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = ConvWithAux(3, 32, 3)

    def forward(self, x):
        return self.conv(x)["out"]


class Failing(nn.Module):
    def forward(self, x):
        raise KeyError("no such input")


class ExtraOutputs(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.out = nn.Conv2d(3, 32, 3), nn.Conv2d(32, 8, 1)

    def forward(self, x):
        return {"maps": [self.out(self.stem(x)), 3], "name": "extra"}


@pytest.mark.parametrize(
    "model, message",
    [
        (Untraceable(), r"Torch-Pruning cannot trace Untraceable at a ConvWithAux layer: AttributeError"),
        (Failing(), r"Failing fails on example_inputs: KeyError"),
    ],
)
def test_models_that_cannot_be_traced_are_refused_by_name(model, message):
    with pytest.raises(RuntimeError, match=message):
        ModelPruningInfo.from_model(model, torch.randn(1, 3, 8, 8))


def test_outputs_beside_tensors_are_no_obstacle():
    info = ModelPruningInfo.from_model(ExtraOutputs(), torch.randn(1, 3, 8, 8))
    assert info.gate_names == ("stem",) and info.excluded == {"out": "its channels are model outputs"}


class PredictionsOnly(nn.Module):
    """The README's wrapper freeing a detector's feature maps for pruning."""

    def __init__(self, detector):
        super().__init__()
        self.detector = detector

    def forward(self, images):
        return self.detector(images)[0]


def test_detector_features_returned_beside_predictions_stay_whole():
    torch.manual_seed(0)
    x = torch.randn(1, 3, 32, 32)
    detector = kaiming_init(DetectorWithFeatures()).eval()
    info = ModelPruningInfo.from_model(detector, x)
    assert info.excluded["neck.cv2.0"] == info.excluded["c2f2.cv2.0"] == "its channels are model outputs"
    pruned = assert_prunes_faithfully(detector, x, info, at_search_bounds(info))
    _, features = pruned(x)
    assert [f.shape[1] for f in features] == [48, 64]


def test_a_wrapper_returning_predictions_frees_the_features():
    torch.manual_seed(0)
    x = torch.randn(1, 3, 32, 32)
    detector = kaiming_init(DetectorWithFeatures()).eval()
    kept = ModelPruningInfo.from_model(detector, x)
    wrapper = PredictionsOnly(detector)
    info = ModelPruningInfo.from_model(wrapper, x)
    assert {"detector.neck.cv2.0", "detector.c2f2.cv2.0"} <= set(info.gate_names)
    assert {f"detector.{name}" for name in kept.gate_names} < set(info.gate_names)
    pruned = assert_prunes_faithfully(wrapper, x, info, at_search_bounds(info)).detector
    _, features = pruned(x)
    assert [f.shape[1] for f in features] == [pruned.neck.cv2[0].out_channels, pruned.c2f2.cv2[0].out_channels]
    assert features[0].shape[1] < 48 and features[1].shape[1] < 64
