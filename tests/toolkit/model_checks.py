"""Model cases and checks shared by the toolkit tests."""

import copy

import numpy as np
import torch
import torch_pruning as tp
from fvcore.nn import FlopCountAnalysis

from architectures import BottleneckResNet, DepthwiseSeparableNet, TinyDetector, kaiming_init
from vorn.pruning.base.gates import ROLE_IN
from vorn.pruning.example_models import example_input, plain_convnet, residual_net
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo, search_max_removal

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


def least_important(info, counts):
    """The labels the channel search picks: per gate its ``count`` least important, ascending."""
    chosen = [gate.labels[np.argsort(gate.criteria)[:count]] for gate, count in zip(info.gates, counts)]
    return sorted(int(label) for labels in chosen for label in labels)


def at_search_bounds(info, upper=True):
    """Labels the search removes with every gate at its lower or upper bound."""
    return least_important(info, [search_max_removal(gate.size) if upper else 1 for gate in info.gates])


def random_within_bounds(info, seed=0):
    """A random set of labels per gate, as many as the search may remove."""
    rng = np.random.default_rng(seed)
    chosen = [rng.choice(gate.labels, rng.integers(1, search_max_removal(gate.size) + 1), replace=False) for gate in info.gates]
    return sorted(int(label) for labels in chosen for label in labels)


def masked_copy(model, info, labels):
    """A copy of ``model`` whose layers read the channels of ``labels`` as zeros."""
    masked = copy.deepcopy(model)
    removed = set(labels)
    for gate in info.gates:
        mask = np.zeros(gate.width, dtype=bool)
        mask[gate.parts[:, np.isin(gate.labels, list(removed))]] = True
        for member in gate.members:
            module = None if member.is_parameter else masked.get_submodule(member.target)
            if member.role == ROLE_IN and module is not None and member.indices_of(mask).size:
                _zero_inputs(module, torch.from_numpy(member.indices_of(mask)))
    return masked


def _zero_inputs(module, indices):
    dim = 1 if isinstance(module, torch.nn.modules.conv._ConvNd) else -1

    def hook(module, args):
        x = args[0].clone()
        x.index_fill_(dim % x.dim(), indices, 0.0)
        return (x, *args[1:])

    module.register_forward_pre_hook(hook)


def assert_prunes_faithfully(model, x, info, labels):
    """The pruned copy computes what the model computes with the removed channels unread,
    gives outputs of the same shapes and leaves the model alone."""
    before = snapshot(model)
    pruned = prune_model(model=model, pruning_info=info, prune_labels=labels, inplace=False)
    assert_unchanged(model, before)
    expected, got = _flat(outputs(masked_copy(model, info, labels), x)), _flat(outputs(pruned, x))
    assert [g.shape for g in got] == [e.shape for e in _flat(outputs(model, x))]
    for g, e in zip(got, expected):
        torch.testing.assert_close(g, e, rtol=1e-4, atol=1e-4 * max(e.abs().max().item(), 1.0))
    return pruned


def _flat(output):
    if isinstance(output, torch.Tensor):
        return [output]
    return [t for part in output for t in _flat(part)]


def seeded_task(factory=plain_convnet, size=16, batches=4):
    """A model of ``factory`` in eval mode, ``batches`` random batches of 8 at ``size`` px and its
    pruning info, drawn from seed 0 without moving the caller's generator."""
    with torch.random.fork_rng():
        torch.manual_seed(0)
        model = factory().eval()
        data = [torch.randn(8, 3, size, size) for _ in range(batches)]
    return model, data, ModelPruningInfo.from_model(model, example_input(size=size))
