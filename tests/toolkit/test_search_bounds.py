"""The toolkit's search reads the native module's bounds when it decides: a
rebound minimum is obeyed or refused up front, never half-run."""
import types

import numpy as np
import pytest
import torch

import vorn.pruning.genetic_selection as gs
from vorn.pruning import cli, example_models
from vorn.pruning.base import bounds
from vorn.pruning.pruning_info import MIN_GATE_CHANNELS, ModelPruningInfo, search_max_removal
from vorn.pruning.prune import prune_model
from vorn.pruning.search import rates, run

SIZE = 16


def one_generation(monkeypatch):
    real = gs.algorithms

    def ea_simple(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
        return real.eaSimple(population, toolbox, cxpb, mutpb, 1, stats=stats, halloffame=halloffame, verbose=verbose)

    monkeypatch.setattr(gs, "algorithms", types.SimpleNamespace(eaSimple=ea_simple))


def test_the_toolkit_agrees_with_the_module_at_its_defaults():
    assert (gs._MIN_CHANNELS_NUMBER, gs._MIN_CHANNELS_FRACTION) == bounds.constants() == (16, 0.25)
    assert MIN_GATE_CHANNELS == bounds.least_searchable_channels() == 18
    # the module's own upper bound of a draw, for the widths of its documented table
    assert [search_max_removal(c) for c in (18, 32, 64, 65, 100)] == [1, 15, 47, 47, 74]


def test_the_penalty_is_the_one_the_module_subtracts(monkeypatch):
    criteria_label = {"0": {"criteria": np.array([0.1, 0.2, 0.3]), "label": np.arange(3)}}
    row = np.array([[1]])
    fitness = {}
    for cost in (100.0, 150.0):
        monkeypatch.setattr(gs, "prune_network_and_measure_speed", lambda *args, cost=cost, **kwargs: cost)
        (fitness[cost],) = gs.eval_max_gates_with_performance_penalty(
            row, criteria_label, None, None, latency_type="mac", speed_restriction=100.0)
    assert fitness[100.0] - fitness[150.0] == pytest.approx(bounds.FLOP_PENALTY * 0.5**2)


@pytest.mark.parametrize("number, fraction, message", [
    (40, 0.25, "_MIN_CHANNELS_NUMBER is 40 but gate 'features.conv1' has 32 channels"),
    (16, 0.99, "_MIN_CHANNELS_FRACTION is 0.99 but gate 'features.conv1' has 32 channels"),
    (-40, -1.0, "the search could remove all 32 channels of gate 'features.conv1'"),
])
def test_bounds_that_leave_a_gate_nothing_are_refused_before_the_search(monkeypatch, tmp_path, number, fraction, message):
    monkeypatch.setattr(gs, "_MIN_CHANNELS_NUMBER", number)
    monkeypatch.setattr(gs, "_MIN_CHANNELS_FRACTION", fraction)
    monkeypatch.setattr(gs, "genetic_selection", lambda *args, **kwargs: pytest.fail("the search started"))
    with pytest.raises(bounds.SearchBoundsError, match=message):
        run.run_search(example_models.plain_convnet(), model_name="plain", size=SIZE, output=tmp_path, progress=False)
    assert not (tmp_path / "info.yaml").exists()


def test_the_command_line_says_so_in_one_line(monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(gs, "_MIN_CHANNELS_NUMBER", 40)
    with pytest.raises(SystemExit) as exit:
        cli.main(["search", "--model", "vorn.pruning.example_models:plain_convnet", "--size", str(SIZE),
                  "--ratio", "0.5", "--workers", "1", "--output", str(tmp_path)])
    assert exit.value.code == 2
    error = capsys.readouterr().err.strip().splitlines()[-1]
    assert error.startswith("vorn-prune: error: ") and "_MIN_CHANNELS_NUMBER is 40 but gate 'features.conv1'" in error


@pytest.mark.slow
@pytest.mark.parametrize("number", [1, 2])
@pytest.mark.parametrize("factory", [example_models.plain_convnet, example_models.residual_net])
def test_a_lower_minimum_searches_within_the_wider_bounds_and_empties_no_layer(monkeypatch, tmp_path, number, factory):
    x = example_models.example_input(size=SIZE)
    cap = rates.highest_rate(ModelPruningInfo.from_model(factory(), x))
    monkeypatch.setattr(gs, "_MIN_CHANNELS_NUMBER", number)
    one_generation(monkeypatch)
    result = run.run_search(factory(), model_name="net", size=SIZE, flops_ratio=0.8, output=tmp_path,
                            progress=False, charts=False)
    # a 20 % target lies past what the module's own minimum allows; the equal rate reaches for it
    assert result.equal_rate > cap
    info = ModelPruningInfo.from_model(factory(), x)
    pruned = prune_model(factory(), info, sorted(set(result.labels)), inplace=False)
    widths = [layer.out_channels for layer in pruned.modules() if isinstance(layer, torch.nn.Conv2d)]
    assert min(widths) >= 1 and pruned(x).shape == (1, example_models.NUM_CLASSES)
