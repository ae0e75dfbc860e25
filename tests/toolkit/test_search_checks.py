"""What a run is given is checked before anything slow: its folders and files."""
import pytest
import yaml

from support import read_only_folder
from vorn.pruning import example_models
from vorn.pruning.search import checks, run

SIZE = 16


def never(what):
    def fail(*args, **kwargs):
        pytest.fail(f"{what} ran")
    return fail


@pytest.fixture
def net():
    return example_models.plain_convnet()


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
