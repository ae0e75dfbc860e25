"""How the processes of a search take the signals that end them.

A worker process (the pool's, or one of `forked_map`'s) leaves Ctrl-C to its
parent, ends at once on SIGTERM, and dies with its parent however the parent
dies, SIGKILL included: on Linux the kernel kills it when the parent thread
that started it ends (PR_SET_PDEATHSIG); elsewhere a thread of the worker
watches the parent's process id.

The process that runs a search takes SIGTERM (a scheduler's, ``timeout``'s,
``kill``'s) as it takes Ctrl-C: inside `terminated_as_exit` it raises
`Terminated`, so that every block that ends a search on Ctrl-C (stopping the
workers, discarding a half-written file, releasing the output folder) runs,
and the process then exits with 128 + 15, a shell's code for SIGTERM.
"""

import contextlib
import ctypes
import os
import signal
import sys
import threading
import time
from typing import Any, Iterator, Optional

from vorn.pruning.errors import VornError

_PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>

# How often a worker without PR_SET_PDEATHSIG looks for its parent.
_PARENT_WATCH_SECONDS = 0.5

# A shell's exit code for a process that SIGTERM ended.
TERMINATED_EXIT_CODE = 128 + signal.SIGTERM


def start_as_worker(parent: Optional[int]) -> None:
    """First thing in a worker process: Ctrl-C is ignored (the parent
    handles it and ends the worker), SIGTERM ends the worker at once (not
    the parent's handler inherited with a fork), and the worker dies with
    its parent. ``parent`` is the process id of the process that started
    this one; if it has died already (before the kernel was asked to watch
    it), this process exits now. None when the direct parent is a helper
    that ends with the caller itself (a fork server)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if not _killed_with_parent():
        threading.Thread(target=_watch_parent, args=(os.getppid(),), name="vorn-parent-watch", daemon=True).start()
    if parent is not None and os.getppid() != parent:
        os._exit(1)


def _killed_with_parent() -> bool:
    """Asks the kernel to SIGKILL this process when its parent thread ends;
    False where it cannot (not Linux)."""
    if not sys.platform.startswith("linux"):
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    return bool(libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL) == 0)


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(_PARENT_WATCH_SECONDS)
    os._exit(1)


class Terminated(VornError, SystemExit):
    """SIGTERM arrived: raised in the main thread where the signal found it.
    A SystemExit with the code 128 + 15, so that left uncaught it ends the
    process as quietly as SIGTERM would have, after the cleanup."""

    def __init__(self) -> None:
        super().__init__(TERMINATED_EXIT_CODE)


def _raise_terminated(number: int, frame: Any) -> None:
    raise Terminated()


@contextlib.contextmanager
def terminated_as_exit() -> Iterator[None]:
    """SIGTERM raises `Terminated` inside the block. Only on the main thread
    (the only one Python runs signal handlers on), and only where SIGTERM
    still does what it does by default: a handler the program set is its
    own, and is left alone."""
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
        yield
        return
    signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        if signal.getsignal(signal.SIGTERM) is _raise_terminated:  # not one the block set since
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
