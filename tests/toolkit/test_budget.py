"""The time and memory limit put on Torch-Pruning's work."""

import time

import pytest

from vorn.pruning._budget import Budget, BudgetExceeded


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
