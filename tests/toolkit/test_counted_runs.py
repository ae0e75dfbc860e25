"""Runs and sweeps counting candidates from their channel counts: the same
searches and files as with the fast count, the found model checked, and a
sweep's targets searched as alone."""

import csv
import io
import types

import pytest
import torch

import vorn.pruning.genetic_selection as gs
from vorn.pruning import example_models
from vorn.pruning.counting.from_channels import ConfigFlopCounter, CountMismatchError
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo
from vorn.pruning.search import run, sweep

SIZE = 16
FACTORIES = {"plain": example_models.plain_convnet, "residual": example_models.residual_net}


@pytest.fixture
def generations(monkeypatch):
    """Cuts every search to ``generations.count`` generations (the same loop, shorter)."""
    real = gs.algorithms
    cut = types.SimpleNamespace(count=2)

    def ea_simple(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
        return real.eaSimple(population, toolbox, cxpb, mutpb, cut.count, stats=stats, halloffame=halloffame,
                             verbose=verbose)

    monkeypatch.setattr(gs, "algorithms", types.SimpleNamespace(eaSimple=ea_simple))
    return cut


def built(name):
    torch.manual_seed(0)  # the bundled nets draw their initial weights
    return FACTORIES[name]()


def searched(name, folder, ratio=0.5, **options):
    """A run's result, the report it wrote and the bytes of the files it wrote (the pickled model aside);
    untimed, so that equal runs write equal files."""
    result = run.run_search(built(name), model_name=name, size=SIZE, flops_ratio=ratio, seed=3,
                            output=folder, progress=False, charts=False, latency=False, **options)
    files = {path.name: path.read_bytes() for path in folder.iterdir() if path.suffix == ".yaml"}
    return result, (folder / "search.log").read_text(), files


@pytest.mark.slow
@pytest.mark.parametrize("name", FACTORIES)
def test_a_run_counting_from_channel_counts_is_the_run_with_the_fast_count(name, generations, tmp_path):
    fast, fast_printed, fast_files = searched(name, tmp_path / "fast", count="fast")
    for workers in (1, 2):
        config, printed, files = searched(name, tmp_path / f"config-{workers}", count="config", workers=workers)
        assert printed == fast_printed and files == fast_files
        assert [type(label) for label in config.labels] == [type(label) for label in fast.labels]
        for field in ("labels", "found_mflops", "equal_rate", "equal_rate_mflops", "unpruned_mflops",
                      "found_channels", "generations", "evaluations"):
            assert getattr(config, field) == getattr(fast, field), field
    assert set(fast_files) == {"info.yaml", "configuration.yaml"}


def test_the_found_model_is_checked_against_its_channel_counts():
    model = example_models.plain_convnet()
    x = torch.zeros(1, 3, SIZE, SIZE)
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=SIZE))
    counter = ConfigFlopCounter(model, info, x)
    labels = sorted(info.gates[0].labels[:5].tolist() + info.gates[2].labels[:9].tolist())
    built = prune_model(model=model, pruning_info=info, prune_labels=labels)
    assert counter.check_built(built, labels, x) == counter.count(labels, x)
    other = prune_model(model=model, pruning_info=info, prune_labels=labels[1:])
    expected = counter.count(labels, x)
    with pytest.raises(CountMismatchError, match=f"has {counter.count(labels[1:], x)} FLOPs .* gave {expected}"):
        counter.check_built(other, labels, x)


@pytest.mark.slow
def test_a_run_whose_built_model_differs_from_its_count_fails_naming_both(generations, monkeypatch, tmp_path):
    generations.count = 0
    one_fewer = lambda **options: prune_model(**{**options, "prune_labels": options["prune_labels"][1:]})  # noqa: E731
    monkeypatch.setattr(run, "prune_model", one_fewer)
    with pytest.raises(CountMismatchError, match=r"has \d+ FLOPs as fvcore counts them, its channel counts gave \d+"):
        searched("plain", tmp_path, count="config")
    assert not (tmp_path / "configuration.yaml").exists()


def calls_of(monkeypatch, name, modules=(run, sweep)):
    """The calls made here of the function ``name`` that ``modules`` bind."""
    calls = []
    real = getattr(run, name)
    for module in modules:
        monkeypatch.setattr(module, name, lambda *args, **kwargs: calls.append(name) or real(*args, **kwargs))
    return calls


@pytest.mark.slow
@pytest.mark.parametrize("workers", [1, 3])
def test_a_sweep_searches_each_target_as_alone_and_tabulates_them(generations, monkeypatch, tmp_path, workers):
    model = built("residual")
    targets = sweep.targets(ratios=[0.3, 0.6])
    prepared, analysed = calls_of(monkeypatch, "prepare_count"), calls_of(monkeypatch, "analysed")
    result = sweep.run_sweep(model, model_name="residual", size=SIZE, targets=targets, seed=3, output=tmp_path,
                             workers=workers, progress=False, latency=False)
    assert len(prepared) == len(analysed) == 1  # once for the sweep (the targets' searches run here or forked)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ratio-0.3", "ratio-0.6", "sweep.csv", "sweep.png"]
    assert [found.workers for found in result.searches] == [1, 1]
    with open(tmp_path / "sweep.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    assert [row["ratio"] for row in rows] == ["0.3", "0.6"] and list(rows[0]) == list(sweep.CSV_COLUMNS)
    for target, row, found in zip(targets, rows, result.searches):
        folder = tmp_path / target.folder
        assert sorted(p.name for p in folder.iterdir()) == [
            "channels.png", "configuration.yaml", "info.yaml", "pruned_model.pt", "search.log", "search.png"]
        alone, printed, files = searched("residual", tmp_path / "alone" / target.folder, target.ratio, count="config")
        assert found.labels == alone.labels and (folder / "search.log").read_text() == printed
        assert (folder / "configuration.yaml").read_bytes() == files["configuration.yaml"]
        assert float(row["reached_mflops"]) == pytest.approx(found.found_mflops, abs=1e-6)
        assert float(row["fitness"]) == pytest.approx(found.fitness, abs=1e-6)
    assert result.searches[0].found_mflops > result.searches[1].found_mflops
    assert (tmp_path / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
@pytest.mark.parametrize("verbose, stream", [(False, None), (True, None), (False, io.StringIO)],
                         ids=["quiet", "verbose", "stream given"])
def test_a_run_s_report_is_in_search_log_and_where_asked(generations, capsys, tmp_path, verbose, stream):
    given = stream() if stream is not None else None
    result = run.run_search(built("plain"), model_name="plain", size=SIZE, seed=3, output=tmp_path,
                            progress=False, charts=False, verbose=verbose, report=given)
    log = (tmp_path / "search.log").read_text()
    assert log.startswith("Full network config: ") and "\ngen\tnevals\t" in log and "Best configuration: " in log
    assert result.files["search report"] == tmp_path / "search.log"
    assert capsys.readouterr().out == (log if verbose else "")
    if given is not None:
        assert given.getvalue() == log


def test_a_deep_net_s_summary_is_cut_to_forty_lines(tmp_path):
    from vorn.pruning.outputs.report import summary
    from vorn.pruning.outputs.results import SearchResult

    gates = [f"layer{i}.conv" for i in range(90)]
    result = SearchResult(
        model_name="deep", size=16, count="config", workers=1, unpruned_mflops=4.0, target_mflops=2.0,
        found_mflops=2.1, equal_rate=0.3, equal_rate_mflops=2.2, gates=gates, channels=[16] * 90,
        found_channels=[8] * 90, equal_rate_channels=[11] * 90, found_importance=0.8, equal_rate_importance=0.7,
        labels=[1, 2], generations=[], evaluations=340, seconds=1.0,
        files={kind: tmp_path / name for kind, name in [("criteria", "info.yaml"), ("search report", "search.log")]},
    )
    lines = summary(result).splitlines()
    assert len(lines) == 40 and lines[8].startswith("  layer0.conv ")
    assert any(line.strip().startswith("... and ") and "more gates" in line for line in lines)
    assert lines[-1].startswith("  Chosen by weight magnitude alone") and f"  search report:  {tmp_path}" in lines[-2]
    shallow = SearchResult(**{**vars(result), "gates": gates[:3], "channels": [16] * 3, "found_channels": [8] * 3,
                              "equal_rate_channels": [11] * 3})
    assert "more gates" not in summary(shallow) and len(summary(shallow).splitlines()) < 40


def folder_contents(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.slow
def test_a_run_interrupted_while_writing_its_files_leaves_the_earlier_run_s_and_a_run_that_ends_all_its_own(
    generations, monkeypatch, tmp_path
):
    from vorn.pruning.outputs import charts

    run.run_search(built("plain"), model_name="plain", size=SIZE, seed=3, output=tmp_path, progress=False)
    earlier = folder_contents(tmp_path)
    assert sorted(earlier) == ["channels.png", "configuration.yaml", "info.yaml", "pruned_model.pt", "search.log",
                               "search.png"]

    drawn = charts.search_chart

    def pressed(result, path):
        raise KeyboardInterrupt  # Ctrl-C with every other file written

    monkeypatch.setattr(charts, "search_chart", pressed)
    with pytest.raises(KeyboardInterrupt) as interrupted:
        run.run_search(built("plain"), model_name="plain", size=SIZE, seed=4, flops_ratio=0.3, output=tmp_path,
                       progress=False)
    assert folder_contents(tmp_path) == earlier and sorted(p.name for p in tmp_path.iterdir()) == sorted(earlier)
    assert interrupted.value.__notes__ == [f"{tmp_path}: nothing written, the files there are as they were"]
    # a run without charts that ends: its own files, and none of the earlier run's charts beside them
    monkeypatch.setattr(charts, "search_chart", drawn)
    result = run.run_search(built("plain"), model_name="plain", size=SIZE, seed=4, flops_ratio=0.3, output=tmp_path,
                            progress=False, charts=False)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "configuration.yaml", "info.yaml", "pruned_model.pt", "search.log"]
    assert all(path.exists() for path in result.files.values())
    assert (tmp_path / "configuration.yaml").read_bytes() != earlier["configuration.yaml"]
