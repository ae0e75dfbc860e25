"""``vorn-prune`` end to end, as a user runs it: the installed console script
in a child process, on a tiny model (cli_models.py, which also shortens the
search to one generation)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import torch
import yaml

from tiny_models import tiny_net
from vorn.pruning.prune import load_pruned, prune_model
from vorn.pruning.pruning_info import ModelPruningInfo

HERE = Path(__file__).resolve().parent
COMMAND = Path(sys.executable).with_name("vorn-prune")
SIZE = 8
SEARCH = ["search", "--model", "cli_models:tiny_net", "--size", str(SIZE), "--ratio", "0.4"]


def run(args, cwd, env=None):
    return subprocess.run([str(COMMAND), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A working directory holding the test models and nothing else."""
    folder = tmp_path_factory.mktemp("work")
    for name in ("cli_models.py", "tiny_models.py"):
        shutil.copy(HERE / name, folder)
    return folder


@pytest.fixture(scope="module")
def searched(workdir, tmp_path_factory):
    output = tmp_path_factory.mktemp("search")
    return run([*SEARCH, "--workers", "2", "--output", str(output)], workdir), output


RUN_FILES = ["channels.png", "configuration.yaml", "info.yaml", "pruned_model.pt", "search.log", "search.png"]


def example():
    return torch.randn(1, 3, SIZE, SIZE, generator=torch.Generator().manual_seed(0))


def test_help_explains_every_option_with_its_unit(workdir):
    top = run(["--help"], workdir)
    assert top.returncode == 0 and "search" in top.stdout and "apply" in top.stdout
    search = run(["search", "--help"], workdir).stdout
    for option, unit in [
        ("--model", "package.module:factory"), ("--weights", "state_dict"), ("--size", "pixels"),
        ("--ratio", "share of the unpruned model's FLOPs"), ("--mflops", "millions of FLOPs"),
        ("--seed", "generators"), ("--workers", "worker processes"), ("--count", "fvcore"), ("--output", "folder"),
        ("--data", "iterable of batches"), ("--evaluate", "higher is better"), ("--candidates", "screens"),
        ("--no-reestimate", "batch-norm statistics"), ("--criterion", "mean activation"),
        ("--recover-steps", "distillation"), ("--ignore", "never pruned"), ("--input-shape", "(1, C, H, W)"),
    ]:
        assert option in search, option
        assert unit in " ".join(search.split()), (option, unit)
    apply = " ".join(run(["apply", "--help"], workdir).stdout.split())
    for option in ("--model", "--weights", "--config", "--output"):
        assert option in apply
    assert "configuration.yaml" in apply


@pytest.mark.slow
def test_search_writes_the_files_a_user_keeps(searched, workdir):
    result, output = searched
    assert result.returncode == 0, result.stderr
    # the search's own report, unchanged, is in search.log; standard output holds the summary alone
    report = (output / "search.log").read_text()
    assert report.startswith("Full network config: (24, 32)\n")
    assert "\ngen\tnevals\t" in report and "Best configuration: " in report
    assert "evaluations" not in report and "evaluations" in result.stderr  # the progress bar
    assert result.stderr.startswith("vorn-prune: exact FLOP count from channel counts, 2 worker processes\n")
    assert result.stdout.startswith("\nPruning summary: ") and len(result.stdout.splitlines()) <= 40
    assert "equal rate" in result.stdout and "keeps" in result.stdout and "Best configuration" not in result.stdout
    assert sorted(p.name for p in output.iterdir()) == RUN_FILES
    for chart in ("channels.png", "search.png"):
        assert (output / chart).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in workdir.iterdir() if p.name != "__pycache__") == ["cli_models.py", "tiny_models.py"]
    configuration = yaml.safe_load((output / "configuration.yaml").read_text())
    assert configuration["input_size"] == SIZE and list(configuration["gates"]) == ["0", "3"]
    pruned = load_pruned(tiny_net(), example(), output / "pruned_model.pt")
    assert [pruned[0].out_channels, pruned[3].out_channels] == [g["kept"] for g in configuration["gates"].values()]


@pytest.mark.slow
def test_verbose_prints_the_search_s_report_before_the_summary(workdir, tmp_path):
    result = run([*SEARCH, "--workers", "1", "--verbose", "--output", str(tmp_path)], workdir)
    assert result.returncode == 0, result.stderr
    report = (tmp_path / "search.log").read_text()
    assert report.startswith("Full network config: (24, 32)\n") and result.stdout.startswith(report)
    assert result.stdout[len(report):].startswith("\nPruning summary: ")


@pytest.mark.slow
def test_apply_rebuilds_the_pruned_model_of_a_search(searched, workdir, tmp_path):
    _, output = searched
    saved = tmp_path / "again.pt"
    result = run(["apply", "--model", "cli_models:tiny_net", "--config", str(output / "configuration.yaml"),
                  "--output", str(saved)], workdir)
    assert result.returncode == 0, result.stderr
    assert str(saved) in result.stdout and "MFLOPs" in result.stdout
    again = load_pruned(tiny_net(), example(), saved)
    searched_model = load_pruned(tiny_net(), example(), output / "pruned_model.pt")
    with torch.no_grad():
        assert torch.equal(again(example()), searched_model(example()))

    # --weights: the configuration applied to a model with other weights, as after training
    trained = tiny_net()
    with torch.no_grad():
        for parameter in trained.parameters():
            parameter.mul_(-2)
    torch.save(trained.state_dict(), tmp_path / "trained.pt")
    result = run(["apply", "--model", "cli_models:tiny_net", "--weights", str(tmp_path / "trained.pt"),
                  "--config", str(output / "configuration.yaml"), "--output", str(tmp_path / "trained_pruned.pt")],
                 workdir)
    assert result.returncode == 0, result.stderr
    info = ModelPruningInfo.from_model(trained, example())
    labels = yaml.safe_load((output / "configuration.yaml").read_text())["prune_labels"]
    expected = prune_model(trained, info, labels)
    got = load_pruned(tiny_net(), example(), tmp_path / "trained_pruned.pt")
    with torch.no_grad():
        assert torch.equal(got(example()), expected(example()))

    other = run(["apply", "--model", "cli_models:wider_net", "--config", str(output / "configuration.yaml"),
                 "--output", str(tmp_path / "other.pt")], workdir)
    assert other.returncode == 2 and "was made for another model" in other.stderr
    assert not (tmp_path / "other.pt").exists()


@pytest.mark.slow
@pytest.mark.parametrize("form", ["./cli_models.py", "cli_models.py", "{workdir}/cli_models.py"],
                         ids=["dot-slash", "relative", "absolute"])
def test_a_model_given_as_a_file_path_is_loaded_from_that_file(form, workdir, tmp_path):
    spec = form.format(workdir=workdir) + ":tiny_net"
    result = run(["search", "--model", spec, "--size", str(SIZE), "--ratio", "0.4", "--workers", "1",
                  "--output", str(tmp_path)], workdir)
    assert result.returncode == 0, result.stderr
    assert f"Pruning summary: {spec} at {SIZE}x{SIZE}" in result.stdout
    report = (tmp_path / "search.log").read_text()
    assert "\n1  \t" in report and "\n2  \t" not in report  # the log book of cli_models' one generation


@pytest.mark.slow
def test_a_net_with_a_single_gate_is_searched(workdir, tmp_path):
    result = run(["search", "--model", "cli_models:one_gate_net", "--size", str(SIZE), "--ratio", "0.3",
                  "--workers", "1", "--output", str(tmp_path)], workdir)
    assert result.returncode == 0, result.stderr
    assert "Pruning summary" in result.stdout
    configuration = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    assert list(configuration["gates"]) == ["0"] and 16 <= configuration["gates"]["0"]["kept"] < 32


@pytest.mark.slow
def test_without_matplotlib_the_search_says_so_first_and_skips_the_charts(workdir, tmp_path):
    shim = tmp_path / "shim"
    shim.mkdir()
    (shim / "sitecustomize.py").write_text(
        "import sys\n"
        "class NoMatplotlib:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.partition('.')[0] == 'matplotlib':\n"
        "            raise ModuleNotFoundError(\"No module named 'matplotlib'\", name=name)\n"
        "sys.meta_path.insert(0, NoMatplotlib())\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(shim), *filter(None, [os.environ.get("PYTHONPATH")])])}
    output = tmp_path / "out"
    result = run([*SEARCH, "--workers", "1", "--count", "fvcore", "--output", str(output)], workdir, env=env)
    assert result.returncode == 0, result.stderr
    notes = [line for line in result.stderr.splitlines() if "matplotlib" in line]
    assert len(notes) == 1 and "charts are skipped" in notes[0]
    assert result.stderr.index("matplotlib") < result.stderr.index("evaluations")  # before the search starts
    assert "fvcore FLOP count, serial, in this process" in result.stderr
    assert "Pruning summary" in result.stdout
    assert sorted(p.name for p in output.iterdir()) == ["configuration.yaml", "info.yaml", "pruned_model.pt",
                                                        "search.log"]


@pytest.mark.slow
@pytest.mark.parametrize("spec, extra, message", [
    ("cli_models.tiny_net", [], "expected package.module:factory"),
    ("cli_models:", [], "expected package.module:factory"),
    ("no_such_module:build", [], "no module named 'no_such_module'"),
    ("cli_models:missing", [], "has no attribute 'missing'"),
    ("cli_models:not_a_factory", [], "not a callable"),
    ("cli_models:returns_a_list", [], "returned a list, not a torch.nn.Module"),
    ("cli_models:tiny_net", ["--weights", "cli_models.py"], "--weights 'cli_models.py': not a state_dict"),
    ("cli_models:too_narrow_net", [], "no channels the search can prune"),
])
def test_an_unusable_model_gets_one_line_and_exit_code_2(spec, extra, message, workdir):
    result = run(["search", "--model", spec, *extra, "--size", "8", "--ratio", "0.5"], workdir)
    assert result.returncode == 2
    *warnings, error = result.stderr.splitlines()
    assert error.startswith("vorn-prune: error: ") and message in error
    if spec.endswith("too_narrow_net"):  # before it, the toolkit's warning naming what it left out
        assert "GateExcludedWarning" in warnings[0]
    else:
        assert warnings == []
    assert result.stdout == ""


def test_a_search_on_data_chooses_among_candidates(workdir, tmp_path):
    result = run([*SEARCH, "--data", "cli_models:batches", "--candidates", "3", "--workers", "1",
                  "--output", str(tmp_path)], workdir)
    assert result.returncode == 0, result.stderr
    # the module's report as without data
    assert (tmp_path / "search.log").read_text().startswith("Full network config: (24, 32)\n")
    summary = result.stdout.split("\nPruning summary: ")[1]
    assert "Chosen on the data by top-1 agreement with the unpruned model" in summary
    configuration = yaml.safe_load((tmp_path / "configuration.yaml").read_text())
    assert {"candidates", "chosen", "unpruned_score", "prune_labels", "gates"} <= set(configuration)
    assert configuration["chosen"] in [c["name"] for c in configuration["candidates"]]


@pytest.mark.parametrize("extra, message", [
    (["--data", "cli_models:not_iterable"], "--data 'cli_models:not_iterable': got an int, not an iterable of batches"),
    (["--data", "cli_models:no_batches"], "--data 'cli_models:no_batches': holds no batches"),
    (["--data", "cli_models:grey_batches"], "batch 1's input has shape (4, 1, 8, 8); the model is measured on inputs of shape (N, 3, 8, 8)"),
    (["--data", "cli_models:needs_a_path"], "--data 'cli_models:needs_a_path': calling it failed: needs_a_path() missing 1"),
    (["--data", "cli_models:missing"], "--data 'cli_models:missing': cli_models has no attribute 'missing'"),
    (["--data", "cli_models:batches", "--evaluate", "cli_models:says_good"], "--evaluate 'cli_models:says_good': returned a str, not a number"),
    (["--evaluate", "cli_models:half"], "--evaluate needs --data"),
    (["--recover-steps", "5"], "--recover-steps needs --data"),
    (["--no-refit"], "--no-refit needs --data"),
    (["--data", "cli_models:batches", "--recover-steps", "5", "--recover-data", "cli_models:missing"],
     "--recover-data 'cli_models:missing': cli_models has no attribute 'missing'"),
    (["--data", "cli_models:batches", "--recover-steps", "5", "--recover-data", "cli_models:not_iterable"],
     "--recover-data 'cli_models:not_iterable': got an int, not an iterable of batches"),
    (["--data", "cli_models:batches", "--recover-steps", "5", "--recover-data", "cli_models:grey_batches"],
     "--recover-data 'cli_models:grey_batches': batch 1's input has shape (4, 1, 8, 8)"),
    (["--data", "cli_models:batches", "--recover-data", "cli_models:batches"], "--recover-data needs --recover-steps"),
    (["--ignore", "0,nothing"], "--ignore: the model has no module 'nothing'"),
    (["--input-shape", "3,8,8"], "--input-shape replaces --size"),
])
def test_unusable_data_gets_one_line_and_exit_code_2_before_the_search(extra, message, workdir, tmp_path):
    result = run([*SEARCH, *extra, "--output", str(tmp_path / "out")], workdir)
    assert result.returncode == 2
    assert result.stderr.splitlines() == [f"vorn-prune: error: {result.stderr.split('error: ', 1)[1].strip()}"]
    assert message in result.stderr
    assert result.stdout == "" and not (tmp_path / "out" / "info.yaml").exists()


def test_an_error_inside_the_users_data_code_shows_its_traceback(workdir, tmp_path):
    result = run([*SEARCH, "--data", "cli_models:unmounted", "--output", str(tmp_path)], workdir)
    assert result.returncode == 1
    assert "Traceback" in result.stderr and "OSError: the data set is not mounted" in result.stderr
    assert 'cli_models.py", line' in result.stderr and result.stdout == ""


@pytest.mark.slow
@pytest.mark.parametrize("command", [["-m", "vorn.pruning.cli", "--help"], ["-m", "vorn.pruning.cli", "search", "--help"],
                                     ["-m", "vorn.pruning.demo", "--help"]])
def test_help_answers_without_loading_pytorch(workdir, command):
    done = subprocess.run([sys.executable, "-X", "importtime", *command], cwd=workdir, capture_output=True, text=True,
                          timeout=60)
    imported = [line.rsplit("|", 1)[-1].strip() for line in done.stderr.splitlines() if line.startswith("import time:")]
    assert done.returncode == 0 and "vorn.pruning.processes.cores" in imported
    assert not [name for name in imported if name.split(".")[0] == "torch"]


def test_the_demo_names_the_bundled_networks_as_they_are():
    from vorn.pruning import demo, example_models

    assert demo.INPUT_SIZE == example_models.INPUT_SIZE and demo.EXAMPLES == example_models.__name__
    assert {getattr(example_models, factory) for factory in demo.FACTORIES.values()} <= set(
        example_models.EXAMPLE_MODELS.values())


def test_sweep_writes_a_folder_per_target_a_table_and_a_chart(workdir, tmp_path):
    output = tmp_path / "sweep"
    result = run(["sweep", "--model", "cli_models:tiny_net", "--size", str(SIZE), "--ratios", "0.3,0.5",
                  "--workers", "2", "--output", str(output)], workdir)
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith("vorn-prune: 2 targets, ")
    assert "Sweep summary: cli_models:tiny_net at 8x8, 2 targets" in result.stdout
    assert sorted(p.name for p in output.iterdir()) == ["ratio-0.3", "ratio-0.5", "sweep.csv", "sweep.png"]
    for folder in ("ratio-0.3", "ratio-0.5"):
        assert sorted(p.name for p in (output / folder).iterdir()) == [
            "channels.png", "configuration.yaml", "info.yaml", "pruned_model.pt", "search.log", "search.png"]
        assert "Best configuration: " in (output / folder / "search.log").read_text()
    header, *rows = (output / "sweep.csv").read_text().splitlines()
    assert header.startswith("ratio,target_mflops,reached_mflops,kept_importance,fitness,seconds") and len(rows) == 2
    assert (output / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def options_in_help(text):
    return {word.strip(",[]") for word in text.split() if word.startswith("--")}


def test_sweep_offers_every_option_of_search_but_its_single_target(workdir):
    search = options_in_help(run(["search", "--help"], workdir).stdout)
    sweep = options_in_help(run(["sweep", "--help"], workdir).stdout)
    assert {"--data", "--evaluate", "--ignore", "--input-shape", "--candidates", "--recover-steps", "--criterion",
            "--no-reestimate", "--no-refit", "--recover-lr", "--recover-data"} <= search
    assert search - {"--ratio", "--mflops"} <= sweep


@pytest.mark.slow
def test_a_sweep_of_a_one_channel_net_on_data_chooses_on_it_for_every_target(workdir, tmp_path):
    output = tmp_path / "sweep"
    result = run(["sweep", "--model", "cli_models:grey_net", "--input-shape", "1,8,8", "--ratios", "0.3,0.5",
                  "--data", "cli_models:grey_data", "--candidates", "2", "--workers", "2",
                  "--output", str(output)], workdir)
    assert result.returncode == 0, result.stderr
    assert "Sweep summary: cli_models:grey_net at 8x8 (1 channel), 2 targets" in result.stdout
    for folder in ("ratio-0.3", "ratio-0.5"):
        configuration = yaml.safe_load((output / folder / "configuration.yaml").read_text())
        assert configuration["input_shape"] == [1, 8, 8]
        assert configuration["chosen"] in [c["name"] for c in configuration["candidates"]]
    assert [row.split(",")[0] for row in (output / "sweep.csv").read_text().splitlines()[1:]] == ["0.3", "0.5"]


@pytest.mark.slow
@pytest.mark.parametrize("targets, message", [
    (["--ratios", "0.3,abc"], "--ratios '0.3,abc': not a number: 'abc'"),
    (["--ratios", "0.3,1.2"], "--ratios '0.3,1.2': must be between 0 and 1, not 1.2"),
    (["--ratios", "0.5,,0.7"], "--ratios '0.5,,0.7': not a number: ''"),
    (["--ratios", "0.5,0.50"], "0.50 is given twice"),
    (["--mflops", "10,-1"], "--mflops '10,-1': must be positive, not -1"),
])
def test_a_bad_target_list_gets_one_line_and_exit_code_2(targets, message, workdir, tmp_path):
    result = run(["sweep", "--model", "cli_models:tiny_net", "--size", "8", *targets, "--output", str(tmp_path)],
                 workdir)
    assert result.returncode == 2 and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("vorn-prune: error: ") and message in line
    assert list(tmp_path.iterdir()) == []
