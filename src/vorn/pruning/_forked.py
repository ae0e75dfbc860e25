"""Worker processes forked from this one.

A forked process starts at once, with the model and every module already in
its memory, where a fresh one would take seconds to import PyTorch and would
need the model sent to it.
"""

import contextlib
import multiprocessing
import signal
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Callable, Iterator, List, Sequence, TypeVar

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
    (daemonic) worker, and forking is the default here."""
    return not multiprocessing.current_process().daemon and default_start_method() == "fork"


@contextlib.contextmanager
def multi_threaded_fork_allowed() -> Iterator[None]:
    with warnings.catch_warnings():
        # Python 3.12+ warns of any fork in a process with threads (see default_start_method)
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        yield


# What the forked workers of `forked_map` call: they inherit it with the
# process, so neither the function nor the items are pickled.
_job: Any = None


def forked_map(function: Callable[[_Item], _Result], items: Sequence[_Item], workers: int) -> List[_Result]:
    """``[function(item) for item in items]`` on up to ``workers`` processes
    forked from this one (see `can_fork`); only the results are pickled.

    An exception in ``function`` is raised here, a worker that dies is a
    BrokenProcessPool, and Ctrl-C reaches this process only; however it
    ends, no worker outlives the call."""
    global _job
    _job = (function, items)
    executor = ProcessPoolExecutor(
        min(workers, len(items)) or 1, mp_context=multiprocessing.get_context("fork"), initializer=_ignore_ctrl_c
    )
    try:
        with multi_threaded_fork_allowed():
            futures = [executor.submit(_call, index) for index in range(len(items))]
        return [future.result() for future in futures]
    except BaseException:
        _kill_workers(executor)
        raise
    finally:
        executor.shutdown(wait=True, cancel_futures=True)
        _job = None


def _ignore_ctrl_c() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _call(index: int) -> Any:
    function, items = _job
    return function(items[index])


def _kill_workers(executor: ProcessPoolExecutor) -> None:
    # the executor itself would let every running call finish first
    for process in list((getattr(executor, "_processes", None) or {}).values()):
        with contextlib.suppress(Exception):
            process.kill()
