"""The worked example of docs/from-search-to-a-working-model.md, run as the
page writes it, in a copy of bench/, shortened: fewer training steps, fewer
candidates and recovery steps (options given again later win in argparse)."""
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[1]
PAGE = ROOT / "docs" / "from-search-to-a-working-model.md"
COMMAND = Path(sys.executable).with_name("vorn-prune")
SHORTER = {"python": ["--steps", "8"], "vorn-prune": ["--candidates", "3", "--recover-steps", "2", "--workers", "2"]}


def example_commands():
    """The shell lines of the worked example's first code block, continuations joined."""
    section = PAGE.read_text().split("## A worked example", 1)[1]
    block = re.search(r"```\n(.*?)```", section, re.S).group(1)
    return [shlex.split(line) for line in block.replace("\\\n", " ").splitlines() if line.strip()]


@pytest.mark.slow
def test_the_worked_example_runs_from_a_fresh_clone_as_written(tmp_path):
    commands = example_commands()
    assert [c[0] for c in commands] == ["cd", "python", "vorn-prune"] and commands[0] == ["cd", "bench"]
    bench = tmp_path / "bench"
    bench.mkdir()
    for name in ("data_aware_task.py", "data_aware_example.py"):
        shutil.copy(ROOT / "bench" / name, bench)

    train = subprocess.run([sys.executable, *commands[1][1:], *SHORTER["python"]], cwd=bench,
                           capture_output=True, text=True, timeout=900)
    assert train.returncode == 0, train.stderr
    weights = Path(train.stdout.strip().splitlines()[-1])
    assert weights.parent == bench / ".cache" and weights.exists()

    search = commands[2]
    # the weights the page names are what its training command writes without --steps
    named = search[search.index("--weights") + 1]
    full_training = subprocess.run(
        [sys.executable, "-c", "import data_aware_task as task; print(task.weights_path(0))"],
        cwd=bench, capture_output=True, text=True, timeout=300)
    assert Path(full_training.stdout.strip()) == bench / named
    result = subprocess.run([str(COMMAND), *search[1:], "--weights", str(weights), *SHORTER["vorn-prune"]],
                            cwd=bench, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stderr
    assert "Chosen on the data by the score function" in result.stdout
    configuration = yaml.safe_load((bench / "run1" / "configuration.yaml").read_text())
    assert configuration["score"] == "the score function" and configuration["recovery"]["steps"] == 2
    assert configuration["chosen"] in [c["name"] for c in configuration["candidates"]]
