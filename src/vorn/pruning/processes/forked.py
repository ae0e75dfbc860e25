"""Worker processes forked from this one.

A forked process starts at once, with the model and every module already in
its memory, where a fresh one would take seconds to import PyTorch and would
need the model sent to it.
"""

import contextlib
import multiprocessing
import os
import signal
import sys
import threading
import warnings
from concurrent.futures import Future, ProcessPoolExecutor, wait
from types import FrameType
from typing import Any, Callable, Iterator, List, Optional, Sequence, TypeVar

from vorn.pruning.processes.signals import start_as_worker

_Item = TypeVar("_Item")
_Result = TypeVar("_Result")


def default_start_method() -> str:
    """"fork" on Linux: the workers start at once, with the module and its
    dependencies already imported, where a fresh process would take seconds
    to import PyTorch. Forking copies only the calling thread, which is safe
    for what a worker does: PyTorch with one thread, which never enters
    OpenMP, and NumPy, whose OpenBLAS restarts its threads after a fork. A
    process that has initialised CUDA cannot use it in a forked child, so
    there, as on other systems, the workers start fresh with "spawn"."""
    if not sys.platform.startswith("linux"):
        return "spawn"
    torch = sys.modules.get("torch")
    if torch is not None and torch.cuda.is_initialized():
        return "spawn"
    return "fork"


def can_fork() -> bool:
    """Whether this process can fork workers: it is not itself a pool's
    worker (a daemonic one, or one of `forked_map`'s), and forking is the
    default here."""
    return not in_worker() and default_start_method() == "fork"


def in_worker() -> bool:
    """Whether this process is a pool's worker (a daemonic one, or one of `forked_map`'s), which starts none."""
    return _in_worker or multiprocessing.current_process().daemon


@contextlib.contextmanager
def multi_threaded_fork_allowed() -> Iterator[None]:
    with warnings.catch_warnings():
        # Python 3.12+ warns of any fork in a process with threads (see default_start_method)
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        yield


# What the forked workers of `forked_map` call: they inherit it with the
# process, so neither the function nor the items are pickled. One map at a
# time, so that workers forked for one never see another's job.
_job: Any = None
_one_map_at_a_time = threading.Lock()
_in_worker = False


def _unlocked_in_child() -> None:
    # a process forked while a map runs (by another thread) holds a copy of
    # the lock, held by no thread of its own
    global _one_map_at_a_time
    _one_map_at_a_time = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_unlocked_in_child)


def forked_map(
    function: Callable[[_Item], _Result], items: Sequence[_Item], workers: int,
    finished: Optional[Callable[[int, _Result], None]] = None,
) -> List[_Result]:
    """``[function(item) for item in items]`` on up to ``workers`` processes
    forked from this one (see `can_fork`); only the results are pickled.

    An exception in ``function`` is raised here, a worker that dies is a
    BrokenProcessPool, and Ctrl-C reaches this process only; however the
    call ends, even with this process killed, no worker outlives it.
    ``finished(index, result)`` is called here for each item whose result
    came back, also when the map ends early (the workers still running
    are killed, so their results are lost)."""
    global _job
    told: List[int] = []

    def tell(index: int, result: _Result) -> None:
        told.append(index)
        if finished is not None:
            finished(index, result)

    futures: List["Future[_Result]"] = []
    with _one_map_at_a_time:
        _job = (function, items)
        executor = ProcessPoolExecutor(
            min(workers, len(items)) or 1,
            mp_context=multiprocessing.get_context("fork"),
            initializer=_start_worker,
            initargs=(os.getpid(),),
        )
        try:
            with ctrl_c_kept() as interrupted:
                with ctrl_c_held(), multi_threaded_fork_allowed():
                    # the first submit forks every worker
                    futures = [executor.submit(_call, index) for index in range(len(items))]
                results = []
                for index, future in enumerate(futures):
                    results.append(_result(future, interrupted))
                    tell(index, results[-1])
                return results
        except BaseException:
            _kill_workers(executor)
            for index, future in enumerate(futures):
                if index not in told and future.done() and not future.cancelled() and future.exception() is None:
                    tell(index, future.result())
            raise
        finally:
            executor.shutdown(wait=True, cancel_futures=True)
            _job = None


WAKE_EVERY = 0.1  # seconds between looks at a kept Ctrl-C while waiting


def _result(future: "Future[_Result]", interrupted: List[BaseException]) -> _Result:
    # in slices: an interrupt raised where Python dropped it ends the wait
    while not future.done():
        wait([future], timeout=WAKE_EVERY)
        if interrupted:
            raise interrupted[0]
    return future.result()


@contextlib.contextmanager
def ctrl_c_kept() -> Iterator[List[BaseException]]:
    """What the main thread's Ctrl-C handler raises in the block, kept for
    the caller. A Ctrl-C is raised wherever the main thread is when it
    lands, and Python prints and drops an exception raised in a gc callback
    (Hypothesis installs one) or a finaliser: a map, whose thread waits
    for its workers, would then run to its end."""
    kept: List[BaseException] = []
    handler = signal.getsignal(signal.SIGINT) if threading.current_thread() is threading.main_thread() else None
    if not callable(handler):  # ignored, the default action, or a handler not set from Python
        yield kept
        return

    def keeping(number: int, frame: Optional[FrameType]) -> None:
        try:
            handler(number, frame)
        except BaseException as error:
            kept.append(error)
            raise

    signal.signal(signal.SIGINT, keeping)
    try:
        yield kept
    finally:
        try:
            signal.signal(signal.SIGINT, handler)
        except BaseException:  # raised for a Ctrl-C pending until then, before the handler went back
            signal.signal(signal.SIGINT, handler)
            raise


@contextlib.contextmanager
def ctrl_c_held() -> Iterator[None]:
    """Ctrl-C waits while workers start, and reaches us once they are all
    known (to be ended). Blocked in this thread, so that no worker starts
    with it pending (they ignore it once started); any other thread may
    still take it, so on the main thread, where Python raises it, its
    handler is held back as well, from before the signal is blocked until
    after it is unblocked: a KeyboardInterrupt raised in between would
    leave it blocked here for good."""
    pressed: List[int] = []
    previous_handler = None
    if threading.current_thread() is threading.main_thread():
        previous_handler = signal.getsignal(signal.SIGINT)
        if previous_handler is not None:  # None: a handler not set from Python, left alone
            signal.signal(signal.SIGINT, lambda number, frame: pressed.append(number))
    try:
        with _sigint_blocked():
            yield
    finally:
        if previous_handler is not None:
            signal.signal(signal.SIGINT, previous_handler)
    if pressed:
        signal.raise_signal(signal.SIGINT)  # to the handler that was there before


@contextlib.contextmanager
def _sigint_blocked() -> Iterator[None]:
    if not hasattr(signal, "pthread_sigmask"):  # Windows, where workers are spawned
        yield
        return
    previous_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous_mask)


def _start_worker(parent: int) -> None:
    global _in_worker
    _in_worker = True  # a map's worker does not fork workers of its own
    # killed with the thread that forked it, should this process be killed
    # before it can end its workers itself
    start_as_worker(parent)


def _call(index: int) -> Any:
    function, items = _job
    return function(items[index])


def _kill_workers(executor: ProcessPoolExecutor) -> None:
    # the executor itself would let every running call finish first
    for process in list((getattr(executor, "_processes", None) or {}).values()):
        with contextlib.suppress(Exception):
            process.kill()
