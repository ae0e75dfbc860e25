"""What a run is given is checked before anything slow: its folders and
files, and whether the search can reach its target at all."""
import re

import pytest
import yaml

import vorn.pruning.genetic_selection as gs
from support import read_only_folder
from vorn.pruning import example_models
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo
from vorn.pruning.search import checks, rates, run

SIZE = 16


class Started(Exception):
    """The search was reached."""


def start(*args, **kwargs):
    raise Started()


def never(what):
    def fail(*args, **kwargs):
        pytest.fail(f"{what} ran")
    return fail


@pytest.fixture
def net():
    return example_models.plain_convnet()


@pytest.fixture
def least_mflops(net):
    """The cost of the net with every gate at the most the search removes, at the module's own bounds."""
    info = ModelPruningInfo.from_model(net, example_models.example_input(size=SIZE))
    return rates.mflops(prune_model(net, info, rates.most_pruned_labels(info), inplace=False), SIZE)


@pytest.mark.parametrize("target, message", [
    ({"target_mflops": 1e6}, r"target 1000000 MFLOPs is above the unpruned model's [\d.]+: the search reaches"),
    ({"flops_ratio": 0.95}, r"ratio 0\.95 targets [\d.]+ MFLOPs, which is below the least cost .*, ratios up to 0\.\d+$"),
    ({"target_mflops": 0.01}, r"target 0\.01 MFLOPs is below the least cost the search can reach"),
    ({"target_mflops": float("nan")}, "target nan MFLOPs is not a finite number"),
])
def test_an_unreachable_target_is_refused_before_anything_is_prepared(monkeypatch, tmp_path, net, target, message):
    monkeypatch.setattr(gs, "genetic_selection", never("the search"))
    monkeypatch.setattr(run, "fast_flop_count", never("the fast count's preparation"))
    with pytest.raises(checks.UnreachableTarget, match=message):
        run.run_search(net, model_name="plain", size=SIZE, output=tmp_path / "out", progress=False,
                       before_search=never("before_search"), **target)
    assert not (tmp_path / "out").exists()


def search_reached(net, output, **target):
    try:
        run.run_search(net, model_name="plain", size=SIZE, output=output, count="fvcore", progress=False, **target)
    except Started:
        return True


def test_the_least_cost_is_the_edge_of_the_reach_as_the_bounds_are_bound_now(monkeypatch, tmp_path, net, least_mflops):
    monkeypatch.setattr(gs, "genetic_selection", start)
    assert search_reached(net, tmp_path, target_mflops=least_mflops * 1.0001)
    with pytest.raises(checks.UnreachableTarget) as refused:
        search_reached(net, tmp_path, target_mflops=least_mflops * 0.9999)
    told = re.search(r"the least cost the search can reach, ([\d.]+) MFLOPs", str(refused.value))
    assert float(told.group(1)) == pytest.approx(least_mflops, rel=5e-3)
    # a lower minimum width lets the search go further, and the check follows it
    monkeypatch.setattr(gs, "_MIN_CHANNELS_NUMBER", 2)
    assert search_reached(net, tmp_path, target_mflops=least_mflops * 0.9999)


def test_the_search_refuses_an_output_it_cannot_write_before_analysing_the_model(monkeypatch, tmp_path, net):
    (tmp_path / "a_file").write_text("")
    monkeypatch.setattr(run.ModelPruningInfo, "from_model", never("the analysis"))
    with pytest.raises(checks.UnusableInput, match="a_file: is a file, not a folder"):
        run.run_search(net, model_name="plain", size=SIZE, output=tmp_path / "a_file", progress=False)


def test_an_output_folder_is_probed_without_being_made_or_littered(tmp_path):
    (tmp_path / "a_file").write_text("")
    checks.check_output_folder(tmp_path / "new" / "deeper")
    checks.check_output_file(tmp_path / "pruned.pt")
    assert [path.name for path in tmp_path.iterdir()] == ["a_file"]
    with pytest.raises(checks.UnusableInput, match=r"a_file is not a folder"):
        checks.check_output_folder(tmp_path / "a_file" / "out")
    with pytest.raises(checks.UnusableInput, match=r"a_file is not a folder"):
        checks.check_output_file(tmp_path / "a_file" / "pruned.pt")
    with read_only_folder(tmp_path / "locked") as locked:
        for check, path in [(checks.check_output_folder, locked), (checks.check_output_folder, locked / "new"),
                            (checks.check_output_file, locked / "pruned.pt")]:
            with pytest.raises(checks.UnusableInput, match=f"cannot create files in {locked}"):
                check(path)


def test_a_configuration_may_leave_every_gate_a_single_channel(tmp_path):
    path = tmp_path / "configuration.yaml"
    labels = [*range(1, 24), *range(24, 55)]  # gate "0" keeps label 0, gate "3" label 55
    path.write_text(yaml.safe_dump({"input_size": 1, "gates": {"0": {"channels": 24}, "3": {"channels": 32}},
                                    "prune_labels": labels}))
    assert checks.read_checked_configuration(path)["prune_labels"] == labels
