"""The time and memory limit put on Torch-Pruning's work."""

import ctypes
import sys
import threading
import time

import pytest

from vorn.pruning.analysis import budget as _budget
from vorn.pruning.analysis.budget import Budget, BudgetExceeded


def busy(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass


def grow(chunks, limit):
    for _ in range(limit):
        chunks.append(bytearray(10 * 2**20))  # zero-filled: resident at once
        busy(0.01)


@pytest.mark.parametrize(
    "work, budget, reason",
    [
        (lambda: busy(5), Budget(0.2, 2**30), "it took more than 0.2 s"),
        (lambda: grow([], 100), Budget(10, 100 * 2**20), "it needed more than 0.0977 GB"),
    ],
    ids=["time", "memory"],
)
def test_work_past_its_budget_is_stopped(work, budget, reason):
    start = time.monotonic()
    with pytest.raises(BudgetExceeded):
        with budget:
            work()
    assert budget.reason == reason and time.monotonic() - start < 4


def test_work_within_its_budget_is_left_alone():
    budget = Budget(1, 2**30)
    with budget:
        busy(0.1)
    busy(0.3)  # no stray exception arrives once the block is left
    assert budget.reason is None


@pytest.mark.slow
def test_a_swallowed_stop_is_sent_again_for_a_while_only(monkeypatch):
    monkeypatch.setattr(_budget, "_RESEND_SECONDS", 1.0)
    budget, arrivals = Budget(0.1, 2**40), []
    with budget:
        end = time.monotonic() + 3
        while time.monotonic() < end:
            try:
                busy(0.01)
            except BudgetExceeded:  # code on the way that swallows it
                arrivals.append(time.monotonic())
    assert len(arrivals) > 5 and arrivals[-1] - arrivals[0] < 1.5


@pytest.mark.slow
def test_a_stop_landing_as_the_block_exits_ends_with_the_handlers_stop():
    # the watchdog's stop can arrive as __exit__ begins, before it has told
    # the watchdog: here it is sent at that moment, and the limit passes soon after
    target = threading.get_ident()

    def at_exit(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "__exit__" and frame.f_code.co_filename == _budget.__file__:
            sys.settrace(None)
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(BudgetExceeded))

    budget = Budget(0.3, 2**40)
    with pytest.raises(BudgetExceeded):
        try:
            with budget:
                sys.settrace(at_exit)
        except BudgetExceeded:
            budget.stop()
            raise
    busy(1.5)  # past the limit: no stop may arrive out here
