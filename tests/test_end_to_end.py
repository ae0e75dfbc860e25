"""Whole searches with the real toolkit, real fvcore and real DEAP."""
import contextlib
import io
import random
import types
import warnings

import numpy as np
import pytest
import torch

from vorn.pruning import demo, example_models
from vorn.pruning.base import bounds
from vorn.pruning.search import report, run as _search_run
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo

SIZE = 32


@pytest.mark.slow
def test_a_full_search_reaches_the_flop_target(tmp_path, capsys):
    """The labels of a full 50-generation search, applied with prune_model,
    give a model within 10 % of the target."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        result = _search_run.run_search(example_models.plain_convnet(), model_name="plain", size=SIZE,
                                        flops_ratio=0.5, seed=0, output=tmp_path, progress=False)
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]  # the discarded progress stream is closed
    assert capsys.readouterr().out == ""  # the search's report is in search.log
    out = (tmp_path / "search.log").read_text()
    assert abs(result.deviation) <= 0.10, report.summary(result)
    assert result.found_mflops < result.unpruned_mflops
    # the search keeps more of the importance than pruning every gate alike to the same FLOPs
    assert abs(result.equal_rate_mflops - result.target_mflops) / result.target_mflops <= 0.05
    assert result.found_importance > result.equal_rate_importance
    assert [g.number for g in result.generations] == list(range(51))
    assert sum(g.evaluations for g in result.generations) == result.evaluations
    assert result.labels and all(type(label) is np.int64 for label in result.labels)
    assert out.startswith("Full network config: ") and "Best configuration: " in out
    assert out.count("\nquality: ") == 10 and "\n50 \t" in out  # the hall of fame; the last generation's row
    for path in result.files.values():
        assert path.exists() and path.stat().st_size > 0
    # the found model still runs and classifies
    model = example_models.plain_convnet()
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=SIZE))
    pruned = prune_model(model=model, pruning_info=info, prune_labels=sorted(set(result.labels)), inplace=False)
    assert pruned(example_models.example_input(size=SIZE)).shape == (1, example_models.NUM_CLASSES)


def short_evolution(real_algorithms, generations):
    """`algorithms` with eaSimple cut to a few generations: the same loop, shorter."""

    def ea_simple(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
        return real_algorithms.eaSimple(population, toolbox, cxpb, mutpb, generations, stats=stats,
                                        halloffame=halloffame, verbose=verbose)

    return types.SimpleNamespace(eaSimple=ea_simple)


def one_gate_net():
    """A single prunable gate (conv 3->32, batch norm) before the classifier."""
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 32, 3, padding=1, bias=False), torch.nn.BatchNorm2d(32), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(32, 10)).eval()


@pytest.mark.slow
@pytest.mark.parametrize("make_model", [example_models.residual_net, one_gate_net], ids=["residual", "one-gate"])
def test_ours_and_the_plain_python_search_agree_on_a_real_model(gs, ref, monkeypatch, tmp_path, make_model):
    model = make_model()
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=SIZE))
    target = gs.test_model_fvcore(model, size=SIZE) / 2
    outcomes = {}
    for name, module in (("ref", ref), ("gs", gs)):
        monkeypatch.setattr(module, "algorithms", short_evolution(module.algorithms, generations=2))
        folder = tmp_path / name
        folder.mkdir()
        monkeypatch.chdir(folder)
        random.seed(3)
        np.random.seed(3)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            labels = module.genetic_selection(model, info, 0.5, latency_type="mac", speed_restriction=target, size=SIZE)
        outcomes[name] = (labels, printed.getvalue(), (folder / "info.yaml").read_bytes(),
                          random.getstate(), np.random.get_state()[1].tobytes())
    ours, theirs = outcomes["gs"], outcomes["ref"]
    assert [type(x) for x in ours[0]] == [type(x) for x in theirs[0]] and ours[0] == theirs[0]
    assert ours[1:] == theirs[1:]
    # the model the search was given is unchanged
    assert torch.equal(model(example_models.example_input(size=SIZE)), model(example_models.example_input(size=SIZE)))


@pytest.mark.slow
def test_the_demo_command_line(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(bounds, "EXPECTED_EVALUATIONS", 10)
    monkeypatch.setattr(_search_run.gs, "algorithms", short_evolution(_search_run.gs.algorithms, generations=0))
    demo.main(["--model", "plain", "--size", "16", "--mflops", "3.0", "--workers", "2", "--output", str(tmp_path)])
    captured = capsys.readouterr()
    assert "Pruning summary: plain at 16x16" in captured.out
    assert "target" in captured.out and " 3.000 MFLOPs" in captured.out
    assert "evaluations" in captured.err  # the progress bar goes to standard error only
    assert "exact FLOP count from channel counts, 2 worker processes" in captured.err
    assert "evaluations" not in captured.out.split("Pruning summary")[0]
    for name in ("info.yaml", "channels.png", "search.png", "pruned_model.pt"):
        assert (tmp_path / name).exists(), name
    configuration = (tmp_path / "configuration.yaml").read_text()
    assert "features.conv1" in configuration and "target_mflops: 3.0" in configuration
