"""Refitting the layers that read cut channels (vorn.pruning.compensation.refit)."""

import copy
import threading
import types
import warnings

import numpy as np
import pytest
import torch
from torch import nn

from architectures import C2f, GroupedBottleneckNet, PatternNet, conv_bn_act, kaiming_init
from model_checks import build, random_labels
from vorn.pruning.compensation import ConsumerRefit, refit_consumers
from vorn.pruning.compensation.refit import _gram
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo


class LinearChain(nn.Module):
    """conv1 feeds conv2 with nothing between, so conv2's output is linear in conv1's channels."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 20, 3, padding=1, bias=False)
        self.conv2 = nn.Conv2d(20, 24, 3, padding=1, bias=False)
        self.head = nn.Linear(24, 5)

    def forward(self, x):
        return self.head(torch.relu(self.conv2(self.conv1(x))).mean((2, 3)))


def analysed(model, x, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        return ModelPruningInfo.from_model(model, x, **options)


def batches_for(size, count=6, batch=8, seed=3):
    generator = torch.Generator().manual_seed(seed)
    return [torch.randn(batch, 3, size, size, generator=generator) for _ in range(count)]


def layer_output(model, name, x):
    seen = []
    handle = model.get_submodule(name).register_forward_hook(lambda m, a, out: seen.append(out))
    with torch.no_grad():
        model(x)
    handle.remove()
    return seen[0]


def test_a_cut_channel_that_kept_ones_make_up_is_restored_to_rounding():
    torch.manual_seed(0)
    model = LinearChain().eval()
    with torch.no_grad():  # channel 5 of conv1 is 2 * channel 6 - 0.5 * channel 9
        model.conv1.weight[5] = 2 * model.conv1.weight[6] - 0.5 * model.conv1.weight[9]
    x = torch.randn(1, 3, 12, 12)
    info = analysed(model, x, min_channels=4)
    gate = info.gate("conv1")
    labels = [int(gate.labels[5])]
    pruned = prune_model(model, info, labels)
    probe = torch.randn(4, 3, 12, 12)
    want = layer_output(model, "conv2", probe)
    assert (layer_output(pruned, "conv2", probe) - want).abs().max() > 1e-2

    damped = refit_consumers(copy.deepcopy(pruned), model, batches_for(12), info, labels)
    assert damped.layers[0].error_after < 1e-3 < damped.layers[0].error_before  # the default ridge shrinks a little
    report = refit_consumers(pruned, model, batches_for(12), info, labels, ridge=0.0)
    assert [layer.name for layer in report.layers] == ["conv2"] and report.refitted == 1
    assert report.layers[0].error_after < 1e-9
    torch.testing.assert_close(layer_output(pruned, "conv2", probe), want, atol=1e-4, rtol=1e-4)
    torch.testing.assert_close(pruned(probe), model(probe), atol=1e-4, rtol=1e-4)


def concatenating_net():
    torch.manual_seed(0)
    return kaiming_init(PatternNet(C2f(32, 48, depth=1), 32, 48)).eval()


def grouped_net():
    torch.manual_seed(0)
    return kaiming_init(GroupedBottleneckNet()).eval()


NETS = {
    "residual": lambda: build("residual")[0],
    "bottleneck": lambda: build("bottleneck")[0],
    "depthwise": lambda: build("depthwise")[0],
    "concatenating": concatenating_net,
    "grouped": grouped_net,
}


@pytest.mark.parametrize("case", sorted(NETS))
def test_a_refit_keeps_every_shape_and_never_raises_a_layers_held_out_error(case):
    model = NETS[case]()
    x = torch.randn(1, 3, 32, 32)
    info = analysed(model, x)
    labels = random_labels(info, 0.5, seed=1)
    pruned = prune_model(model, info, labels)
    pruned.get_submodule(info.gates[0].root.target).train()  # a module in training mode stays so
    modes = {name: module.training for name, module in pruned.named_modules()}
    shapes = {name: tensor.shape for name, tensor in pruned.state_dict().items()}
    before = copy.deepcopy(pruned.state_dict())
    batches = batches_for(32)

    report = refit_consumers(pruned, model, batches, info, labels)

    assert {name: tensor.shape for name, tensor in pruned.state_dict().items()} == shapes
    assert {name: module.training for name, module in pruned.named_modules()} == modes
    assert report.refitted >= 1 and report.refitted + report.rejected == len(report.layers)
    for layer in report.layers:
        assert np.isfinite(layer.error_before) and np.isfinite(layer.error_after)
        assert layer.kept == (layer.error_after < layer.error_before)
        unchanged = torch.equal(pruned.get_submodule(layer.name).weight, before[f"{layer.name}.weight"])
        assert unchanged != layer.kept, layer
    pruned.eval()
    probe = batches_for(32, count=1, seed=11)[0]
    assert pruned(probe).shape == model(probe).shape


def test_depthwise_layers_and_too_wide_layers_are_left_alone_with_a_reason():
    model = NETS["depthwise"]()
    x = torch.randn(1, 3, 32, 32)
    info = analysed(model, x)
    labels = random_labels(info, 0.5, seed=1)
    pruned = prune_model(model, info, labels)
    report = refit_consumers(pruned, model, batches_for(32), info, labels, max_inputs=400)
    assert report.left_alone, report
    assert all("more than 400" in reason or "depthwise" in reason for reason in report.left_alone.values())
    assert "classifier.1" in report.left_alone  # 48 * 16 * 16 flattened inputs, halved


def test_a_layer_called_twice_in_one_forward_is_left_alone():
    class Shared(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv2d(3, 20, 1)
            self.conv2 = nn.Conv2d(20, 20, 1)
            self.head = nn.Linear(20, 4)

        def forward(self, x):
            y = self.conv1(x)
            return self.head((self.conv2(y) + self.conv2(torch.relu(y))).mean((2, 3)))

    torch.manual_seed(0)
    model = Shared().eval()
    x = torch.randn(1, 3, 8, 8)
    info = analysed(model, x, min_channels=4)
    labels = [int(info.gate("conv1").labels[0])]
    pruned = prune_model(model, info, labels)
    report = refit_consumers(pruned, model, batches_for(8), info, labels)
    assert report.left_alone == {"conv2": "called more than once in one forward pass"}


def test_one_consumer_refit_serves_many_pruned_copies_as_fresh_ones_do():
    model = NETS["residual"]()
    x = torch.randn(1, 3, 32, 32)
    info = analysed(model, x)
    batches = batches_for(32)
    shared = ConsumerRefit(model, info, batches)
    for seed in (1, 2):
        labels = random_labels(info, 0.4, seed=seed)
        reused, fresh = prune_model(model, info, labels), prune_model(model, info, labels)
        first, second = shared.refit(reused, labels), refit_consumers(fresh, model, batches, info, labels)
        assert [(l.name, l.kept) for l in first.layers] == [(l.name, l.kept) for l in second.layers]
        for name, tensor in reused.state_dict().items():
            torch.testing.assert_close(tensor, fresh.state_dict()[name], atol=0, rtol=0)


def test_the_refit_brings_the_whole_model_closer_to_the_unpruned_one():
    model = NETS["residual"]()
    x = torch.randn(1, 3, 32, 32)
    info = analysed(model, x)
    labels = random_labels(info, 0.5, seed=4)
    pruned = prune_model(model, info, labels)
    probe = batches_for(32, count=1, seed=12)[0]
    with torch.no_grad():
        want = model(probe)
        cut_error = float((pruned(probe) - want).pow(2).mean())
        refit_consumers(pruned, model, batches_for(32, count=12), info, labels)
        assert float((pruned(probe) - want).pow(2).mean()) < 0.5 * cut_error


@pytest.mark.parametrize("options, message", [
    ({"held_out": 1.0}, "held_out"),
    ({"max_positions": 0}, "max_positions"),
])
def test_bad_options_and_empty_batches_raise(options, message):
    model = NETS["residual"]()
    info = analysed(model, torch.randn(1, 3, 32, 32))
    with pytest.raises(ValueError, match=message):
        ConsumerRefit(model, info, batches_for(32), **options)
    with pytest.raises(ValueError, match="empty"):
        ConsumerRefit(model, info, [])


# --- the held forwards against the forwards from the image -------------------------


class Blocks(nn.Module):
    """A stem, 16-channel blocks named by the subclass, which wires them, and a linear head."""

    def __init__(self, *names):
        super().__init__()
        self.stem = conv_bn_act(3, 16)
        for name in names:
            setattr(self, name, conv_bn_act(16, 16))
        self.head = nn.Linear(16, 5)


class CalledTwice(Blocks):
    def __init__(self):
        super().__init__("shared", "conv", "fuse")

    def forward(self, x):
        x = self.shared(torch.relu(self.shared(self.stem(x))))
        return self.head(self.fuse(self.conv(x)).mean((2, 3)))


class ReadsALaterWeight(Blocks):
    """Reads conv_b's weights before conv_a and conv_b run: a forward held at conv_a has used them."""

    def __init__(self):
        super().__init__("conv_a", "conv_b", "conv_c")

    def forward(self, x):
        scale = self.conv_b[0].weight.abs().mean()
        x = self.conv_b(self.conv_a(self.stem(x)) * scale)
        return self.head(self.conv_c(x).mean((2, 3)))


class OrderedByTheImage(Blocks):
    """Calls left then right, or right then left, by the image's mean."""

    threshold = 0.0

    def __init__(self):
        super().__init__("left", "right", "fuse")

    def forward(self, x):
        flip = float(x.mean()) > self.threshold
        x = self.stem(x)
        if flip:
            a = self.left(x)
            b = self.right(torch.relu(a))
        else:
            b = self.right(x)
            a = self.left(torch.relu(b))
        return self.head(self.fuse(a + b).mean((2, 3)))


class KeepsOnItself(Blocks):
    """Keeps the stem's output on itself for a side branch that the last layer does not read."""

    def __init__(self):
        super().__init__("conv", "side", "fuse")

    def forward(self, x):
        x = self.stem(x)
        self.kept = x.detach()
        side = self.side(self.conv(x) * self.kept)
        return self.head(self.fuse(x).mean((2, 3))) + side.mean((1, 2, 3))[:, None]


class KeepsOutOfSight(Blocks):
    """Keeps the stem's output in an object its modules do not show, read after conv."""

    def __init__(self):
        super().__init__("conv", "fuse")
        self.memory = types.SimpleNamespace()

    def forward(self, x):
        x = self.stem(x)
        self.memory.kept = x.detach()
        return self.head(self.fuse(self.conv(x) * self.memory.kept).mean((2, 3)))


def blocks(cls):
    def make():
        torch.manual_seed(0)
        return kaiming_init(cls()).eval()
    return make


def ordered_by_the_image():
    model = blocks(OrderedByTheImage)()
    means = sorted(float(batch.mean()) for batch in batches_for(16))
    model.threshold = means[len(means) // 2]  # half the batches call the blocks the other way round
    return model


# case -> (model, input size, whether the held forwards serve: else the refit starts again from the image)
HELD_CASES = {
    "bottleneck with projection shortcuts": (NETS["bottleneck"], 32, True),
    "grouped": (grouped_net, 32, True),
    "a block called twice": (blocks(CalledTwice), 16, True),
    "a later layer's weights read early": (blocks(ReadsALaterWeight), 16, True),
    "call order set by the image": (ordered_by_the_image, 16, True),
    "a tensor kept on a module": (blocks(KeepsOnItself), 16, False),
    "a tensor kept out of the modules' sight": (blocks(KeepsOutOfSight), 16, False),
}


@pytest.mark.parametrize("case", sorted(HELD_CASES))
def test_the_held_forwards_refit_as_the_forwards_from_the_image_do(case, monkeypatch):
    factory, size, served = HELD_CASES[case]
    model = factory()
    info = analysed(model, torch.randn(1, 3, size, size), min_channels=4)
    labels = random_labels(info, 0.5, seed=1)
    refit = ConsumerRefit(model, info, batches_for(size))
    from_image, held = prune_model(model, info, labels), prune_model(model, info, labels)
    want = refit._refit(from_image, labels, paused=False)
    outcomes = []
    paused = ConsumerRefit._refit_paused
    monkeypatch.setattr(ConsumerRefit, "_refit_paused", lambda self, *args: outcomes.append(paused(self, *args)) or outcomes[-1])

    got = refit.refit(held, labels)

    assert [outcome is not None for outcome in outcomes] == [served]
    assert want.refitted >= 2, want
    assert [(layer.name, layer.kept) for layer in got.layers] == [(layer.name, layer.kept) for layer in want.layers]
    assert got.left_alone == want.left_alone
    for mine, theirs in zip(got.layers, want.layers):
        assert mine.error_after == pytest.approx(theirs.error_after, rel=1e-9, abs=1e-12), mine.name
    state = held.state_dict()
    for name, tensor in from_image.state_dict().items():
        torch.testing.assert_close(state[name], tensor, rtol=1e-6, atol=1e-7, msg=name)


def test_an_error_in_a_held_forward_is_raised_and_leaves_no_thread_or_hook():
    model = NETS["residual"]()
    info = analysed(model, torch.randn(1, 3, 32, 32))
    labels = random_labels(info, 0.5, seed=1)
    refit = ConsumerRefit(model, info, batches_for(32))
    pruned = prune_model(model, info, labels)
    calls = []

    def fail_on_the_third_batch(module, args):
        calls.append(1)
        if len(calls) == 3:
            raise ArithmeticError("the third batch")

    last = pruned.get_submodule(refit.order[-1])
    last.register_forward_pre_hook(fail_on_the_third_batch)
    hooks = {name: len(module._forward_pre_hooks) for name, module in pruned.named_modules()}
    threads = threading.active_count()
    with pytest.raises(ArithmeticError, match="the third batch"):
        refit.refit(pruned, labels)
    assert threading.active_count() == threads
    assert {name: len(module._forward_pre_hooks) for name, module in pruned.named_modules()} == hooks


@pytest.mark.parametrize("width, block", [(5, 256), (10, 3), (9, 3), (700, 256)])
def test_the_gram_from_blocks_is_the_product_of_the_rows(width, block):
    rows = torch.randn(50, width, generator=torch.Generator().manual_seed(width), dtype=torch.float64)
    want = rows.t() @ rows
    torch.testing.assert_close(_gram(rows, block), want, rtol=1e-12, atol=1e-12 * float(want.abs().max()))


class WideChain(nn.Module):
    """Layers wide enough that PyTorch splits their products, sums and solves among threads."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 3, padding=1)
        self.conv2 = nn.Conv2d(64, 64, 3, padding=1)
        self.conv3 = nn.Conv2d(64, 16, 3, padding=1)
        self.head = nn.Linear(16, 5)

    def forward(self, x):
        x = torch.relu(self.conv2(torch.relu(self.conv1(x))))
        return self.head(self.conv3(x).mean((2, 3)))


def test_a_refit_gives_the_same_weights_whatever_the_threads_of_its_caller():
    # a worker runs on one thread, the caller on as many as it has: the refit runs on its own share.
    # In float64, as the solve is: a float32 model's weights would round most of its differences away
    torch.manual_seed(0)
    model = WideChain().double().eval()
    info = analysed(model, torch.randn(1, 3, 24, 24, dtype=torch.float64))
    labels = random_labels(info, 0.3, seed=2)
    refit = ConsumerRefit(model, info, [batch.double() for batch in batches_for(24, count=4, batch=16)])
    states = []
    previous = torch.get_num_threads()
    try:
        for threads in (1, 5):
            torch.set_num_threads(threads)
            pruned = prune_model(model, info, labels)
            assert refit.refit(pruned, labels).refitted == 2
            states.append(pruned.state_dict())
    finally:
        torch.set_num_threads(previous)
    for name, tensor in states[0].items():
        assert torch.equal(tensor, states[1][name]), name
