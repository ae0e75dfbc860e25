"""A time and memory limit on a stretch of pure-Python work.

Torch-Pruning works out some channel groups for minutes and gigabytes (deep
reshapes, attention blocks). A watchdog thread watches the clock and the
process's resident memory and, past the limit, raises :class:`BudgetExceeded`
in the working thread, which only pure-Python code can be interrupted by;
that is what the graph library runs.
"""

import ctypes
import os
import threading
import time

from vorn.pruning.errors import VornError

_POLL_SECONDS = 0.05
_RESEND_SECONDS = 30.0


class BudgetExceeded(VornError, Exception):
    """Raised in the guarded thread when the work goes past its limit."""


def _resident_bytes():
    """The process's resident memory, or 0 where /proc is not available."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


class Budget:
    """Context manager: the block must end within ``seconds`` and grow the
    process by at most ``extra_bytes``, or it is stopped with
    :class:`BudgetExceeded`; ``reason`` then says which limit it passed.

    Catch the exception around the ``with`` statement and call :meth:`stop`
    in the handler: the exception may arrive in the last instructions of the
    block or as ``__exit__`` starts, before the watchdog has been told. It is
    raised again at every poll while the block has not been left, in case
    some code on the way swallows it, for up to 30 s; then the watchdog gives
    up, so a stop can never keep landing in unrelated code.
    """

    def __init__(self, seconds, extra_bytes):
        self.seconds, self.extra_bytes = seconds, extra_bytes
        self.reason = None
        self._lock = threading.Lock()
        self._finished = threading.Event()

    def __enter__(self):
        self._target = threading.get_ident()
        self._start, self._base = time.monotonic(), _resident_bytes()
        self._watchdog = threading.Thread(target=self._watch, name="vorn-budget", daemon=True)
        self._watchdog.start()
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        stopped = self.stop()
        if stopped and exc_type is None:
            raise BudgetExceeded(self.reason)
        return False

    def stop(self):
        """Tell the watchdog the block is left and wait for it; idempotent.

        True if a stop arrived while telling it.
        """
        stopped = False
        while True:
            try:
                with self._lock:
                    self._finished.set()
                if self.reason is not None:
                    # a stop fired but still on its way arrives in this loop; clearing it
                    # with SetAsyncExc(NULL) instead would leave the interpreter's
                    # pending-work flag set for good, slowing every later bytecode check
                    for _ in range(1000):
                        pass
                break
            except BudgetExceeded:  # it arrived here, before the watchdog was told to stop
                stopped = True
        self._watchdog.join()
        return stopped

    def _watch(self):
        while self.reason is None and not self._finished.wait(_POLL_SECONDS):
            self.reason = self._limit_passed()
        # Sent again at every poll while the block goes on: a stop that
        # arrives in a garbage collector callback, a __del__ or library code
        # catching Exception is swallowed there. Not forever, though: one that
        # lands as __exit__ begins never lets it tell the watchdog (the
        # caller's handler calls stop() then), and past the grace period the
        # watchdog gives up rather than keep landing in unrelated code.
        give_up = time.monotonic() + _RESEND_SECONDS
        while time.monotonic() < give_up:
            with self._lock:
                if self._finished.is_set():
                    return
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(self._target), ctypes.py_object(BudgetExceeded))
            if self._finished.wait(_POLL_SECONDS):
                return

    def _limit_passed(self):
        if time.monotonic() - self._start > self.seconds:
            return f"it took more than {self.seconds:g} s"
        if _resident_bytes() - self._base > self.extra_bytes:
            return f"it needed more than {self.extra_bytes / 2**30:.3g} GB"
        return None
