"""A run's files, put in its output folder all together or not at all.

A run writes every file (info.yaml, configuration.yaml, the pruned model,
the charts, search.log) into a hidden staging folder inside its output
folder, ``.vorn-staging-XXXXXXXX``, on the same file system. Only once it
has them all are they renamed into the output folder, one rename each,
with Ctrl-C and SIGTERM held back for those few renames; the files of an
earlier run that this one does not write are removed then, so that the
folder never holds one run's configuration beside another's charts. Ended
any other way (an error, Ctrl-C, SIGTERM) the run removes its staging
folder, and the output folder is as it was. A staging folder left by a
killed run is removed by the next run on that folder, which holds the
folder's lock (:mod:`vorn.pruning.outputs.folder_lock`) and so knows that
no run is writing there.
"""

import contextlib
import os
import shutil
import signal
import tempfile
import threading
from pathlib import Path
from typing import Iterable, Iterator, List

from vorn.pruning.base.atomic_files import sync_folder

STAGING_PREFIX = ".vorn-staging-"

# The files a run writes besides its pruned model (whose name the run is given).
RUN_FILES = ("info.yaml", "configuration.yaml", "channels.png", "search.png", "search.log")

# How a run is ended from outside (Ctrl-C; SIGTERM's Terminated is a SystemExit), told with a note of what was left.
INTERRUPTIONS = (KeyboardInterrupt, SystemExit)

# What ends a run from outside, held back while its files are put in place.
_ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Staging:
    """The staging folder of one run in ``output``."""

    def __init__(self, output: Path, pruned_model_file: str) -> None:
        self.output, self.pruned_model_file = output, pruned_model_file
        self.folder = Path(tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=output)).absolute()
        self.placed = False  # every file in the output folder

    def final(self, name: str) -> Path:
        """Where the file ``name`` of the staging folder ends up."""
        return self.output / name

    def put_in_place(self) -> None:
        """Renames every file of the staging folder into the output folder,
        removes the earlier run's files that this run did not write, and the
        staging folder; Ctrl-C and SIGTERM wait until it is done."""
        with _ending_signals_held():
            written = sorted(path.name for path in self.folder.iterdir())
            for name in written:
                os.replace(self.folder / name, self.output / name)
            for name in set(self.own_names()) - set(written):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.output / name)
            self.folder.rmdir()
            sync_folder(self.output)
            self.placed = True

    def own_names(self) -> List[str]:
        return [*RUN_FILES, self.pruned_model_file]

    def discard(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)


@contextlib.contextmanager
def staged(output: Path, pruned_model_file: str) -> Iterator[Staging]:
    """A staging folder in ``output`` for the block, whose files are put in
    place when the block ends normally and dropped when it ends otherwise;
    for a caller that holds ``output``'s lock (stale staging folders go
    first). An interruption (Ctrl-C, SIGTERM's exit) carries a note saying
    what was left."""
    remove_stale(output)
    staging = Staging(output, pruned_model_file)
    try:
        yield staging
    except BaseException as error:
        staging.discard()
        if isinstance(error, INTERRUPTIONS):
            add_note(error, f"{output}: nothing written, the files there are as they were")
        raise
    try:
        staging.put_in_place()
    except BaseException as error:
        if not staging.placed:
            staging.discard()
        elif isinstance(error, INTERRUPTIONS):  # one that arrived while the files were put in place
            add_note(error, f"{output}: the run's files are all in place")
        raise


def remove_stale(output: Path) -> None:
    """Removes the staging folders that killed runs left in ``output``."""
    for path in _staging_folders(output):
        shutil.rmtree(path, ignore_errors=True)


def _staging_folders(output: Path) -> Iterable[Path]:
    try:
        entries = list(output.iterdir())
    except FileNotFoundError:
        return []
    return [path for path in entries if path.name.startswith(STAGING_PREFIX) and path.is_dir()]


def add_note(error: BaseException, note: str) -> None:
    """``error.add_note(note)``, also before Python 3.11, where the notes are kept all the same."""
    notes = getattr(error, "__notes__", None)
    if not isinstance(notes, list):
        notes = []
        error.__notes__ = notes  # type: ignore[attr-defined]
    notes.append(note)


@contextlib.contextmanager
def _ending_signals_held() -> Iterator[None]:
    """Ctrl-C and SIGTERM that arrive in the block are handled after it, by
    the handlers there were. Python runs handlers on the main thread only,
    so elsewhere nothing can interrupt the block."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    arrived: List[int] = []
    previous = {number: signal.getsignal(number) for number in _ENDING_SIGNALS}
    held = [number for number, handler in previous.items() if handler is not None]  # None: not set from Python
    for number in held:
        signal.signal(number, lambda received, frame: arrived.append(received))
    try:
        yield
    finally:
        for number in held:
            signal.signal(number, previous[number])
    for received in dict.fromkeys(arrived):
        signal.raise_signal(received)
