"""PyTorch's own thread count for a block of work, and work run on a count of its own."""

import contextlib
import threading
from typing import Any, Callable, Iterator, List, TypeVar

import torch

from vorn.pruning.errors import VornError
from vorn.pruning.processes.forked import ctrl_c_held

Result = TypeVar("Result")


class CallStopped(VornError, Exception):
    """Raised by :func:`check_stop` in a call :func:`on_threads` runs once its caller was interrupted."""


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


def carried_modes() -> Callable[[contextlib.ExitStack], None]:
    """What enters, in another thread, this thread's gradient, inference and autocast modes
    (PyTorch keeps them per thread)."""
    grad, inference = torch.is_grad_enabled(), torch.is_inference_mode_enabled()
    casts = [(device, torch.get_autocast_dtype(device)) for device in ("cpu", "cuda") if torch.is_autocast_enabled(device)]

    def enter(stack: contextlib.ExitStack) -> None:
        stack.enter_context(torch.inference_mode() if inference else torch.set_grad_enabled(grad))
        for device, dtype in casts:
            stack.enter_context(torch.autocast(device, dtype=dtype))
    return enter


def on_threads(count: int, call: Callable[[], Result]) -> Result:
    """``call()`` with PyTorch on ``count`` threads.

    For more than one, ``call`` runs on a thread started for it, in this
    thread's modes: a forked process's main thread still holds the OpenMP
    pool of the process it was forked from, whose threads did not come
    along, and the first parallel region it starts waits for them for
    ever; a thread started here makes a pool of its own. An interruption of
    the caller while it waits (Ctrl-C) asks ``call`` to stop at its next
    :func:`check_stop` and is raised again once it has."""
    if count < 2:
        with torch_threads(count):
            return call()
    modes = carried_modes()
    outcome: List[Any] = []
    failure: List[BaseException] = []

    def run() -> None:
        try:
            with contextlib.ExitStack() as stack, torch_threads(count):
                modes(stack)
                outcome.append(call())
        except BaseException as error:  # raised again in the caller's thread
            failure.append(error)
        finally:
            worker.done.set()

    worker = _CallThread(target=run)
    with ctrl_c_held():  # started whole, so that an interruption finds a call to stop
        worker.start()
    # waited for on an event: a join that a signal interrupts takes the thread for ended
    try:
        worker.done.wait()
    except BaseException:
        worker.stop.set()
        worker.done.wait()  # nothing of the call goes on behind the caller's back
        raise
    finally:
        worker.join()
    if failure:
        error = failure.pop()
        raise error
    return outcome[0]


def check_stop() -> None:
    """Raise :class:`CallStopped` where this is a call of :func:`on_threads` whose caller was interrupted."""
    thread = threading.current_thread()
    if isinstance(thread, _CallThread) and thread.stop.is_set():
        raise CallStopped("the caller was interrupted")


class _CallThread(threading.Thread):
    def __init__(self, target: Callable[[], None]) -> None:
        super().__init__(target=target, name="vorn-torch-threads")
        self.stop, self.done = threading.Event(), threading.Event()
