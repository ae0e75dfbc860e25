"""Saving, reloading and exporting pruned models."""

import io
import warnings

import numpy as np
import pytest
import torch
from torch import nn

from architectures import C2f, MixBlock, PatternNet, ResNeXtBottleneck, ShuffleStage, kaiming_init
from model_checks import SMALL_CASES, assert_unchanged, at_search_bounds, build, outputs, random_labels, snapshot
from vorn.pruning import prune
from vorn.pruning.example_models import plain_convnet, residual_net
from vorn.pruning.prune import (
    PRUNED_FILE_VERSION,
    PrunedModelFileError,
    load_pruned,
    prune_model,
    save_pruned,
)
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo


def pruned_copy(case, fraction=0.4):
    model, x = build(case)
    info = ModelPruningInfo.from_model(model, x)
    labels = random_labels(info, fraction)
    return prune_model(model, info, labels), x, info, labels


def pruned_and_saved(case, path):
    pruned, x, info, labels = pruned_copy(case)
    save_pruned(pruned, path, info, labels)
    return pruned, x


@pytest.mark.slow
@pytest.mark.parametrize("case", SMALL_CASES)
def test_a_reloaded_model_computes_the_same_outputs_bit_for_bit(case, tmp_path):
    pruned, x, info, labels = pruned_copy(case)
    with torch.no_grad():  # weights that differ from a fresh model's, as after fine-tuning
        for parameter in pruned.parameters():
            parameter.add_(torch.randn_like(parameter) * 0.01)
    save_pruned(pruned, tmp_path / "pruned.pt", info, labels)
    fresh, _ = build(case, seed=1)  # other initial weights: the file's must win
    before = snapshot(fresh)
    loaded = load_pruned(fresh, x, tmp_path / "pruned.pt")
    assert_unchanged(fresh, before)
    assert type(loaded) is type(pruned)
    assert loaded.state_dict().keys() == pruned.state_dict().keys()
    for got, expected in zip(outputs(loaded, x), outputs(pruned, x)):
        assert torch.equal(got, expected)


@pytest.mark.parametrize("grad_mode", [torch.no_grad, torch.inference_mode], ids=["no_grad", "inference_mode"])
def test_a_model_is_reloaded_inside_a_no_grad_block(grad_mode, tmp_path):
    pruned, x = pruned_and_saved("residual", tmp_path / "pruned.pt")
    with grad_mode():
        loaded = load_pruned(residual_net(), x, tmp_path / "pruned.pt")
        assert not torch.is_grad_enabled()  # the caller's mode is back once it returns
        assert torch.equal(loaded(x), pruned(x))
    assert all(parameter.requires_grad for parameter in loaded.parameters())  # still trainable


# gates in equal parts: a unit stands for a channel of each group, piece or slice
EQUAL_PARTS = {
    "c2f chunks": lambda: PatternNet(C2f(32, 64, depth=2), 32, 64),
    "resnext groups": lambda: PatternNet(ResNeXtBottleneck(64, 128, 4, 64), 64, 64),
    "regnet whole groups": lambda: PatternNet(ResNeXtBottleneck(64, 64, 32, 64), 64, 64),
    "mixnet slices": lambda: PatternNet(nn.Sequential(MixBlock(48), MixBlock(48)), 48, 48),
    "shufflenet tied positions": lambda: PatternNet(ShuffleStage(32, 160, 3), 32, 160),
}


@pytest.mark.parametrize("factory", EQUAL_PARTS.values(), ids=list(EQUAL_PARTS))
def test_gates_in_equal_parts_round_trip_at_the_search_bounds(factory, tmp_path):
    torch.manual_seed(0)
    model, x = kaiming_init(factory()).eval(), torch.randn(2, 3, 16, 16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, x)
    labels = at_search_bounds(info)
    pruned = prune_model(model, info, labels)
    save_pruned(pruned, tmp_path / "pruned.pt", info, labels)
    torch.manual_seed(1)
    loaded = load_pruned(kaiming_init(factory()).eval(), x, tmp_path / "pruned.pt")
    for got, expected in zip(outputs(loaded, x), outputs(pruned, x)):
        assert torch.equal(got, expected)


def test_a_saved_file_gets_the_permissions_a_plain_save_would(tmp_path):
    pruned, x, info, labels = pruned_copy("plain")
    save_pruned(pruned, tmp_path / "pruned.pt", info, labels)
    torch.save({}, tmp_path / "plain.pt")
    assert (tmp_path / "pruned.pt").stat().st_mode == (tmp_path / "plain.pt").stat().st_mode


def test_the_file_holds_tensors_and_plain_values_only(tmp_path):
    pruned_and_saved("residual", tmp_path / "pruned.pt")
    payload = torch.load(tmp_path / "pruned.pt", weights_only=True)
    assert payload["format_version"] == PRUNED_FILE_VERSION
    assert payload["criterion"] == "magnitude" and payload["vorn_version"]
    assert payload["gates"][0] == {"name": "stem.0", "channels": 32}
    assert payload["model_class"].endswith("ResidualNet")


def _truncated(data):
    return data[: len(data) // 2]


def _flipped(data):
    middle = len(data) // 2
    return data[:middle] + bytes(255 - b for b in data[middle : middle + 64]) + data[middle + 64 :]


def _rewritten(resign=True, **changes):
    """The file with some of its entries replaced, signed again as save_pruned
    would (a consistent file that says something else), or left unsigned."""

    def rewrite(data):
        payload = torch.load(io.BytesIO(data), weights_only=True)
        for key, value in changes.items():
            payload[key] = value(payload[key]) if callable(value) else value
        if resign:
            payload["sha256"] = prune._digest(payload)
        return _save_bytes(payload)

    return rewrite


def _one_weight_changed(state):
    state["fc.bias"][0] += 1e-3
    return state


def _one_weight_sparse(state):
    state["fc.weight"] = state["fc.weight"].to_sparse()
    return state


def _save_bytes(obj):
    out = io.BytesIO()
    torch.save(obj, out)
    return out.getvalue()


REFUSALS = {
    "truncated": (_truncated, "not a readable pruned model file"),
    "bytes flipped": (_flipped, "corrupt"),
    "a weight changed after saving": (_rewritten(resign=False, state_dict=_one_weight_changed), "is corrupt"),
    "empty": (lambda data: b"", "not a readable pruned model file"),
    "a plain state_dict": (lambda data: _save_bytes(residual_net().state_dict()), "not a pruned model file"),
    "unknown format version": (_rewritten(format_version=2), "format version 2"),
    "labels that are not ints": (_rewritten(prune_labels=["3"]), "damaged"),
    "a sparse weight": (_rewritten(resign=False, state_dict=_one_weight_sparse), "damaged"),
    "labels of no channel": (_rewritten(prune_labels=[10**6]), "does not fit this model"),
    "other channel counts": (_rewritten(gates=[{"name": "stem.0", "channels": 16}]), "made for another architecture"),
    "a classifier of another size": (lambda data: _saved_residual_bytes(num_classes=5), "does not fit this model"),
}


def _saved_residual_bytes(num_classes):
    model = residual_net(num_classes)
    info = ModelPruningInfo.from_model(model, torch.randn(1, 3, 32, 32))
    labels = random_labels(info, 0.3)
    out = io.BytesIO()  # file objects work as paths do
    save_pruned(prune_model(model, info, labels), out, info, labels)
    return out.getvalue()


@pytest.mark.parametrize("damage", REFUSALS, ids=list(REFUSALS))
def test_unusable_files_are_refused_and_the_model_is_left_as_it_was(damage, tmp_path):
    path = tmp_path / "pruned.pt"
    _, x = pruned_and_saved("residual", path)
    transform, message = REFUSALS[damage]
    path.write_bytes(transform(path.read_bytes()))
    model = residual_net()
    before = snapshot(model)
    with pytest.raises(PrunedModelFileError, match=message):
        load_pruned(model, x, path)
    assert_unchanged(model, before)


def test_a_file_made_for_another_architecture_is_refused(tmp_path):
    path = tmp_path / "pruned.pt"
    _, x = pruned_and_saved("residual", path)
    model = plain_convnet()
    before = snapshot(model)
    with pytest.raises(PrunedModelFileError, match="made for another architecture .*ResidualNet") as caught:
        load_pruned(model, x, path)
    assert isinstance(caught.value, ValueError)
    assert_unchanged(model, before)


def test_loading_needs_the_gates_the_file_was_made_with(tmp_path):
    path = tmp_path / "pruned.pt"
    _, x = pruned_and_saved("residual", path)
    with pytest.raises(PrunedModelFileError, match="made for another architecture"):
        load_pruned(residual_net(), x, path, ignored_modules=["layer3.conv1"])
    with pytest.raises(FileNotFoundError):
        load_pruned(residual_net(), x, tmp_path / "missing.pt")


def test_saving_refuses_a_model_the_labels_do_not_describe(tmp_path):
    pruned, _, info, labels = pruned_copy("residual")
    unpruned, _ = build("residual")
    with pytest.raises(ValueError, match="output channels where the labels leave"):
        save_pruned(pruned, tmp_path / "pruned.pt", info, labels[1:])
    with pytest.raises(ValueError, match="output channels where the labels leave"):
        save_pruned(unpruned, tmp_path / "pruned.pt", info, labels)
    assert not list(tmp_path.iterdir())  # nothing written, no partial file left behind


@pytest.mark.slow
@pytest.mark.parametrize("case", ["residual", "depthwise"])
def test_an_onnx_export_runs_in_onnxruntime_with_the_same_outputs(case, tmp_path):
    onnxruntime = pytest.importorskip("onnxruntime")
    pruned, *_ = pruned_copy(case)
    x = torch.randn(2, 3, 32, 32, generator=torch.Generator().manual_seed(5))
    torch.onnx.export(pruned, (x,), tmp_path / "pruned.onnx", input_names=["images"], dynamo=True, verbose=False,
                      external_data=False)
    session = onnxruntime.InferenceSession(tmp_path / "pruned.onnx", providers=["CPUExecutionProvider"])
    (got,) = session.run(None, {"images": x.numpy()})
    (expected,) = outputs(pruned, x)
    assert got.shape == tuple(expected.shape)
    np.testing.assert_allclose(got, expected.numpy(), rtol=1e-4, atol=1e-5)
