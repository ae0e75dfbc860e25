"""Structural pruning with prune_model."""

import copy

import numpy as np
import pytest
import torch

from model_checks import (
    MODEL_CASES,
    SMALL_CASES,
    assert_unchanged,
    build,
    flops,
    outputs,
    prune_with_torch_pruning,
    random_labels,
    snapshot,
)
from vorn.pruning.base.gates import ROLE_IN, is_depthwise
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo


def analysed(case, **build_options):
    model, x = build(case, **build_options)
    return model, x, ModelPruningInfo.from_model(model, x)


def prune(model, info, labels, inplace=False):
    return prune_model(model=model, pruning_info=info, prune_labels=labels, inplace=inplace)


@pytest.mark.slow
@pytest.mark.parametrize("case", MODEL_CASES)
def test_pruned_models_run_with_the_same_output_shapes(case):
    model, x, info = analysed(case)
    labels = random_labels(info, 0.4)
    pruned = prune(model, info, labels)
    assert [o.shape for o in outputs(pruned, x)] == [o.shape for o in outputs(model, x)]
    for gate in info.gates:
        removed = np.isin(gate.labels, labels).sum()
        root = pruned.get_submodule(gate.name)
        assert getattr(root, "out_channels", None) == gate.size - removed


@pytest.mark.slow
@pytest.mark.parametrize("case", MODEL_CASES)
def test_surgery_matches_torch_pruning(case):
    model, x, info = analysed(case, bs=2)
    labels = random_labels(info, 0.3, seed=1)
    removals = [(gate.name, np.flatnonzero(np.isin(gate.labels, labels))) for gate in info.gates]
    expected = outputs(prune_with_torch_pruning(model, x, removals), x)
    got = outputs(prune(model, info, labels), x)
    for g, e in zip(got, expected):
        assert torch.equal(g, e)


@pytest.mark.slow
@pytest.mark.parametrize("case", SMALL_CASES)
def test_flops_fall_as_channels_are_removed(case):
    model, x, info = analysed(case)
    counts = [flops(prune(model, info, random_labels(info, f)), x) for f in (0.0, 0.1, 0.3, 0.6)]
    assert counts[0] == flops(model, x)
    assert all(a > b for a, b in zip(counts, counts[1:])), counts


def unread_copy(model, info, gate_name, channel):
    """A copy of ``model`` whose layers all ignore one channel of a gate."""
    blind = copy.deepcopy(model)
    gate = info.gate(gate_name)
    mask = np.zeros(gate.size, dtype=bool)
    mask[channel] = True
    with torch.no_grad():
        for member in gate.members:
            module = blind.get_submodule(member.target)
            if member.role == ROLE_IN and not is_depthwise(module):
                module.weight[:, member.indices_of(mask)] = 0
    return blind


@pytest.mark.slow
@pytest.mark.parametrize(
    "case, gate_name",
    [
        ("plain", "features.conv2"),
        ("plain", "features.conv5"),  # read through a flatten by the classifier
        ("residual", "stem.0"),  # tied to the first block by the identity shortcut
        ("residual", "layer2.conv2"),  # tied to a projection shortcut
        ("depthwise", "block1.expand.0"),  # runs through a depthwise conv
        ("depthwise", "separable.1.0"),  # flattened into the classifier
        ("detector", "sppf.reduce.0"),  # concatenated four times
        ("detector", "csp2.fuse.0"),  # second input of a concatenation
    ],
)
def test_labels_name_the_channels_they_remove(case, gate_name):
    # With every reader of channel k blind to it, removing k changes nothing
    # beyond rounding, while removing a neighbour of k does.
    model, x, info = analysed(case)
    gate, k = info.gate(gate_name), 5
    blind = unread_copy(model, info, gate_name, k)
    reference = outputs(blind, x)
    scale = max(r.abs().max().item() for r in reference)

    def error(channels):
        pruned = outputs(prune(blind, info, [int(gate.labels[c]) for c in channels]), x)
        return max((p - r).abs().max().item() for p, r in zip(pruned, reference)) / scale

    assert error([k]) < 1e-5
    assert max(error([j]) for j in (k + 1, k + 2, k + 3)) > 1e-3


@pytest.mark.parametrize("training", [False, True])
def test_the_given_model_is_left_unchanged(training):
    model, x, info = analysed("residual", bs=2)
    model.train(training)
    model.layer1.conv1.weight.grad = torch.ones_like(model.layer1.conv1.weight)
    before = snapshot(model)
    pruned = prune(model, info, random_labels(info, 0.5))
    again = prune(model, info, random_labels(info, 0.5))
    assert_unchanged(model, before)
    assert pruned.training == training and pruned.layer2.bn1.training == training
    # the copy owns its tensors: training it must not reach the original
    with torch.no_grad():
        for tensor in [*pruned.parameters(), *pruned.buffers(), *again.parameters()]:
            tensor.add_(1)
    assert_unchanged(model, before)


def test_inplace_prunes_and_returns_the_given_model():
    model, x, info = analysed("plain")
    expected = outputs(prune(model, info, random_labels(info, 0.5)), x)
    result = prune(model, info, random_labels(info, 0.5), inplace=True)
    assert result is model and model.features.conv1.out_channels == 16
    torch.testing.assert_close(outputs(model, x)[0], expected[0], rtol=0, atol=0)


def test_no_labels_gives_an_equal_copy():
    model, x, info = analysed("residual")
    same = prune(model, info, [])
    assert same is not model and torch.equal(outputs(same, x)[0], outputs(model, x)[0])


@pytest.fixture(scope="module")
def residual():
    return analysed("residual")


def other_model(model, info):
    return analysed("plain")[0]


def pruned_model(model, info):
    return prune(model, info, [int(info.gates[0].labels[0])])


@pytest.mark.parametrize("inplace", [False, True])
@pytest.mark.parametrize(
    "make_model, labels, message",
    [
        (None, [0, -1, 448, 10**9], r"unknown channel labels: \[-1, 448, 1000000000\]"),
        (None, ["stem.0"], r"unknown channel labels: \['stem.0'\]"),
        (None, [0, *range(320, 448)], r"every channel of the gates 'layer3.conv2' \(320..447\)"),
        (other_model, [0], r"no module 'stem.0'"),
        (pruned_model, [1], r"'stem.0' has 31 output channels where the info expects 32"),
    ],
    ids=["unknown", "not an int", "empties a gate", "other model", "pruned model"],
)
def test_invalid_requests_raise_and_change_nothing(residual, make_model, labels, message, inplace):
    model, _, info = residual
    if make_model is not None:
        model = make_model(model, info)
    before = snapshot(model)
    with pytest.raises(ValueError, match=message):
        prune(model, info, labels, inplace=inplace)
    assert_unchanged(model, before)
