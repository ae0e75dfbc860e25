"""Misusing ``vorn-prune`` gets one line on standard error and exit code 2,
before anything slow runs: the installed command in a child process, as a
user runs it."""

import os
import shutil
import subprocess
import sys
from contextlib import nullcontext
from pathlib import Path

import pytest
import torch
import yaml

from support import read_only_folder
import tiny_models
from tiny_models import tiny_net
from vorn.pruning.prune import load_pruned

HERE = Path(__file__).resolve().parent
COMMAND = Path(sys.executable).with_name("vorn-prune")
SIZE = 8
MARK = "factory-ran"  # what noted_models.tiny_net_noted leaves when it runs
MODEL = ["--model", "noted_models:tiny_net_noted"]
SEARCH = ["search", *MODEL, "--size", str(SIZE), "--ratio", "0.4", "--workers", "1"]
APPLY = ["apply", *MODEL, "--config", "configuration.yaml"]

# tiny_net's two gates, of 24 and 32 channels: labels 0..23, then 24..55
CONFIGURATION = {
    "model": "noted_models:tiny_net_noted", "input_size": SIZE,
    "gates": {"0": {"channels": 24}, "3": {"channels": 32}}, "prune_labels": [0, 1, 30],
}
CONFIGURATIONS = {
    "configuration.yaml": yaml.safe_dump(CONFIGURATION, sort_keys=False),
    "corrupt.yaml": "input_size: 8\ngates: {0: [\nprune_labels: [1,\n",
    "object_tag.yaml": "input_size: !!python/object/apply:os.system ['echo ran']\ngates: {}\nprune_labels: []\n",
    "unknown_label.yaml": yaml.safe_dump({**CONFIGURATION, "prune_labels": [0, 56]}),
    "negative_label.yaml": yaml.safe_dump({**CONFIGURATION, "prune_labels": [-1, 3]}),
    "whole_gate.yaml": yaml.safe_dump({**CONFIGURATION, "prune_labels": list(range(24, 56))}),
    "size_0.yaml": yaml.safe_dump({**CONFIGURATION, "input_size": 0}),
}


def run(args, cwd, timeout=120):
    return subprocess.run([str(COMMAND), *args], cwd=cwd, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def workdir(tmp_path):
    """A working directory with the test models, the configurations above,
    an empty weights file and a plain file."""
    for name in ("cli_models.py", "tiny_models.py", "noted_models.py"):
        shutil.copy(HERE / name, tmp_path)
    for name, text in CONFIGURATIONS.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "empty.pt").write_bytes(b"")
    (tmp_path / "a_file").write_text("not a folder\n")
    return tmp_path


def files_in(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if "__pycache__" not in path.parts)


# "{read_only}" stands for a folder this process cannot create files in
MISUSES = [
    pytest.param([*SEARCH, "--output", "a_file"], "--output 'a_file': is a file, not a folder", id="search-output-file"),
    pytest.param([*SEARCH, "--output", "/proc/vorn-output"], "--output '/proc/vorn-output': cannot create files in /proc",
                 id="search-output-under-proc"),
    pytest.param([*SEARCH, "--output", "{read_only}"], "cannot create files in {read_only}", id="search-output-read-only"),
    pytest.param([*APPLY, "--output", "."], "--output '.': is a folder; name the file", id="apply-output-folder"),
    pytest.param([*APPLY, "--output", "missing/pruned.pt"], "missing does not exist", id="apply-output-missing-folder"),
    pytest.param([*APPLY, "--output", "{read_only}/pruned.pt"], "cannot create files in {read_only}",
                 id="apply-output-read-only"),
    pytest.param([*APPLY[:-1], "corrupt.yaml", "--output", "p.pt"], "--config 'corrupt.yaml': not YAML at line 4",
                 id="config-corrupt"),
    pytest.param([*APPLY[:-1], "object_tag.yaml", "--output", "p.pt"],
                 "refused the Python object tag 'tag:yaml.org,2002:python/object/apply:os.system'", id="config-object-tag"),
    pytest.param([*APPLY[:-1], "unknown_label.yaml", "--output", "p.pt"],
                 "prune_labels [56] are not channels: its gates' channels are labelled 0..55", id="config-unknown-label"),
    pytest.param([*APPLY[:-1], "negative_label.yaml", "--output", "p.pt"],
                 "prune_labels [-1] are not channels", id="config-negative-label"),
    pytest.param([*APPLY[:-1], "whole_gate.yaml", "--output", "p.pt"],
                 "prune_labels remove all 32 channels of gate '3' (labels 24..55)", id="config-whole-gate"),
    pytest.param([*APPLY[:-1], "size_0.yaml", "--output", "p.pt"], "input_size is 0", id="config-input-size-0"),
    pytest.param([*SEARCH, "--weights", "empty.pt", "--output", "out"], "--weights 'empty.pt': is empty",
                 id="search-weights-empty"),
    pytest.param([*APPLY, "--weights", "empty.pt", "--output", "p.pt"], "--weights 'empty.pt': is empty",
                 id="apply-weights-empty"),
    pytest.param([*SEARCH, "--ray-address", "auto", "--output", "out"], "--ray-address needs --engine ray",
                 id="ray-address-without-ray"),
    # port 1 of this machine: nothing listens there, and Ray itself would retry it for minutes
    pytest.param([*SEARCH, "--engine", "ray", "--ray-address", "127.0.0.1:1", "--output", "out"],
                 "no Ray cluster answers at '127.0.0.1:1' (127.0.0.1:1: Connection refused)", id="ray-address-dead"),
    pytest.param([*SEARCH, "--engine", "ray", "--ray-address", "head-node", "--output", "out"],
                 "Ray address 'head-node': expected auto, HOST:PORT or ray://HOST:PORT", id="ray-address-malformed"),
]


@pytest.mark.slow
@pytest.mark.parametrize("args, message", MISUSES)
def test_a_misuse_gets_one_line_and_exit_code_2_before_the_factory_runs(args, message, workdir, tmp_path_factory):
    needs_locked = "{read_only}" in str(args)
    with read_only_folder(tmp_path_factory.mktemp("locked") / "read_only") if needs_locked else nullcontext() as locked:
        args = [arg.replace("{read_only}", str(locked)) for arg in args]
        before = files_in(workdir)
        result = run(args, workdir)
        assert (result.returncode, result.stdout) == (2, ""), result.stderr
        assert len(result.stderr.splitlines()) == 1, result.stderr
        assert result.stderr.startswith("vorn-prune: error: ")
        assert message.replace("{read_only}", str(locked)) in result.stderr
        # the factory never ran, nothing was written
        assert files_in(workdir) == before
        if locked is not None:
            assert files_in(locked) == []


@pytest.mark.parametrize("command", [SEARCH, ["sweep", *MODEL, "--size", str(SIZE), "--ratios", "0.4"]],
                         ids=["search", "sweep"])
def test_the_ray_engine_without_ray_installed_names_the_extra_to_install(command, workdir):
    hidden = workdir / "without_ray"
    hidden.mkdir()
    # first on the path, a module that imports as a missing Ray does
    (hidden / "ray.py").write_text("raise ModuleNotFoundError(\"No module named 'ray'\", name='ray')\n")
    result = subprocess.run([str(COMMAND), *command, "--engine", "ray", "--output", "out"], cwd=workdir,
                            env={**os.environ, "PYTHONPATH": str(hidden)}, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "vorn-prune: error: engine 'ray' needs Ray: pip install 'vorn[ray]'\n"
    assert not (workdir / MARK).exists() and not (workdir / "out").exists()


@pytest.mark.parametrize("args, message, usage", [
    ([*SEARCH[:-4], "--ratio", "1.5"], "argument --ratio: must be between 0 and 1, not 1.5", "vorn-prune search --help"),
    ([*SEARCH, "--workers", "0"], "argument --workers: must be positive, not 0", "vorn-prune search --help"),
    (["sweep", *MODEL, "--size", "0", "--ratios", "0.3"], "argument --size: must be positive, not 0",
     "vorn-prune sweep --help"),
    (["apply", *MODEL], "the following arguments are required: --config, --output", "vorn-prune apply --help"),
    (["search", *MODEL, "--size", "8"], "one of the arguments --ratio --mflops is required", "vorn-prune search --help"),
    (["prune"], "argument {search,sweep,apply}: invalid choice: 'prune' (choose from 'search', 'sweep', 'apply')",
     "vorn-prune --help"),
], ids=["ratio-above-1", "workers-0", "sweep-size-0", "apply-without-config", "search-without-target", "no-such-command"])
def test_an_argument_mistake_gets_one_line_naming_the_help_for_the_usage(args, message, usage, workdir):
    result = run(args, workdir)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"vorn-prune: error: {message} (usage: {usage})\n"


@pytest.mark.slow
@pytest.mark.parametrize("command", [SEARCH + ["--output", "out"], APPLY + ["--output", "p.pt"]], ids=["search", "apply"])
@pytest.mark.parametrize("weights, difference", [
    (lambda: tiny_models.wider_net().state_dict(),
     "6 shape mismatches (first '3.weight': 40x24x3x3 in the file, 32x24x3x3 in the model)"),
    (lambda: torch.nn.Linear(3, 4).state_dict(),
     "14 missing keys (first '0.weight'), 2 unexpected keys (first 'weight')"),
], ids=["wider", "other-model"])
def test_weights_of_another_model_get_one_line_saying_what_differs(command, weights, difference, workdir):
    torch.save(weights(), workdir / "other.pt")
    result = run([*command, "--weights", "other.pt"], workdir)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (f"vorn-prune: error: --weights 'other.pt': not a state_dict of this model (Sequential): "
                             f"{difference}\n")


@pytest.mark.slow
@pytest.mark.parametrize("command, given, error", [
    (["search", "--model", "cli_models:tiny_net", "--input-shape", "1,8,8", "--ratio", "0.4"],
     "--input-shape 1,8,8: the model fails on a 1x1x8x8 input",
     "RuntimeError: Given groups=1, weight of size [24, 3, 3, 3], expected input[1, 1, 8, 8] to have 3 channels, "
     "but got 1 channels instead"),
    (["search", "--model", "cli_models:fixed_size_net", "--size", "16", "--ratio", "0.4"],
     "--size 16: the model fails on a 1x3x16x16 input",
     "RuntimeError: mat1 and mat2 shapes cannot be multiplied (1x6144 and 1536x4)"),
    (["sweep", "--model", "cli_models:fixed_size_net", "--size", "4", "--ratios", "0.3,0.4"],
     "--size 4: the model fails on a 1x3x4x4 input",
     "RuntimeError: mat1 and mat2 shapes cannot be multiplied (1x384 and 1536x4)"),
], ids=["rgb-net-given-one-channel", "fixed-size-net-search", "fixed-size-net-sweep"])
def test_an_input_the_model_rejects_gets_one_line_with_the_shape_and_the_models_error(command, given, error, workdir):
    result = run([*command, "--workers", "1", "--output", "out"], workdir)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"vorn-prune: error: {given}: {error}\n"
    assert not (workdir / "out").exists()


@pytest.mark.slow
def test_the_same_files_used_well_are_accepted(workdir):
    """The table's commands with usable files instead: the refusals above are
    about the misused file alone."""
    result = run([*APPLY, "--output", "pruned.pt"], workdir)
    assert result.returncode == 0, result.stderr
    assert (workdir / "pruned.pt").exists() and (workdir / MARK).exists()


@pytest.mark.slow
@pytest.mark.parametrize("target, message", [
    (["--mflops", "99999"], "target 99999 MFLOPs is above the unpruned model's 0.493: "
                            "the search reaches 0.201 to 0.493 MFLOPs"),
    (["--ratio", "0.95"], "ratio 0.95 targets 0.0247 MFLOPs, which is below the least cost the search can reach, "
                          "0.201 MFLOPs with every gate at its most pruned: the search reaches 0.201 to 0.493 MFLOPs, "
                          "ratios up to 0.591"),
    (["--mflops", "0.1"], "target 0.1 MFLOPs is below the least cost the search can reach, 0.201 MFLOPs"),
])
def test_an_unreachable_target_is_refused_with_the_reachable_range_before_the_search(target, message, workdir):
    result = run(["search", "--model", "cli_models:tiny_net", "--size", str(SIZE), *target, "--workers", "2",
                  "--output", "out"], workdir, timeout=60)
    assert (result.returncode, result.stdout) == (2, ""), result.stderr  # the search prints its report first
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith(f"vorn-prune: error: {message}")
    assert not (workdir / "out").exists()


def pruned_weights(path):
    example = torch.zeros(1, 3, SIZE, SIZE)
    return load_pruned(tiny_net(), example, path).state_dict()


@pytest.mark.slow
def test_apply_seeds_the_generators_before_the_factory_draws_its_weights(workdir):
    def apply(seed, name):
        result = run(["apply", "--model", "noted_models:random_net", "--config", "configuration.yaml",
                      "--output", name, *(["--seed", str(seed)] if seed is not None else [])], workdir)
        assert result.returncode == 0, result.stderr
        return pruned_weights(workdir / name)

    default, zero, one = apply(None, "default.pt"), apply(0, "zero.pt"), apply(1, "one.pt")
    # the same model again for the same seed; no --seed is search's default, 0
    assert all(torch.equal(default[key], zero[key]) for key in default)
    assert not torch.equal(zero["0.weight"], one["0.weight"])
