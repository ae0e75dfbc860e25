"""Model cases and checks shared by the toolkit tests."""

import copy

import numpy as np
import torch
import torch_pruning as tp
from fvcore.nn import FlopCountAnalysis

from architectures import BottleneckResNet, DepthwiseSeparableNet, TinyDetector, kaiming_init
from vorn.pruning.example_models import plain_convnet, residual_net

# name -> (factory, input size)
MODEL_CASES = {
    "plain": (plain_convnet, 32),
    "residual": (residual_net, 32),
    "bottleneck": (lambda: kaiming_init(BottleneckResNet()).eval(), 32),
    "depthwise": (lambda: kaiming_init(DepthwiseSeparableNet()).eval(), 32),
    "detector": (lambda: kaiming_init(TinyDetector()).eval(), 640),
}
SMALL_CASES = ["plain", "residual", "bottleneck", "depthwise"]


def build(case, seed=0, bs=1):
    factory, size = MODEL_CASES[case]
    torch.manual_seed(seed)
    return factory(), torch.randn(bs, 3, size, size)


def outputs(model, x):
    with torch.no_grad():
        out = model(x)
    return tuple(out) if isinstance(out, (tuple, list)) else (out,)


def flops(model, x):
    analysis = FlopCountAnalysis(model, x)
    analysis.unsupported_ops_warnings(False)
    analysis.uncalled_modules_warnings(False)
    return analysis.total()


def random_labels(info, fraction, seed=0):
    """Labels of a random ``fraction`` of every gate's channels, ascending."""
    rng = np.random.default_rng(seed)
    chosen = [rng.choice(gate.labels, int(gate.size * fraction), replace=False) for gate in info.gates]
    return sorted(int(label) for labels in chosen for label in labels)


def snapshot(model):
    """Everything prune_model and from_model must leave alone."""
    return {
        "state": {k: v.clone() for k, v in model.state_dict(keep_vars=True).items()},
        "identity": {k: id(v) for k, v in model.state_dict(keep_vars=True).items()},
        "training": {name: m.training for name, m in model.named_modules()},
        "hooks": {name: (len(m._forward_hooks), len(m._forward_pre_hooks)) for name, m in model.named_modules()},
        "modules": [(name, type(m), id(m)) for name, m in model.named_modules()],
    }


def assert_unchanged(model, before):
    after = snapshot(model)
    assert after["modules"] == before["modules"]
    assert after["identity"] == before["identity"]
    assert after["training"] == before["training"]
    assert after["hooks"] == before["hooks"]
    for key, value in before["state"].items():
        current = after["state"][key]
        assert current.dtype == value.dtype and current.shape == value.shape, key
        assert torch.equal(current, value), key


def prune_with_torch_pruning(model, x, removals):
    """Torch-Pruning's own pruning of (root module name, channel indices) pairs."""
    reference = copy.deepcopy(model)
    graph = tp.DependencyGraph().build_dependency(reference, example_inputs=(x,), verbose=False)
    reference.eval()
    for name, channels in removals:
        module = reference.get_submodule(name)
        pruner = graph.get_pruner_of_module(module)
        graph.get_pruning_group(module, pruner.prune_out_channels, [int(c) for c in channels]).prune()
    return reference
