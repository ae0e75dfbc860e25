"""However the process that runs a pooled search ends (SIGKILL, SIGTERM),
its workers end with it, even those busy with an evaluation that never
returns, and it leaves nothing in /dev/shm or the temporary folder.

The stand-ins for the toolkit come from tests/parallel_fakes.py, which the
workers import by name.
"""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from support import process_group, process_tree, shared_memory_files, still_running, wait_until
from vorn.pruning.processes import signals

HERE = Path(__file__).resolve().parent
pytestmark = pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads /proc")

HANGING_SEARCH = """
import sys
import parallel_fakes as fakes
import vorn.pruning.genetic_selection as gs
from vorn.pruning.parallel import parallel_evaluation

if __name__ == "__main__":
    evaluating, start_method = sys.argv[1], sys.argv[2]
    gs.get_criteria_label_dict = fakes.criteria_label
    gs.prune_model = fakes.prune_by_count
    gs.FlopCountAnalysis = fakes.HangingCount(evaluating)  # every evaluation in a worker blocks for an hour
    with parallel_evaluation(None, None, workers=2, start_method=None if start_method == "default" else start_method):
        gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
"""

ENDINGS = {
    "SIGKILL": (signal.SIGKILL, -signal.SIGKILL),
    "SIGTERM": (signal.SIGTERM, 128 + signal.SIGTERM),  # handled as Ctrl-C: the search ends, the workers with it
}


@pytest.mark.slow
@pytest.mark.parametrize("start_method", ["default", "spawn"])
@pytest.mark.parametrize("sent, exit_code", ENDINGS.values(), ids=ENDINGS)
def test_the_pool_ends_with_the_process_that_runs_the_search(tmp_path, start_method, sent, exit_code):
    script = tmp_path / "search.py"
    script.write_text(textwrap.dedent(HANGING_SEARCH))
    evaluating, temporary = tmp_path / "evaluating", tmp_path / "tmp"
    evaluating.mkdir()
    temporary.mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]),
           "TMPDIR": str(temporary)}
    with open(tmp_path / "stderr", "w+") as stderr, process_group(
        [sys.executable, str(script), str(evaluating), start_method], cwd=tmp_path, env=env,
        stdout=subprocess.DEVNULL, stderr=stderr,
    ) as caller:
        both_evaluating = wait_until(lambda: len(list(evaluating.iterdir())) == 2 or caller.poll() is not None, 180)
        assert both_evaluating and caller.poll() is None, (tmp_path / "stderr").read_text()
        tree = process_tree(caller.pid)
        assert len(tree) >= 3  # the caller and its two workers, at least
        shared = shared_memory_files(tree)
        caller.send_signal(sent)
        assert caller.wait(timeout=30) == exit_code, (tmp_path / "stderr").read_text()
        assert wait_until(lambda: not still_running(tree), 10), f"still running: {still_running(tree)}"
    assert not [name for name in shared if os.path.exists(name)]
    assert list(temporary.iterdir()) == []


def test_where_the_kernel_cannot_watch_the_parent_a_thread_of_the_worker_does(monkeypatch):
    monkeypatch.setattr(signals, "_killed_with_parent", lambda: False)  # as on a system without PR_SET_PDEATHSIG
    pids_read, pids_written = os.pipe()
    go_read, go_written = os.pipe()
    parent = os.fork()
    if parent == 0:  # the parent of the worker: forks it, then ends when told to
        try:
            worker = os.fork()
            if worker == 0:
                signals.start_as_worker(os.getppid())
                time.sleep(60)
            else:
                os.write(pids_written, f"{worker}\n".encode())
                os.read(go_read, 1)
        finally:
            os._exit(0)
    worker = int(os.read(pids_read, 64))
    try:
        tree = process_tree(worker)
        assert still_running(tree)
        os.write(go_written, b"x")
        os.waitpid(parent, 0)
        assert wait_until(lambda: not still_running(tree), 5), "the worker outlived its parent"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(worker, signal.SIGKILL)
        for fd in (pids_read, pids_written, go_read, go_written):
            os.close(fd)


def test_sigterm_raises_terminated_in_the_block_unless_the_program_handles_it_itself():
    previous = signal.signal(signal.SIGTERM, signal.SIG_DFL)
    received = []

    def own_handler(number, frame):
        received.append(number)

    try:
        with pytest.raises(signals.Terminated) as ended:
            with signals.terminated_as_exit():
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(5)  # cut short: the handler raises as soon as the signal arrives
        assert ended.value.code == 128 + signal.SIGTERM
        assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
        signal.signal(signal.SIGTERM, own_handler)
        with signals.terminated_as_exit():
            os.kill(os.getpid(), signal.SIGTERM)
        assert received == [signal.SIGTERM] and signal.getsignal(signal.SIGTERM) is own_handler
    finally:
        signal.signal(signal.SIGTERM, previous)
