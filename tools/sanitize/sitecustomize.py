"""Start-up of every interpreter in the sanitized test run.

Loaded through the staged import path before anything else, in pytest and
in every subprocess the tests start; a subinterpreter (which runs this too)
is left alone: the libraries refuse it or misbehave there, and its exit is
not the process's.

1. The heavy libraries are imported with LeakSanitizer's bookkeeping paused
   on this thread: what their extension modules allocate once while they
   initialise (type objects, ufunc tables, cffi modules) is theirs, kept for
   the life of the process; everything allocated after this point, our
   module's own loading steps included, is tracked.

2. The leak check runs from an atexit handler: the program has finished, no
   Python frame but the handler's is active, and the interpreter is still
   whole, so every object that something still uses is reachable from its
   roots. What LeakSanitizer finds unreachable then is memory that nobody
   can free any more: an object whose last reference was lost, or a C++
   allocation never released. (Earlier, objects held only by the locals of
   running Python functions would look lost: CPython keeps its frames in
   memory mapped outside the C heap, which the sanitizer does not scan.
   Later, during finalisation, the interpreter leaves much of its state
   behind on purpose; the sanitizer's own check at exit is switched off.)
   The report goes where ASAN_OPTIONS' log_path says; the run fails on it.

3. Just before its check, a process notes what it is in a file named by its
   pid under VORN_SANITIZE_PROCESSES (its command line, the test that was
   running when it started, its threads), so that a report, which names
   only a pid, can be traced to the test and process that made it.
"""
import atexit
import ctypes
import gc
import os
import sys


def _in_main_interpreter():
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        return True
    return interpreters.get_current() == interpreters.get_main()


try:
    _runtime = ctypes.CDLL(None)
    _disable, _enable = _runtime.__lsan_disable, _runtime.__lsan_enable
    _check = _runtime.__lsan_do_recoverable_leak_check
except (OSError, AttributeError):  # not running under the sanitizer runtime
    _runtime = None
if not _in_main_interpreter():
    _runtime = None

if _runtime is not None:
    _disable()
    try:
        import numpy  # noqa: F401
        import torch  # noqa: F401
        import yaml  # noqa: F401
        import deap.algorithms  # noqa: F401
        import deap.base  # noqa: F401
        import deap.creator  # noqa: F401
        import deap.tools  # noqa: F401
        import fvcore.nn.flop_count  # noqa: F401
    except ImportError:
        pass  # the test run reports a missing dependency itself
    finally:
        _enable()

    def _note_this_process():
        folder = os.environ.get("VORN_SANITIZE_PROCESSES")
        if not folder:
            return
        try:
            threads = len(os.listdir("/proc/self/task"))
        except OSError:
            threads = "?"
        test = os.environ.get("PYTEST_CURRENT_TEST", "-")
        try:
            with open(os.path.join(folder, str(os.getpid())), "w") as note:
                note.write(f"parent {os.getppid()}, {threads} threads, test {test}: {' '.join(sys.argv)[:300]}\n")
        except OSError:
            pass  # a note is an aid to reading reports, never a reason to fail

    def _leak_check_before_finalisation():
        for _ in range(3):
            gc.collect()
        _note_this_process()
        _check()

    atexit.register(_leak_check_before_finalisation)
