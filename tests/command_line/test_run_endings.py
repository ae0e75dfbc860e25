"""``vorn-prune search`` as scheduler, terminal and a second user end or
meet it: killed or terminated, its whole process tree ends with it; a second
search on the same output folder is refused at once, naming the first one's
process; a killed run's lock on the folder does not hold up the next one.

The searches whose end is tested run hanging_models.py, whose workers block
in their first evaluation, so that the search is still running when the
signal arrives.
"""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from support import process_group, process_tree, still_running, wait_until

HERE = Path(__file__).resolve().parent
COMMAND = Path(sys.executable).with_name("vorn-prune")
HANGING = ["search", "--model", "hanging_models:hanging_net", "--size", "8", "--ratio", "0.4",
           "--workers", "2", "--count", "fvcore"]
QUICK = ["search", "--model", "cli_models:tiny_net", "--size", "8", "--ratio", "0.4", "--workers", "1"]

pytestmark = [pytest.mark.slow, pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads /proc")]


@pytest.fixture
def workdir(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    for name in ("cli_models.py", "tiny_models.py", "hanging_models.py"):
        shutil.copy(HERE / name, folder)
    (tmp_path / "evaluating").mkdir()
    return folder


@pytest.fixture
def hanging_search(workdir, tmp_path):
    """Starts `vorn-prune search` on the hanging model, writing to tmp_path/out;
    yields it once both its workers are evaluating. Every process of its
    tree is killed at the end of the test."""
    evaluating = tmp_path / "evaluating"
    env = {**os.environ, "VORN_TEST_EVALUATING": str(evaluating)}
    stderr = open(tmp_path / "stderr", "w+")
    with stderr, process_group([str(COMMAND), *HANGING, "--output", str(tmp_path / "out")], cwd=workdir, env=env,
                               stdout=subprocess.DEVNULL, stderr=stderr) as search:
        started = wait_until(lambda: len(list(evaluating.iterdir())) == 2 or search.poll() is not None, 180)
        assert started and search.poll() is None, (tmp_path / "stderr").read_text()
        search.stderr_text = lambda: (tmp_path / "stderr").read_text()
        yield search


def run_quick(workdir, output):
    """A short search to the end, bounded in time, all its processes gone after it."""
    with process_group([str(COMMAND), *QUICK, "--output", str(output)], cwd=workdir,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as search:
        _, stderr = search.communicate(timeout=240)
    return search.returncode, stderr


ENDINGS = {
    "SIGKILL": (signal.SIGKILL, -signal.SIGKILL, None),
    "SIGTERM": (signal.SIGTERM, 128 + signal.SIGTERM, "vorn-prune: terminated (SIGTERM)"),
}


@pytest.mark.parametrize("sent, exit_code, last_line", ENDINGS.values(), ids=ENDINGS)
def test_the_command_s_processes_end_with_it_and_the_next_run_takes_the_folder(
    hanging_search, workdir, tmp_path, sent, exit_code, last_line
):
    tree = process_tree(hanging_search.pid)
    assert len(tree) >= 3  # the command and its two workers, at least
    hanging_search.send_signal(sent)
    assert hanging_search.wait(timeout=30) == exit_code, hanging_search.stderr_text()
    if last_line is not None:
        assert hanging_search.stderr_text().splitlines()[-1] == last_line
    assert wait_until(lambda: not still_running(tree), 10), f"still running: {still_running(tree)}"
    output = tmp_path / "out"
    assert (output / "info.yaml").exists() and not (output / "pruned_model.pt").exists()
    # the folder is free again: released by a run that could clean up, or left by a killed one
    returncode, stderr = run_quick(workdir, output)
    assert returncode == 0, stderr
    assert sorted(path.name for path in output.iterdir()) == [
        "channels.png", "configuration.yaml", "info.yaml", "pruned_model.pt", "search.png"]


def test_a_second_search_on_the_same_folder_is_refused_at_once_with_the_first_one_s_pid(
    hanging_search, workdir, tmp_path
):
    output = tmp_path / "out"
    before = sorted(path.name for path in output.iterdir())
    returncode, stderr = run_quick(workdir, output)
    assert returncode == 2
    (line,) = stderr.splitlines()
    assert line.startswith("vorn-prune: error: ") and str(output) in line and f"process {hanging_search.pid}" in line
    assert "evaluations" not in stderr  # refused before the search, before the model is even analysed
    assert sorted(path.name for path in output.iterdir()) == before
    assert hanging_search.poll() is None  # the first one goes on
