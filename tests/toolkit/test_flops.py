"""The fast FLOP count of pruned copies against fvcore itself."""

import contextlib
import copy
import importlib
import io
import os
import pickle
import random
import types
import warnings

import numpy as np
import pytest
import torch
from fvcore.nn import FlopCountAnalysis
from torch import nn

from architectures import (
    C2PSA,
    C2f,
    CrossStage,
    GroupedBottleneckNet,
    MixBlock,
    PatternNet,
    ResNeXtBottleneck,
    ShuffleStage,
    TinyDetector,
    TokenMixerNet,
    kaiming_init,
)
from model_checks import MODEL_CASES
from vorn.pruning import example_models, flops
from vorn.pruning.counting import fast as fast_count
from vorn.pruning import genetic_selection as gs
from vorn.pruning.flops import FastFlopCounter, FlopCountFallbackWarning, fast_flop_count
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo

# name -> (factory, input size); the detector at a size that keeps fvcore quick
ARCHITECTURES = {
    **{name: MODEL_CASES[name] for name in ("plain", "residual", "bottleneck", "depthwise")},
    "detector": (lambda: kaiming_init(TinyDetector()).eval(), 128),
    "grouped": (lambda: kaiming_init(GroupedBottleneckNet()).eval(), 32),
    "token_mixer": (lambda: kaiming_init(TokenMixerNet()).eval(), 32),
    # gates in equal parts: chunks, splits, grouped convs, several producers of one stream
    "c2f": (lambda: kaiming_init(PatternNet(C2f(32, 64, depth=2), 32, 64)).eval(), 16),
    "csp_split": (lambda: kaiming_init(PatternNet(CrossStage(32, 96), 32, 96)).eval(), 16),
    "resnext": (lambda: kaiming_init(PatternNet(ResNeXtBottleneck(64, 128, 4, 64), 64, 64)).eval(), 16),
    "mixnet": (lambda: kaiming_init(PatternNet(nn.Sequential(MixBlock(48), MixBlock(48)), 48, 48)).eval(), 16),
    "shufflenet": (lambda: kaiming_init(PatternNet(ShuffleStage(32, 160, 3), 32, 160)).eval(), 16),
    "attention": (lambda: kaiming_init(PatternNet(C2PSA(128), 128, 128)).eval(), 16),
}


def fvcore_total(model, inputs):
    return FlopCountAnalysis(model, inputs).unsupported_ops_warnings(False).uncalled_modules_warnings(False).total()


def analysed(name, bs=1):
    factory, size = ARCHITECTURES[name]
    torch.manual_seed(0)
    model = factory()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, torch.randn(bs, 3, size, size))
    return model, info, torch.zeros(bs, 3, size, size)


def random_labels(info, rng, least_important):
    """Per gate a count the search could draw; its least important channels, or any."""
    labels = []
    for gate in info.gates:
        count = int(rng.integers(0, max(1, min(gate.size - 16, gate.size * 3 // 4))))
        order = np.argsort(gate.criteria, kind="stable") if least_important else rng.permutation(gate.size)
        labels.extend(gate.labels[order[:count]].tolist())
    return sorted(labels)


def pruned(model, info, labels):
    return prune_model(model=model, pruning_info=info, prune_labels=labels, inplace=False).eval()


@pytest.fixture(autouse=True)
def fallbacks_are_errors():
    """A fallback the test does not expect fails it: equality must come from the fast path."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", FlopCountFallbackWarning)
        yield


@pytest.mark.slow
@pytest.mark.parametrize("name", ARCHITECTURES)
def test_counts_equal_fvcore_on_random_prunings(name):
    model, info, x = analysed(name, bs=2 if name == "plain" else 1)
    counter = FastFlopCounter(model, info, x)
    assert counter.prepared_inputs
    rng = np.random.default_rng(0)
    copies = [pruned(model, info, [])] + [pruned(model, info, random_labels(info, rng, i % 2 == 0)) for i in range(10)]
    for copy_ in copies:
        expected = fvcore_total(copy_, x)
        analysis = counter(model=copy_, inputs=x)
        assert analysis.unsupported_ops_warnings(False) is analysis
        assert analysis.uncalled_modules_warnings(False) is analysis
        got = analysis.total()
        assert type(got) is type(expected) and got == expected
    assert len({fvcore_total(c, x) for c in copies}) > 1


@pytest.mark.slow
def test_a_copy_pruned_to_the_bounds_and_positional_calls():
    model, info, x = analysed("residual")
    counter = FastFlopCounter(model, info)  # prepared on the first call
    most = sorted(label for gate in info.gates for label in gate.labels[: gate.size - 1].tolist())
    copy_ = pruned(model, info, most)
    assert counter(copy_, x).total() == fvcore_total(copy_, x)
    # a second input shape is prepared for on its own
    larger = torch.zeros(1, 3, 48, 48)
    assert counter(model=copy_, inputs=larger).total() == fvcore_total(copy_, larger)
    assert len(counter.prepared_inputs) == 2


@pytest.mark.slow
def test_it_logs_what_fvcore_logs_unless_told_not_to(caplog):
    model = example_models.residual_net()
    model.spare = nn.Linear(2, 2)  # never called: fvcore names it
    x = torch.zeros(1, 3, 32, 32)
    info = ModelPruningInfo.from_model(model, x)
    counter = FastFlopCounter(model, info, x)
    copy_ = pruned(model, info, random_labels(info, np.random.default_rng(4), True))
    logged = []
    for count in (FlopCountAnalysis, counter):
        caplog.clear()
        count(copy_, x).total()
        logged.append([(r.name, r.levelname, r.getMessage()) for r in caplog.records])
        caplog.clear()
        count(copy_, x).unsupported_ops_warnings(False).uncalled_modules_warnings(False).total()
        assert not caplog.records
    assert logged[0] == logged[1] and len(logged[0]) == 2


@pytest.mark.slow
def test_the_pickled_counter_counts_without_preparing(monkeypatch):
    model, info, x = analysed("bottleneck")
    counter = pickle.loads(pickle.dumps(FastFlopCounter(model, info, x, workers=3)))
    assert counter.workers is None  # a worker (a Ray actor, say) prepares a new shape on itself alone
    monkeypatch.setattr(fast_count, "_Preparation", None)  # preparing again would fail
    copy_ = pruned(model, info, random_labels(info, np.random.default_rng(1), True))
    assert counter(model=copy_, inputs=x).total() == fvcore_total(copy_, x)


class FussyNet(nn.Module):
    """Its forward fails for some channel counts (as a model with a layout
    constraint its pruning info does not know of), and warns; it notes the
    process and the widths of every call in ``log``, if set."""

    log = None
    category = UserWarning

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            nn.Conv2d(3, 48, 3, padding=1), nn.ReLU(), nn.Conv2d(48, 40, 3, padding=1), nn.ReLU(), nn.Conv2d(40, 8, 1)
        )

    def forward(self, x):
        if self.log is not None:
            with open(self.log, "a") as file:  # appends are atomic: several processes write here
                file.write(f"{os.getpid()} {self.body[0].out_channels} {self.body[2].out_channels}\n")
        warnings.warn("a deprecated call", self.category)
        if self.body[0].out_channels % 3 == 1 or self.body[0].out_channels % 4 == 1:
            raise RuntimeError("a width this model cannot take")
        return self.body(x)


def learned(counter):
    (prepared,) = counter._prepared.values()
    return [getattr(prepared, name).tolist() for name in ("base", "varying", "pivots", "numerators", "denominators")]


def _unpicklable_category():
    class LocalWarning(UserWarning):
        pass

    return LocalWarning


@pytest.mark.parametrize("category", [UserWarning, _unpicklable_category()], ids=["warning", "local warning class"])
def test_preparing_on_forked_workers_learns_what_preparing_here_does(monkeypatch, tmp_path, category):
    monkeypatch.setattr(FussyNet, "log", None)
    monkeypatch.setattr(FussyNet, "category", category)
    torch.manual_seed(0)
    model, x = kaiming_init(FussyNet()).eval(), torch.zeros(1, 3, 16, 16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        info = ModelPruningInfo.from_model(model, torch.randn(1, 3, 16, 16))
    assert len(info.gates) == 2
    log = FussyNet.log = tmp_path / "forwards"  # the class's: pruned copies note theirs too
    runs = {}
    for workers in (1, 3):
        log.write_text("")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("default")
            counter = FastFlopCounter(model, info, x, workers=workers)
        calls = [line.split() for line in log.read_text().splitlines()]
        pids = {int(pid) for pid, *_ in calls}
        said = [str(w.message) for w in caught if str(w.message) == "a deprecated call"]
        runs[workers] = learned(counter), sorted(widths for _, *widths in calls), said  # the same prunings drawn
        copy_ = pruned(model, info, random_labels(info, np.random.default_rng(3), False))
        assert counter(model=copy_, inputs=x).total() == fvcore_total(copy_, x)
        assert (pids == {os.getpid()}) == (workers == 1)
    assert runs[1] == runs[3]
    assert len(runs[1][1]) > 2 * (1 + fast_count._VERIFICATION_PROBES) + len(info.gates)  # some drawn again after failing
    assert runs[1][2]  # a worker's warnings are said here, as often as they are serially


@pytest.mark.parametrize("arguments, error", [
    (dict(model="a model"), TypeError),
    (dict(pruning_info={}), TypeError),
    (dict(workers=0), ValueError),
    (dict(workers=True), ValueError),
    (dict(workers=2.0), ValueError),
])
def test_arguments_are_checked(arguments, error):
    model, info, _ = analysed("plain")
    with pytest.raises(error):
        FastFlopCounter(**{"model": model, "pruning_info": info, **arguments})


class ShapeDependentNet(nn.Module):
    """Its forward takes another path once its first gate has lost a channel."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(3, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 24, 3, padding=1))

    def forward(self, x):
        x = self.body[1](self.body[0](x))
        if x.shape[1] < 32:
            x = x * 2
        return self.body[2](x)


class SquaredSizeNet(nn.Module):
    """Upsamples to a size that grows with the square of its channel count."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 32, 3, padding=1)
        self.head = nn.Linear(32, 4)

    def forward(self, x):
        x = self.conv(x)
        side = x.shape[1] * x.shape[1] // 64
        x = nn.functional.interpolate(x, size=(side, 8))
        return self.head(x.mean((2, 3)))


def _swap_first_relu(model):
    copy_ = copy.deepcopy(model)
    copy_.features.relu1 = nn.SiLU()
    return copy_


def _widen_a_kernel(model):
    copy_ = copy.deepcopy(model)
    conv = copy_.features.conv3
    copy_.features.conv3 = nn.Conv2d(conv.in_channels, conv.out_channels, 5, padding=2, bias=False).eval()
    return copy_


def _train_mode(model):
    return copy.deepcopy(model).train()


def _other_model(model):
    return example_models.residual_net()


@pytest.mark.slow
@pytest.mark.parametrize(
    "change, reason",
    [
        (_swap_first_relu, "other modules"),
        (_widen_a_kernel, "features.conv3"),
        (_train_mode, "differs from the model"),
        (_other_model, "other modules"),
    ],
)
def test_a_changed_copy_is_counted_by_fvcore_and_said_once(change, reason):
    model, info, x = analysed("plain")
    counter = FastFlopCounter(model, info, x)
    copy_ = change(pruned(model, info, random_labels(info, np.random.default_rng(2), True)))
    with pytest.warns(FlopCountFallbackWarning, match=reason):
        analysis = counter(model=copy_, inputs=x)
    assert isinstance(analysis, FlopCountAnalysis)
    assert analysis.unsupported_ops_warnings(False).uncalled_modules_warnings(False).total() == fvcore_total(copy_, x)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        counter(model=copy_, inputs=x).total()  # said once only
    unchanged = pruned(model, info, [])
    assert counter(model=unchanged, inputs=x).total() == fvcore_total(unchanged, x)


def _unreadable_handle(inputs, outputs):
    """A handle reading what a traced value has beyond its shape."""
    return len(inputs[0].debugName())


def _conv_chain():
    return nn.Sequential(nn.Conv2d(3, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 8, 3, padding=1))


@pytest.mark.parametrize(
    "make_model, patch, reason",
    [
        (ShapeDependentNet, None, "depends on shapes"),
        (SquaredSizeNet, None, "linearly"),
        (_conv_chain, ("aten::_convolution", _unreadable_handle), "cannot reproduce"),
    ],
)
def test_what_it_cannot_learn_is_counted_by_fvcore(monkeypatch, make_model, patch, reason):
    if patch is not None:
        monkeypatch.setitem(importlib.import_module("fvcore.nn.flop_count")._DEFAULT_SUPPORTED_OPS, *patch)
    torch.manual_seed(0)
    model = make_model().eval()
    x = torch.zeros(1, 3, 16, 16)
    info = ModelPruningInfo.from_model(model, torch.randn(1, 3, 16, 16))
    assert info.gates
    counter = FastFlopCounter(model, info)
    copy_ = pruned(model, info, info.gates[0].labels[:5].tolist())
    with pytest.warns(FlopCountFallbackWarning, match=reason):
        assert counter(model=copy_, inputs=x).total() == fvcore_total(copy_, x)


def test_inputs_it_cannot_key_are_counted_by_fvcore():
    model, info, x = analysed("plain")
    counter = FastFlopCounter(model, info, x)
    with pytest.warns(FlopCountFallbackWarning, match="plain tensors"):
        assert isinstance(counter(model=model, inputs=(x, 3)), FlopCountAnalysis)


def test_the_context_manager_rebinds_the_module_global_and_restores_it():
    model, info, x = analysed("plain")
    original = gs.FlopCountAnalysis
    with fast_flop_count(model, info, x) as counter:
        assert gs.FlopCountAnalysis is counter and isinstance(counter, FastFlopCounter)
        copy_ = pruned(model, info, random_labels(info, np.random.default_rng(3), True))
        assert gs.test_model_fvcore(copy_, size=x.shape[-1], bs=1) == fvcore_total(copy_, x) / 1e6
    assert gs.FlopCountAnalysis is original
    with pytest.raises(KeyError):
        with fast_flop_count(model, info):
            raise KeyError("inside")
    assert gs.FlopCountAnalysis is original


@pytest.mark.slow
def test_a_search_with_the_fast_count_is_the_search_with_fvcore(monkeypatch, tmp_path):
    model = example_models.plain_convnet()
    size = 16
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=size))
    target = gs.test_model_fvcore(model, size=size) / 2
    real_algorithms = gs.algorithms

    def initial_population_only(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
        return real_algorithms.eaSimple(population, toolbox, cxpb, mutpb, 0, stats=stats, halloffame=halloffame,
                                        verbose=verbose)

    # the 200 evaluations of generation 0 and all the driver's work around them
    monkeypatch.setattr(gs, "algorithms", types.SimpleNamespace(eaSimple=initial_population_only))
    outcomes = []
    for fast in (False, True):
        folder = tmp_path / str(fast)
        folder.mkdir()
        monkeypatch.chdir(folder)
        random.seed(5)
        np.random.seed(5)
        printed = io.StringIO()
        context = fast_flop_count(model, info) if fast else contextlib.nullcontext()
        with context as counter, contextlib.redirect_stdout(printed):
            labels = gs.genetic_selection(model, info, 0.5, latency_type="mac", speed_restriction=target, size=size)
        assert not fast or counter.prepared_inputs  # the fast path counted (a fallback would have raised)
        outcomes.append((labels, printed.getvalue(), (folder / "info.yaml").read_bytes(),
                         random.getstate(), np.random.get_state()[1].tobytes()))
    (slow_labels, *slow_rest), (fast_labels, *fast_rest) = outcomes
    assert [type(label) for label in fast_labels] == [type(label) for label in slow_labels]
    assert fast_labels == slow_labels and fast_rest == slow_rest
    assert slow_labels
