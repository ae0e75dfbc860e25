"""``vorn-prune search`` as scheduler, terminal and a second user end or
meet it: killed or terminated, its whole process tree ends with it; a second
search on the same output folder is refused at once, naming the first one's
process; a killed run's lock on the folder does not hold up the next one;
interrupted or terminated, a search or a sweep leaves its folders as they
were (an earlier run's files unchanged), says so in one line, and a sweep
tabulates the targets that finished.

The searches whose end is tested run hanging_models.py, whose workers block
in their first evaluation, so that the search is still running when the
signal arrives.
"""

import contextlib
import csv
import os
import shutil
import signal
import subprocess
import sys
import time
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


@contextlib.contextmanager
def started(args, workdir, tmp_path, ready):
    """`vorn-prune args`, yielded once ``ready(evaluating)`` holds, where
    ``evaluating`` is the folder its hanging workers leave their marks in.
    Every process of its tree is killed at the end."""
    evaluating = tmp_path / "evaluating"
    env = {**os.environ, "VORN_TEST_EVALUATING": str(evaluating)}
    stderr = open(tmp_path / "stderr", "w+")
    with stderr, process_group([str(COMMAND), *args], cwd=workdir, env=env,
                               stdout=subprocess.DEVNULL, stderr=stderr) as command:
        running = wait_until(lambda: ready(evaluating) or command.poll() is not None, 180)
        assert running and command.poll() is None, (tmp_path / "stderr").read_text()
        command.stderr_text = lambda: (tmp_path / "stderr").read_text()
        yield command


def evaluating_workers(evaluating):
    return [mark for mark in evaluating.iterdir() if mark.name.isdigit()]


@pytest.fixture
def hanging_search(workdir, tmp_path):
    """`vorn-prune search` on the hanging model, writing to tmp_path/out,
    once both its workers are evaluating."""
    with started([*HANGING, "--output", str(tmp_path / "out")], workdir, tmp_path,
                 lambda evaluating: len(evaluating_workers(evaluating)) == 2) as search:
        yield search


def run_quick(workdir, output):
    """A short search to the end, bounded in time, all its processes gone after it."""
    with process_group([str(COMMAND), *QUICK, "--output", str(output)], cwd=workdir,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as search:
        _, stderr = search.communicate(timeout=240)
    return search.returncode, stderr


RUN_FILES = ["channels.png", "configuration.yaml", "info.yaml", "pruned_model.pt", "search.log", "search.png"]


def contents(folder):
    """Every file under ``folder`` (hidden ones too) with its bytes."""
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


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
    # none of the run's files: a terminated run removed its staging folder (and the folder it made), a killed
    # one left the hidden staging folder
    assert not [path for path in output.glob("*") if not path.name.startswith(".")]
    # the folder is free again: released by a run that could clean up, or left by a killed one
    returncode, stderr = run_quick(workdir, output)
    assert returncode == 0, stderr
    assert sorted(path.name for path in output.iterdir()) == RUN_FILES  # what a killed run left is gone too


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


def ctrl_c(command):
    os.killpg(command.pid, signal.SIGINT)  # as a terminal sends it: to the whole foreground group


def sigterm(command):
    command.send_signal(signal.SIGTERM)


# how it is ended, its exit code, and the start of its last line on standard error
INTERRUPTIONS = {
    "Ctrl-C": (ctrl_c, 128 + signal.SIGINT, "vorn-prune: interrupted (Ctrl-C): "),
    "SIGTERM": (sigterm, 128 + signal.SIGTERM, "vorn-prune: terminated (SIGTERM)"),
}


@pytest.mark.parametrize("end, exit_code, last_line", INTERRUPTIONS.values(), ids=INTERRUPTIONS)
def test_an_interrupted_search_leaves_an_earlier_run_s_files_as_they_were(
    workdir, tmp_path, end, exit_code, last_line
):
    output = tmp_path / "out"
    returncode, stderr = run_quick(workdir, output)
    assert returncode == 0, stderr
    earlier = contents(output)
    assert sorted(earlier) == RUN_FILES
    with started([*HANGING, "--output", str(output)], workdir, tmp_path,
                 lambda evaluating: len(evaluating_workers(evaluating)) == 2) as search:
        assert any(path.name.startswith(".vorn-staging-") for path in output.iterdir())  # it writes elsewhere
        end(search)
        assert search.wait(timeout=30) == exit_code, search.stderr_text()
        stderr = search.stderr_text()
    assert stderr.splitlines()[-1].startswith(last_line) and "Traceback" not in stderr, stderr
    if end is ctrl_c:
        assert stderr.splitlines()[-1] == f"{last_line}{output}: nothing written, the files there are as they were"
    assert contents(output) == earlier  # no lock file, no staging folder, every file as it was


SWEEP = ["sweep", "--size", "8", "--ratios", "0.3,0.5", "--workers", "2", "--count", "fvcore"]


@pytest.mark.parametrize("end, exit_code, last_line", INTERRUPTIONS.values(), ids=INTERRUPTIONS)
def test_an_interrupted_sweep_tabulates_the_targets_that_finished_and_leaves_the_others_as_they_were(
    workdir, tmp_path, end, exit_code, last_line
):
    output = tmp_path / "sweep"
    earlier_run = subprocess.run([str(COMMAND), *SWEEP, "--model", "cli_models:tiny_net", "--output", str(output)],
                                 cwd=workdir, capture_output=True, text=True, timeout=240)
    assert earlier_run.returncode == 0, earlier_run.stderr
    earlier = {folder: contents(output / folder) for folder in ("ratio-0.3", "ratio-0.5")}

    def one_finished(evaluating):
        # one target's search hangs; the other's has put its files in place: they differ from the
        # earlier sweep's, all of them, with no lock or staging folder of a run still going on
        def put_in_place(folder, files):
            now = contents(output / folder)
            return sorted(now) == RUN_FILES and now != files
        return len(evaluating_workers(evaluating)) == 1 and any(
            put_in_place(folder, files) for folder, files in earlier.items())

    with started([*SWEEP, "--model", "hanging_models:one_finishes_net", "--output", str(output)], workdir,
                 tmp_path, one_finished) as sweep:
        time.sleep(2)  # for its result to reach the sweep
        end(sweep)
        assert sweep.wait(timeout=30) == exit_code, sweep.stderr_text()
        stderr = sweep.stderr_text()
    assert stderr.splitlines()[-1].startswith(last_line) and "Traceback" not in stderr, stderr
    if end is ctrl_c:
        assert "1 of 2 targets finished, listed in " in stderr.splitlines()[-1]
    (finished,) = [folder for folder, files in earlier.items() if contents(output / folder) != files]
    (left,) = set(earlier) - {finished}
    assert contents(output / left) == earlier[left]  # the earlier sweep's files, and nothing else
    assert sorted(contents(output / finished)) == RUN_FILES  # the new search's, whole, and no lock file
    rows = list(csv.DictReader((output / "sweep.csv").read_text().splitlines()))
    assert [row["folder"] for row in rows] == [finished]
