"""Measuring a model's FLOPs with fvcore and its latency with the toolkit's estimator."""
import logging
import types
from fractions import Fraction

import numpy as np
import pytest
import torch
from torch import nn

# ---------------------------------------------------------------------------
# FLOPs


class EvalRecorder:
    """A model stand-in whose eval() returns another object: that one must be analysed."""

    def __init__(self, log):
        self.log, self.evaluated = log, object()

    def eval(self, *args, **kwargs):
        self.log.append(("eval", args, kwargs))
        return self.evaluated


def analysis_class(total):
    class FakeAnalysis:
        log = []

        def __init__(self, *args, **kwargs):
            inputs = kwargs.get("inputs")
            self.log.append(("init", args, list(kwargs), kwargs.get("model")))
            self.log.append(("inputs", tuple(inputs.shape), inputs.dtype, inputs.device.type, bool((inputs == 0).all())))

        def unsupported_ops_warnings(self, *args, **kwargs):
            self.log.append(("unsupported_ops_warnings", args, kwargs))

        def uncalled_modules_warnings(self, *args, **kwargs):
            self.log.append(("uncalled_modules_warnings", args, kwargs))

        def total(self, *args, **kwargs):
            self.log.append(("total", args, kwargs))
            if isinstance(total, Exception):
                raise total
            return total

    return FakeAnalysis


@pytest.mark.parametrize(
    "args, kwargs, shape",
    [
        ((), {}, (1, 3, 640, 640)),
        ((224, 2), {}, (2, 3, 224, 224)),
        ((), {"bs": 2, "size": 224}, (2, 3, 224, 224)),
        ((), {"bs": 3}, (3, 3, 640, 640)),
        ((16,), {}, (1, 3, 16, 16)),
    ],
)
def test_flops_call_order_and_arguments(both, gs, ref, patch_both, monkeypatch, args, kwargs, shape):
    analyses = dict(zip((gs, ref), patch_both("FlopCountAnalysis", lambda: analysis_class(2_500_000))))
    models = {}
    for module in (gs, ref):
        log = analyses[module].log
        zeros = lambda *a, log=log, **k: log.append(("zeros", a, k)) or torch.zeros(*a, **k)
        monkeypatch.setattr(module, "torch", types.SimpleNamespace(zeros=zeros))

    def call(m):
        models[m] = EvalRecorder(analyses[m].log)
        return m.test_model_fvcore(models[m], *args, **kwargs)

    got, _ = both(call)
    assert type(got.value) is float and got.value == 2.5
    assert analyses[gs].log == [
        ("eval", (), {}),
        ("zeros", shape, {}),
        ("init", (), ["model", "inputs"], models[gs].evaluated),
        ("inputs", shape, torch.get_default_dtype(), "cpu", True),
        ("unsupported_ops_warnings", (False,), {}),
        ("uncalled_modules_warnings", (False,), {}),
        ("total", (), {}),
    ]


@pytest.mark.parametrize(
    "total, expected",
    [(2_500_000, 2.5), (0, 0.0), (7.5e6, 7.5), (np.int64(3_000_000), 3.0), (Fraction(1, 2), 5e-07), (-1, -1e-06)],
)
def test_flops_in_millions(both, patch_both, total, expected):
    patch_both("FlopCountAnalysis", lambda: analysis_class(total))
    got, _ = both(lambda m: m.test_model_fvcore(EvalRecorder([]), size=8))
    assert got.value == expected
    if isinstance(total, (int, float, Fraction)):
        assert type(got.value) is float


@pytest.mark.parametrize("size, bs", [(None, 1), (8, None), ("8", 1), (-1, 1)])
def test_flops_bad_input_shape_fails_after_eval(both, gs, ref, patch_both, size, bs):
    analyses = dict(zip((gs, ref), patch_both("FlopCountAnalysis", lambda: analysis_class(1))))
    got, _ = both(lambda m: m.test_model_fvcore(EvalRecorder(analyses[m].log), size, bs))
    assert got.error is not None
    assert analyses[gs].log == [("eval", (), {})]


def test_flops_analysis_errors_propagate_unchanged(gs, monkeypatch):
    error = RuntimeError("trace failed")
    monkeypatch.setattr(gs, "FlopCountAnalysis", analysis_class(error))
    with pytest.raises(RuntimeError) as info:
        gs.test_model_fvcore(EvalRecorder([]), 8, 1)
    assert info.value is error


class TinyNet(nn.Module):
    """Counts 8*30*30*27 + 8*2 FLOPs on a 32 x 32 input; sigmoid and mean
    are operators fvcore does not count, and `unused` is never called."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = nn.Conv2d(3, 8, 3)
        self.unused = nn.Linear(4, 4)
        self.fc = nn.Linear(8, 2)

    def forward(self, x):
        return self.fc(torch.sigmoid(self.conv(x)).mean(dim=(2, 3)))


def test_fvcore_without_switches_would_warn(caplog):
    # shows that TinyNet makes fvcore warn unless both switches are off
    from fvcore.nn.flop_count import FlopCountAnalysis

    with caplog.at_level(logging.WARNING):
        FlopCountAnalysis(TinyNet(), torch.zeros(1, 3, 32, 32)).total()
    messages = " ".join(r.getMessage() for r in caplog.records if r.name.startswith("fvcore"))
    assert "aten::sigmoid" in messages and "unused" in messages


@pytest.mark.parametrize("args, expected", [((32,), 0.194416), ((32, 2), 0.388832)])
def test_real_fvcore_count(both, gs, capfd, caplog, args, expected):
    models = {}

    def call(m):
        models[m] = TinyNet().train()
        return m.test_model_fvcore(models[m], *args)

    with caplog.at_level(logging.DEBUG):
        got, _ = both(call)
    assert type(got.value) is float and got.value == pytest.approx(expected, rel=1e-12)
    assert not models[gs].training and not any(module.training for module in models[gs].modules())
    assert [r for r in caplog.records if r.name.startswith("fvcore")] == []
    out, err = capfd.readouterr()
    assert "Unsupported" not in out + err and "never called" not in out + err


def test_real_fvcore_default_input_is_640_square(gs, ref):
    assert gs.test_model_fvcore(TinyNet()) == ref.test_model_fvcore(TinyNet()) == pytest.approx(
        (8 * 638 * 638 * 27 + 16) / 1e6
    )


# ---------------------------------------------------------------------------
# Latency


class LatencyRig:
    """A fake `torch` (ones() gives a CPU tensor whose cuda() stays on the
    CPU; no_grad() wraps the real one), a model and an estimator class, all
    writing to one log of plain values."""

    def __init__(self, latencies, hooks=2, fail_forward=None):
        self.log, self.latencies, self.fail_forward = [], latencies, fail_forward
        self.inputs = None
        self.forwards = 0
        rig = self

        class Moved:
            def __init__(self, tensor):
                self.tensor = tensor

            def cuda(self, *args, **kwargs):
                rig.log.append(("cuda", args, kwargs))
                rig.inputs = self.tensor
                return self.tensor

        class GradFree:
            def __enter__(self):
                rig.log.append(("enter",))
                self.inner = torch.no_grad()
                self.inner.__enter__()

            def __exit__(self, kind, value, tb):
                rig.log.append(("exit", kind))
                return self.inner.__exit__(kind, value, tb)

        class FakeTorch:
            def ones(self, *args, **kwargs):
                rig.log.append(("ones", args, kwargs))
                return Moved(torch.ones(*args, **kwargs))

            def no_grad(self, *args, **kwargs):
                rig.log.append(("no_grad", args, kwargs))
                return GradFree()

        class Model:
            def eval(self, *args, **kwargs):
                rig.log.append(("eval", args, kwargs))
                return self

            def __call__(self, *args, **kwargs):
                rig.forwards += 1
                x = args[0] if args else None
                rig.log.append(("forward", len(args), kwargs, x is rig.inputs, torch.is_grad_enabled()))
                if rig.forwards == rig.fail_forward:
                    raise RuntimeError("forward failed")
                return torch.zeros(1)

        class Handle:
            def __init__(self, index):
                self.index = index

            def remove(self, *args, **kwargs):
                rig.log.append(("remove", self.index, args, kwargs))

        class Estimator:
            def __init__(self, *args, **kwargs):
                rig.log.append(("estimator", len(args), args[0] is rig.model, kwargs))
                self.handles = [Handle(i) for i in range(hooks)]

            def record_item(self, *args, **kwargs):
                rig.log.append(("record", args, kwargs))
                return "ignored"

            def get_latencies(self, *args, **kwargs):
                rig.log.append(("get_latencies", args, kwargs))
                return rig.latencies() if callable(rig.latencies) else rig.latencies

            @property
            def _registered_hooks(self):
                rig.log.append(("hooks",))
                return self.handles

        self.torch, self.model, self.estimator_class = FakeTorch(), Model(), Estimator


@pytest.fixture
def rigs(monkeypatch, gs, ref):
    """rigs(latencies, ...) installs a fresh LatencyRig on each module; {module: rig}."""

    def install(latencies, **options):
        installed = {}
        for module in (gs, ref):
            rig = installed[module] = LatencyRig(latencies, **options)
            monkeypatch.setattr(module, "torch", rig.torch)
            monkeypatch.setattr(module, "PytorchLatencyEstimator", rig.estimator_class)
        return installed

    return install


def expected_log(bs, size, runs, latency_type, hooks=2):
    block = [("no_grad", (), {}), ("enter",)]
    forward = ("forward", 1, {}, True, False)
    return (
        [("ones", (bs, 3, size, size), {}), ("cuda", (), {}), ("eval", (), {})]
        + (block + [forward, ("exit", None)]) * 10
        + [("estimator", 1, True, {"latency_type": latency_type})]
        + (block + [("record", (bs,), {}), forward, ("exit", None)]) * runs
        + [("get_latencies", (), {}), ("hooks",)]
        + [("remove", i, (), {}) for i in range(hooks)]
    )


FIRST = object()


@pytest.mark.parametrize(
    "args, kwargs, bs, size, runs, latency_type",
    [
        ((2, 8), {}, 2, 8, 10, "cuda"),
        ((4, 320), {}, 4, 320, 10, "cuda"),
        ((1, 8, 0), {}, 1, 8, 0, "cuda"),
        ((1, 8, 3, "cpu"), {}, 1, 8, 3, "cpu"),
        ((), {"bs": 1, "size": 8, "runs_num": 3, "latency_type": None}, 1, 8, 3, None),
        ((), {"size": 8, "latency_type": "x", "bs": 5}, 5, 8, 10, "x"),
    ],
)
def test_latency_call_order(both, gs, rigs, args, kwargs, bs, size, runs, latency_type):
    installed = rigs((FIRST, "second"))
    got, _ = both(lambda m: m.test_model_latency_estimator(installed[m].model, *args, **kwargs), values=False)
    assert got.value is FIRST
    assert installed[gs].log == expected_log(bs, size, runs, latency_type)
    assert installed[gs].inputs.shape == (bs, 3, size, size) and bool((installed[gs].inputs == 1).all())
    assert torch.is_grad_enabled()


@pytest.mark.parametrize(
    "latencies",
    [(12.5, "anything"), [3, 4], lambda: iter([7, 8]), (1, 2, 3), (5,), 5, None],
    ids=["tuple", "list", "iterator", "three", "one", "int", "none"],
)
def test_latency_result_unpacking(both, gs, ref, rigs, latencies):
    installed = rigs(latencies)
    got, expected = both(lambda m: m.test_model_latency_estimator(installed[m].model, 1, 8))
    assert installed[gs].log == installed[ref].log
    if expected.error is None:
        assert got.value == expected_first(latencies)
        assert installed[gs].log[-2:] == [("remove", 0, (), {}), ("remove", 1, (), {})]
    else:
        # unpacking failed: the estimator is detached all the same
        assert installed[gs].log[-4:] == [("get_latencies", (), {}), ("hooks",), ("remove", 0, (), {}), ("remove", 1, (), {})]


def expected_first(latencies):
    return next(iter(latencies() if callable(latencies) else latencies))


def test_hooks_are_removed_in_order_whatever_their_number(both, gs, rigs):
    installed = rigs((1.0, 2.0), hooks=5)
    both(lambda m: m.test_model_latency_estimator(installed[m].model, 1, 8, 1))
    assert [entry[1] for entry in installed[gs].log if entry[0] == "remove"] == [0, 1, 2, 3, 4]


@pytest.mark.parametrize(
    "fail_forward, runs_num, detached", [(3, 10, False), (12, 10, True), (None, "3", True), (None, -1.5, True)]
)
def test_latency_errors_detach_an_attached_estimator(both, gs, ref, rigs, fail_forward, runs_num, detached):
    installed = rigs((1.0, 2.0), fail_forward=fail_forward)
    got, _ = both(lambda m: m.test_model_latency_estimator(installed[m].model, 1, 8, runs_num))
    assert got.error is not None
    assert installed[gs].log == installed[ref].log
    removals = [entry for entry in installed[gs].log if entry[0] in ("hooks", "remove")]
    # a failure in the warm-up comes before the estimator exists
    assert removals == ([("hooks",), ("remove", 0, (), {}), ("remove", 1, (), {})] if detached else [])
    if fail_forward:
        # the no_grad block is left before the hooks come off
        assert installed[gs].log[-1 - len(removals)] == ("exit", RuntimeError)
        assert torch.is_grad_enabled()


def test_latency_without_cuda_fails_before_the_model_is_touched(both, gs, ref, patch_both, recorder):
    estimators = patch_both("PytorchLatencyEstimator", recorder)
    models = {m: EvalRecorder([]) for m in (gs, ref)}
    got, _ = both(lambda m: m.test_model_latency_estimator(models[m], 1, 8))
    assert got.error is not None and models[gs].log == []
    assert estimators[0].calls == []
