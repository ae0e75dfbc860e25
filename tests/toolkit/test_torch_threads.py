"""Work on a PyTorch thread count of its own (vorn.pruning.base.threads): the caller's modes
come along, errors and interruptions come back, and a forked process's main thread does not
hang on the OpenMP pool it inherited."""

import os
import signal
import threading
import time

import pytest
import torch

from vorn.pruning.base.threads import CallStopped, check_stop, on_threads


def test_a_call_runs_on_its_threads_in_the_callers_modes_and_leaves_the_callers_count():
    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        with torch.inference_mode(), torch.autocast("cpu", dtype=torch.bfloat16):
            seen = on_threads(3, lambda: (torch.get_num_threads(), torch.is_inference_mode_enabled(),
                                          torch.is_autocast_enabled("cpu"), threading.current_thread().name))
        assert seen == (3, True, True, "vorn-torch-threads")
        assert torch.get_num_threads() == 1
    finally:
        torch.set_num_threads(previous)


@pytest.mark.parametrize("count", [1, 3])
def test_an_error_of_the_call_is_raised_in_the_caller(count):
    def fails():
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        on_threads(count, fails)


def test_an_interrupted_caller_stops_the_call_before_it_raises():
    running, stopped = threading.Event(), []

    def runs_until_stopped():
        running.set()
        deadline = time.monotonic() + 20
        try:
            while time.monotonic() < deadline:
                check_stop()
                time.sleep(0.01)
        except CallStopped:
            stopped.append(True)
            raise

    def interrupt_once_running():
        if running.wait(10):
            time.sleep(0.2)  # the caller waiting by then
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    threading.Thread(target=interrupt_once_running).start()
    with pytest.raises(KeyboardInterrupt):
        on_threads(2, runs_until_stopped)
    assert stopped == [True]
    assert not [thread for thread in threading.enumerate() if thread.name == "vorn-torch-threads"]


def test_a_forked_process_runs_a_call_on_threads_after_its_parent_used_them():
    x = torch.randn(64, 64, 56, 56)
    previous = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        x.add(1)  # the parent's OpenMP pool, which a child inherits without its threads
        child = os.fork()
        if child == 0:
            status = 1
            try:
                torch.set_num_threads(1)
                x.add(1)
                status = 0 if torch.equal(on_threads(2, lambda: x.add(1)), x + 1) else 1
            finally:
                os._exit(status)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(child, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            pytest.fail("the forked process hung in its first parallel region")
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        torch.set_num_threads(previous)
