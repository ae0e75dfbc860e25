"""A run holds its output folder and this process's search state alone: a
second run on the folder (from another process) or a second search in this
process (from another thread) is refused at once and names the reason; a
lock a killed process left is taken over."""

import errno
import fcntl
import os
import re
import signal
import threading

import pytest

from vorn.pruning.example_models import plain_convnet
from vorn.pruning.search import exclusive
from vorn.pruning.search.exclusive import FolderInUse, SearchRunning, folder_lock
from vorn.pruning.search.run import run_search


def held_by_a_child(folder):
    """A forked process that takes the folder's lock and waits; its pid."""
    ready_read, ready_written = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            with folder_lock(folder):
                os.write(ready_written, b"x")
                signal.pause()
        finally:
            os._exit(0)
    os.close(ready_written)
    assert os.read(ready_read, 1) == b"x"
    os.close(ready_read)
    return child


def test_a_folder_held_by_another_process_is_refused_with_its_pid_and_taken_over_once_it_is_killed(tmp_path):
    child = held_by_a_child(tmp_path / "out")
    refusal = rf"^{re.escape(str(tmp_path / 'out'))}: another search \(process {child}\) is writing"
    try:
        with pytest.raises(FolderInUse, match=refusal):
            with folder_lock(tmp_path / "out"):
                pass
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    lock = tmp_path / "out" / exclusive.LOCK_FILE
    assert lock.read_text() == f"{child}\n"  # what the killed run left
    with folder_lock(tmp_path / "out"):
        assert lock.read_text() == f"{os.getpid()}\n"
    assert os.listdir(tmp_path / "out") == []  # released and removed


def a_run(output, before_search):
    return run_search(plain_convnet(), model_name="plain", size=16, output=output, progress=False, charts=False,
                      before_search=before_search)


class Stop(Exception):
    """Ends a run before its search."""


def stop():
    raise Stop


def test_a_second_search_on_another_thread_is_refused_while_one_runs(tmp_path):
    running, release = threading.Event(), threading.Event()
    ended = []

    def held_then_stopped():
        running.set()
        release.wait(60)
        raise Stop

    def first():
        try:
            a_run(tmp_path / "first", held_then_stopped)
        except BaseException as error:
            ended.append(error)

    thread = threading.Thread(target=first, name="first search")
    thread.start()
    try:
        assert running.wait(60)
        with pytest.raises(SearchRunning, match="'first search'.*global generators.*DEAP's creator"):
            a_run(tmp_path / "second", stop)
        assert not (tmp_path / "second").exists()  # refused before it took anything
    finally:
        release.set()
        thread.join(60)
    assert [type(error) for error in ended] == [Stop]
    # ended by an error, the first run let go of the process and of its folder
    with pytest.raises(Stop):
        a_run(tmp_path / "first", stop)
    assert not (tmp_path / "first" / exclusive.LOCK_FILE).exists()


def test_on_a_file_system_without_locks_the_run_goes_on_and_says_so(tmp_path, monkeypatch):
    def no_locks(fd, operation):
        raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))

    monkeypatch.setattr(fcntl, "flock", no_locks)
    (tmp_path / "out").mkdir()
    with pytest.warns(UserWarning, match="takes no locks"):
        with folder_lock(tmp_path / "out"):
            pass
    assert os.listdir(tmp_path / "out") == []
