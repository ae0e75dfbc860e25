"""What a search run holds alone while it runs: its output folder.

The output folder: two runs writing to one folder would each leave some of
its files (info.yaml from one, the pruned model from the other), so a run
takes an advisory lock on the folder (`folder_lock`) and a second run, in
this process or another, is refused at once with `FolderInUse`. The lock is
``flock`` on the file LOCK_FILE in the folder, which holds the process id of
the run that has it; the kernel releases it when that process ends, however
it ends, so a lock file that a killed run left is simply taken over.

What a search changes in this process (the generators, DEAP's classes, the
native module's parts) the run holds through the module's owner, which
refuses a second search in the process with `SearchRunning`
(:mod:`vorn.pruning.engine.native`).
"""

import contextlib
import errno
import os
import time
import warnings
from pathlib import Path
from typing import Iterator, Optional, Union

from vorn.pruning.errors import VornError

LOCK_FILE = ".vorn-search.lock"

# How long to wait for a run that has just taken a folder's lock to write its process id there.
_PID_WAIT_SECONDS = 1.0

# flock's errors on a file system that has no locks (some network file systems)
_NO_LOCKS_HERE = {errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EINVAL}

class FolderInUse(VornError, RuntimeError):
    """The output folder is held by another search that still runs."""

    def __init__(self, folder: Path, pid: Optional[int]) -> None:
        holder = f"process {pid}" if pid is not None else "a process that has not written its id yet"
        super().__init__(f"{folder}: another search ({holder}) is writing its files in this folder; "
                         "wait for it to end, or give another output folder")
        self.folder, self.pid = folder, pid


@contextlib.contextmanager
def folder_lock(folder: Union[str, "os.PathLike[str]"]) -> Iterator[Path]:
    """Holds ``folder`` (created if missing) for this run; FolderInUse if another run holds it."""
    folder = Path(folder).absolute()  # named so in a refusal, also where it was given as "."
    created = not folder.exists()
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / LOCK_FILE
    try:
        fd = _locked(path)
    except BaseException:
        _remove_if_left_empty(folder, created)
        raise
    try:
        yield path
    finally:
        # removed while still held, so that no run waits on a file that no longer has the name
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        os.close(fd)
        _remove_if_left_empty(folder, created)


def _remove_if_left_empty(folder: Path, created: bool) -> None:
    """A folder the lock made goes again if the run wrote nothing in it (refused before it started)."""
    if created:
        with contextlib.suppress(OSError):  # not empty, or gone: either way nothing to undo
            folder.rmdir()


def _locked(path: Path) -> int:
    import fcntl

    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = _holder(fd)
            os.close(fd)
            raise FolderInUse(path.parent, holder) from None
        except OSError as error:
            if error.errno not in _NO_LOCKS_HERE:
                os.close(fd)
                raise
            warnings.warn(f"{path.parent}: the file system takes no locks ({error.strerror}); "
                          "nothing keeps another search from writing in this folder at the same time", stacklevel=2)
            break
        except BaseException:
            os.close(fd)
            raise
        if _still_named(fd, path):
            break
        os.close(fd)  # the run that held it removed it between our open and our lock: again, with the new file
    os.ftruncate(fd, 0)
    os.write(fd, f"{os.getpid()}\n".encode())
    return fd


def _still_named(fd: int, path: Path) -> bool:
    try:
        named = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino)


def _holder(fd: int) -> Optional[int]:
    deadline = time.monotonic() + _PID_WAIT_SECONDS
    while True:
        text = os.pread(fd, 32, 0).decode(errors="replace").strip()
        if text.isdigit():
            return int(text)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)
