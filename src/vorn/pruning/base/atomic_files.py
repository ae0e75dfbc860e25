"""Files written whole or not at all.

    with open_whole(path, "w") as stream:
        yaml.dump(configuration, stream)

What is written goes to a temporary file beside ``path`` (same folder, so the
same file system), which is flushed and synced to disk and then renamed over
``path`` when the block ends; a reader sees the old file or the new one,
never a part. If the block fails, or the process is interrupted, the
temporary file is removed and an old ``path`` is left as it was. Only a
process killed outright (SIGKILL, or a signal it leaves to its default)
leaves the temporary file behind: a hidden ``.NAME.partial-XXXXXXXX``, never
a half-written NAME.

A file that is replaced keeps its permission bits (a private 0600 file stays
private); a new one gets those ``open`` would give it. A symbolic link is
written through: the file it points to is replaced and the link kept.

`open_whole` takes the arguments of the built-in ``open`` and is one for
every mode it does not write whole (reading, appending, updating), so that
it can stand in for ``open`` where a caller looks ``open`` up, as the search
does to write ``info.yaml``.
"""

import builtins
import errno
import os
import secrets
import stat
from typing import Any, Union

PARTIAL_MARK = ".partial-"


def open_whole(file: Any, mode: str = "r", *args: Any, **kwargs: Any) -> Any:
    """``open(file, mode, ...)``, except that a file opened to be written
    from scratch (mode "w" or "wb", without "+") is written whole or not at
    all (see the module): the result is a file object whose ``close``, or
    the end of its ``with`` block, puts it in place, and whose ``with``
    block, ended by an exception, leaves nothing."""
    if isinstance(file, int) or "w" not in mode or set(mode) - set("wbt"):
        return builtins.open(file, mode, *args, **kwargs)
    return _WholeFile(os.fspath(file), mode, args, kwargs)


class _WholeFile:
    """A temporary file that becomes ``path`` when closed."""

    _stream: Any = None  # the temporary file, closed once this is
    closed = True

    def __init__(self, path: str, mode: str, args: Any, kwargs: Any) -> None:
        # a link is written through: the file it points to is the one replaced
        self.path = os.path.realpath(path)
        if os.path.exists(self.path) and not os.access(self.path, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)  # as open() would
        folder, name = os.path.split(self.path)
        for _ in range(100):
            self.partial = os.path.join(folder, f".{name}{PARTIAL_MARK}{secrets.token_hex(4)}")
            try:
                # "x": made new, with the mode open() gives a new file
                self._stream = builtins.open(self.partial, mode.replace("w", "x"), *args, **kwargs)
                break
            except FileExistsError:
                continue
        else:
            raise FileExistsError(f"no free name for a temporary file beside {self.path}")
        self.closed = False
        try:
            _keep_mode_of(self.path, self.partial)
        except BaseException:
            self.discard()
            raise

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)

    def __iter__(self) -> Any:
        return iter(self._stream)

    def __enter__(self) -> "_WholeFile":
        return self

    def __exit__(self, kind: Any, error: Any, traceback: Any) -> None:
        if kind is None:
            self.close()
        else:
            self.discard()

    def close(self) -> None:
        """Puts the file in place: flushed, synced, renamed over ``path``."""
        if self.closed:
            return
        self.closed = True
        try:
            try:
                self._stream.flush()
                os.fsync(self._stream.fileno())
            finally:
                self._stream.close()
            os.replace(self.partial, self.path)
        except BaseException:
            _remove(self.partial)
            raise
        sync_folder(os.path.dirname(self.path))

    def discard(self) -> None:
        """Drops what was written; ``path`` is left as it was."""
        if self.closed:
            return
        self.closed = True
        try:
            self._stream.close()
        finally:
            _remove(self.partial)

    def __del__(self) -> None:
        self.discard()  # dropped without being closed: never finished


def _keep_mode_of(path: str, partial: str) -> None:
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return
    os.chmod(partial, mode)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def sync_folder(folder: Union[str, "os.PathLike[str]"]) -> None:
    """Renames in ``folder`` made durable on disk (where folders can be opened and synced)."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
