"""Whole searches given data: what they save and record, against the same search without data."""

import contextlib
import io
import os
import types

import pytest
import torch
import yaml

import vorn.pruning.genetic_selection as gs
from vorn.pruning.batch_norm import reestimate_batch_norm
from vorn.pruning.compensation import ConsumerRefit
from vorn.pruning.example_models import example_input, plain_convnet
from vorn.pruning.guided import scoring
from vorn.pruning.guided.search import GuidedSearch
from vorn.pruning.prune import load_pruned, prune_model
from vorn.pruning.pruning_info import ModelPruningInfo
from vorn.pruning.search import report, run as search_run, shapes
from vorn.pruning.search.candidates import TOLERANCE

SIZE = 16
GENERATIONS = 3
pytestmark = pytest.mark.slow


@pytest.fixture(autouse=True, scope="module")
def short_searches():
    """Every module search cut to a few generations: the same loop, shorter."""
    real = gs.algorithms

    def ea_simple(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
        return real.eaSimple(population, toolbox, cxpb, mutpb, GENERATIONS, stats=stats, halloffame=halloffame,
                             verbose=verbose)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(gs, "algorithms", types.SimpleNamespace(eaSimple=ea_simple))
        yield


def batches(count=4, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.randn(8, 3, SIZE, SIZE, generator=generator), torch.zeros(8)) for _ in range(count)]


def network():
    with torch.random.fork_rng():
        torch.manual_seed(0)
        return plain_convnet()


def search(output, **options):
    """The run's result; what the module printed is in ``result.printed``."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = search_run.run_search(network(), model_name="plain", size=SIZE, flops_ratio=0.5, seed=1,
                                       output=output, **{"progress": False, "charts": False, **options})
    result.printed = printed.getvalue()
    return result


def assert_saved_contiguous(output):
    saved = torch.load(output / "pruned_model.pt", weights_only=True)["state_dict"]
    assert any(t.dim() == 4 for t in saved.values()) and all(t.is_contiguous() for t in saved.values())


@pytest.fixture(scope="module")
def data_free(tmp_path_factory):
    output = tmp_path_factory.mktemp("free")
    return search(output), output


def test_a_search_given_data_records_its_choice_and_saves_it_re_estimated(data_free, tmp_path, capsys):
    free, free_output = data_free
    data = batches()
    result = search(tmp_path, data=data, candidates=6, workers=2, criterion="magnitude", refit=False)
    outcome = result.guided
    saved = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    kept_from_before = yaml.safe_load((free_output / "configuration.yaml").read_text())

    assert set(kept_from_before) < set(saved)
    assert [c["name"] for c in saved["candidates"]] == [c.name for c in outcome.candidates]
    names = [c.name for c in outcome.candidates]
    assert names.count("equal-rate") == 1 and "search-1" in names
    assert saved["chosen"] == outcome.chosen.name and saved["unpruned_score"] == 1.0
    assert outcome.chosen.score == max(c["score"] for c in saved["candidates"])
    for candidate in saved["candidates"]:
        assert abs(candidate["mflops"] - result.target_mflops) <= TOLERANCE * result.target_mflops + 1e-3
    # the saved configuration is the chosen one, its batch norms re-estimated on the data
    assert saved["found_mflops"] == pytest.approx(outcome.chosen.mflops)
    model = network()
    info = ModelPruningInfo.from_model(model, example_input(size=SIZE))
    expected = prune_model(model=model, pruning_info=info, prune_labels=saved["prune_labels"])
    reestimate_batch_norm(expected, data)
    got = load_pruned(plain_convnet(), example_input(size=SIZE), tmp_path / "pruned_model.pt")
    torch.testing.assert_close(got.state_dict(), expected.state_dict())
    assert_saved_contiguous(tmp_path)  # scored in channels-last layout, saved as it came

    # the search the module runs first is the search without data, bit for bit, on the count from channel counts
    assert (tmp_path / "info.yaml").read_bytes() == (free_output / "info.yaml").read_bytes()
    assert outcome.fitted_count and result.printed == free.printed

    summary = report.summary(result)
    assert "top-1 agreement with the unpruned model" in summary and f"(chosen: {outcome.chosen.name})" in summary
    assert "weight magnitude alone" in report.summary(free)
    assert "weight magnitude alone" not in summary


@pytest.mark.parametrize("learning_rate, diverges", [(None, False), (1e4, True)])
def test_a_score_function_decides_and_recovery_saves_the_better_model(tmp_path, learning_rate, diverges):
    data = batches()
    probe = data[0][0]
    model = network()
    with torch.no_grad():
        reference = model(probe)

    def closeness(pruned):  # the user's score: closeness of the logits on one batch
        with torch.no_grad():
            return -float((pruned(probe) - reference).pow(2).mean())

    result = search(tmp_path, data=data, evaluate=closeness, candidates=4, recover_steps=20, reestimate=False,
                    refit=False, recover_lr=learning_rate)
    outcome = result.guided
    assert outcome.score_kind == "the score function" and outcome.unpruned_score == 0.0
    steps, before, after = outcome.recovery
    assert steps == 20 and before == outcome.chosen.score and after >= before
    saved = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    assert saved["recovery"] == {"steps": 20, "score_before": before, "score_after": after,
                                 "kept": outcome.recovery_kept}
    assert saved["steps"] == {"cut": before, "recovery": after}
    # what is saved scores what recovery reports it kept; a diverging recovery keeps the model before it
    got = load_pruned(plain_convnet(), example_input(size=SIZE), tmp_path / "pruned_model.pt")
    assert closeness(got) == pytest.approx(after)
    info = ModelPruningInfo.from_model(model, example_input(size=SIZE))
    unrecovered = prune_model(model=model, pruning_info=info, prune_labels=saved["prune_labels"])
    assert closeness(unrecovered) == pytest.approx(before)
    assert_saved_contiguous(tmp_path)  # recovered in channels-last layout
    kept_before = outcome.recovery_kept.startswith("the model before recovery")
    assert kept_before == (after == before)
    if diverges:
        assert kept_before and after == before
        torch.testing.assert_close(got.state_dict(), unrecovered.state_dict())
    assert f"saved: {outcome.recovery_kept}" in report.summary(result)


def test_with_data_the_defaults_are_taylor_and_the_refit_and_the_saved_model_is_the_one_scored(tmp_path):
    data = [(inputs, torch.randint(0, 10, (8,))) for inputs, _ in batches(seed=3)]
    result = search(tmp_path, data=data, candidates=4)
    outcome = result.guided
    saved = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    assert saved["criterion"] == "taylor" == outcome.criterion
    assert saved["refit"]["refitted"] >= 1 and saved["refit"] == outcome.refit
    # a refitted model keeps its refit's batch norms: no re-estimation step
    assert list(saved["steps"]) == ["cut", "refit"] and saved["steps"]["refit"] == outcome.chosen.score
    summary = report.summary(result)
    assert "by the taylor criterion" in summary and f"{outcome.refit['refitted']} layers refitted" in summary
    got = load_pruned(plain_convnet(), example_input(size=SIZE), tmp_path / "pruned_model.pt")
    model = network()
    with torch.no_grad():
        same = sum(int((got(x).argmax(1) == model(x).argmax(1)).sum()) for x, _ in data)
    assert same / sum(len(x) for x, _ in data) == outcome.chosen.score
    # rebuilt from the configuration alone, the cut differs from what was saved: the refit changed the weights
    info = ModelPruningInfo.from_model(model, example_input(size=SIZE), calibration_batches=data, criterion="taylor")
    cut = prune_model(model=model, pruning_info=info, prune_labels=saved["prune_labels"])
    assert any(not torch.equal(a, b) for a, b in zip(cut.state_dict().values(), got.state_dict().values()))


@pytest.mark.parametrize("refit", [True, False], ids=["refitted", "re-estimated"])
def test_the_saved_model_is_the_finalist_as_its_worker_made_it(tmp_path, monkeypatch, refit):
    rebuilding, redone, ranked = [False], [], []
    refit_layers, chosen_model, reestimate = ConsumerRefit.refit, GuidedSearch.chosen_model, scoring.reestimate_batch_norm

    def counted_refit(self, *args):
        redone.extend(["refit"] if rebuilding[0] else [])
        return refit_layers(self, *args)

    def counted_reestimation(*args):
        redone.extend(["re-estimation"] if rebuilding[0] else [])
        return reestimate(*args)

    def watched_chosen_model(self, outcome, *args):
        rebuilding[0] = True
        ranked.append(outcome.ranked)
        try:
            return chosen_model(self, outcome, *args)
        finally:
            rebuilding[0] = False

    monkeypatch.setattr(ConsumerRefit, "refit", counted_refit)
    monkeypatch.setattr(scoring, "reestimate_batch_norm", counted_reestimation)
    monkeypatch.setattr(GuidedSearch, "chosen_model", watched_chosen_model)
    data = [(inputs, torch.randint(0, 10, (8,))) for inputs, _ in batches(seed=3)]
    result = search(tmp_path, data=data, candidates=4, workers=3, refit=refit)
    outcome = result.guided
    saved = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    assert redone == [] and outcome.ranked is None  # made once, on a worker; not kept in the result
    made = ranked[0].refitted if refit else ranked[0].reestimated
    assert made and (saved["refit"]["refitted"] >= 1 if refit else "refit" not in saved)
    got = load_pruned(plain_convnet(), example_input(size=SIZE), tmp_path / "pruned_model.pt")
    state = got.state_dict()
    assert all(torch.equal(state[key], tensor) for key, tensor in made.items())
    assert list(saved["steps"])[-1] == ("refit" if refit else "re-estimation")
    assert saved["steps"][list(saved["steps"])[-1]] == outcome.chosen.score


def test_the_activation_criterion_and_ignored_modules(data_free, tmp_path):
    free, free_output = data_free
    result = search(tmp_path, data=batches(), candidates=2, criterion="activation", ignore=["features.conv5"])
    saved = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    assert saved["criterion"] == "activation" and "features.conv5" not in saved["gates"]
    criteria = yaml.safe_load((tmp_path / "info.yaml").read_text())
    assert list(criteria) == [name for name in free.gates if name != "features.conv5"]
    assert criteria != {name: values for name, values in yaml.safe_load((free_output / "info.yaml").read_text()).items()
                        if name in criteria}
    assert result.guided is not None


def test_a_model_on_grey_non_square_inputs_is_measured_and_scored_on_them(tmp_path):
    shape = (1, 12, 20)
    with torch.random.fork_rng():
        torch.manual_seed(0)
        model = torch.nn.Sequential(
            torch.nn.Conv2d(1, 24, 3, padding=1), torch.nn.BatchNorm2d(24), torch.nn.ReLU(),
            torch.nn.Conv2d(24, 32, 3, padding=1), torch.nn.BatchNorm2d(32), torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(32, 4),
        ).eval()
    measure = gs.test_model_fvcore
    data = [torch.randn(4, *shape) for _ in range(3)]
    with contextlib.redirect_stdout(io.StringIO()):
        result = search_run.run_search(model, model_name="grey", input_shape=shape, flops_ratio=0.4, output=tmp_path,
                                       progress=False, charts=False, data=data, candidates=3)
    assert gs.test_model_fvcore is measure
    assert result.unpruned_mflops == shapes.measure_on(shape, model)
    saved = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    assert saved["input_shape"] == [1, 12, 20] and saved["input_size"] == 12
    assert "grey at 12x20 (1 channel)" in report.summary(result)
    pruned = load_pruned(model, shapes.example_of(shape), tmp_path / "pruned_model.pt")
    assert pruned(data[0]).shape == (4, 4) and result.found_mflops == shapes.measure_on(shape, pruned)


@pytest.mark.parametrize("options, message", [
    ({"evaluate": lambda m: 1.0}, "evaluate needs data"),
    ({"criterion": "activation"}, "criterion='activation' needs data"),
    ({"recover_steps": 5}, "recover_steps needs data"),
    ({"refit": False}, "refit=False needs data"),
    ({"criterion": "gradient", "data": batches(1)}, "criterion must be one of"),
    ({"recover_data": batches(1), "data": batches(1)}, "recover_data needs recover_steps"),
])
def test_options_that_need_data_are_refused_without_it(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        search(tmp_path, **options)
    assert not list(tmp_path.iterdir())


def choice_of(outcome):
    return [(c.name, c.counts, c.mflops, c.score, c.screening) for c in outcome.candidates], outcome.chosen.name


@pytest.mark.parametrize("scored_by", ["agreement", "a score function that does not pickle"])
def test_the_choice_and_every_score_are_the_same_on_one_worker_and_three(tmp_path, capsys, scored_by):
    data = batches(6)
    options = dict(data=data, candidates=10)
    if scored_by != "agreement":
        probe = data[0][0]

        def score(pruned):  # a closure, which the forked workers inherit; it tells where it ran, on how many threads
            (tmp_path / "scored" / f"{os.getpid()}-{torch.get_num_threads()}").touch()
            with torch.no_grad():
                return -float(pruned(probe).pow(2).mean())

        options["evaluate"] = score
    results = {}
    for workers in (1, 3):
        (tmp_path / "scored").mkdir()
        results[workers] = search(tmp_path / str(workers), workers=workers, progress=True, **options)
        # the data phase's progress, on the progress stream: screening, then the ranking
        drawn = capsys.readouterr().err.split("\r")
        assert any(line.startswith("guided search: screening [") and "/10 candidates" in line for line in drawn)
        assert any(line.startswith("guided search: ranking on all the data [####################] ") for line in drawn)
        (tmp_path / "scored").rename(tmp_path / f"scored-on-{workers}")
    alone, on_three = results[1].guided, results[3].guided
    assert choice_of(alone) == choice_of(on_three)
    assert alone.screened == on_three.screened == 10 and results[1].labels == results[3].labels
    if scored_by != "agreement":
        here = {f"{os.getpid()}-1"}
        assert {p.name for p in (tmp_path / "scored-on-1").iterdir()} == here  # the unpruned model's too
        # the candidates on three workers of one thread each, the unpruned model here
        elsewhere = {p.name for p in (tmp_path / "scored-on-3").iterdir() if not p.name.startswith(f"{os.getpid()}-")}
        assert len(elsewhere) == 3 and all(name.endswith("-1") for name in elsewhere)
