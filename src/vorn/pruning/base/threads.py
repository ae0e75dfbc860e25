"""PyTorch's own thread count for a block of work."""

import contextlib
import os
import threading
from typing import Callable, Iterator, List, TypeVar

import torch

Result = TypeVar("Result")

# The process these were imported in: a process forked from it starts elsewhere
_IMPORTED_IN = os.getpid()


@contextlib.contextmanager
def torch_threads(count: int) -> Iterator[None]:
    """PyTorch's intra-op threads at ``count`` for the block, as they were afterwards."""
    previous = torch.get_num_threads()
    if count != previous:
        torch.set_num_threads(count)
    try:
        yield
    finally:
        if torch.get_num_threads() != previous:
            torch.set_num_threads(previous)


def on_threads(count: int, call: Callable[[], Result]) -> Result:
    """``call()`` with PyTorch on ``count`` threads.

    In a forked process's main thread, ``call`` runs on a thread of its own:
    that thread still holds the OpenMP pool of the process it was forked
    from, whose threads did not come along, and the first parallel region
    it starts waits for them for ever. A thread started here makes a pool
    of its own."""
    with torch_threads(count):
        if count < 2 or os.getpid() == _IMPORTED_IN or threading.current_thread() is not threading.main_thread():
            return call()
        return _on_a_thread_of_its_own(call)


def _on_a_thread_of_its_own(call: Callable[[], Result]) -> Result:
    outcome: List[Result] = []
    failure: List[BaseException] = []

    def run() -> None:
        try:
            outcome.append(call())
        except BaseException as error:  # raised again in the caller's thread
            failure.append(error)

    worker = threading.Thread(target=run, name="vorn-torch-threads")
    worker.start()
    worker.join()
    if failure:
        raise failure[0]
    return outcome[0]
