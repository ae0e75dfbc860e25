"""How many refits with held forwards may run at once on a machine.

A refit that holds every batch's forward keeps all their live activations,
where one forward per consumer keeps one batch's at a time. Each refit
estimates what its own cut model will hold (``ConsumerRefit.held_bytes_of``,
from a forward of a few samples: 1.9 GB for a half-FLOPs ResNet-50 at 224 px
on 512 images, against 2.7 GB for the unpruned model's
:attr:`~vorn.pruning.compensation.ConsumerRefit.held_bytes`). Refits running
side by side on a pool's workers would add these up past what the machine
has, so the workers' refits share :class:`RefitSlots`: a budget of a share of
the memory available when they are made (``MemAvailable``), of which each
refit holding its forwards takes what its estimate needs, the others waiting
until that much is free. A refit whose estimate the budget does not hold runs
one forward per consumer; so does one whose share comes when the memory
available then no longer holds it. Either way a refit gives the same
weights: the slots decide only when and how refits run.

The budget's units are files of the slots' directory locked with
``flock``, so they hold across processes however started (forked,
spawned, Ray's actors on this machine: the object pickles as its path),
and the kernel frees the units of a process that dies holding them. A
process on another machine (a Ray actor elsewhere) or one that does not
see the slots' directory, and a refit given no slots, checks its own
machine's memory instead, one refit at a time, as a process runs its
refits.
"""

import contextlib
import fcntl
import math
import os
import shutil
import socket
import tempfile
import time
from typing import Any, Dict, Iterable, Iterator, List, Optional

from vorn.pruning.base.threads import check_stop


#: Share of the available memory the held forwards of all refits may take:
#: the rest is left to what the workers and the machine's other work hold.
SHARE = 0.6
#: Factor on a refit's estimated held memory, for what the estimate does not see
#: (the threads' stacks, the allocator's arenas, the solve's temporaries).
SAFETY = 1.1
#: Equal parts of the slots' budget: a refit takes as many as its own estimate needs.
UNITS = 64
_POLL = 0.05  # seconds between looks for free units


def available_bytes() -> Optional[int]:
    """This machine's ``MemAvailable``; None where /proc/meminfo does not tell it."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def fits_here(held_bytes: float) -> bool:
    """Whether one refit holding ``held_bytes`` fits in this machine's available memory now, with the
    margins above (nothing to go by: it does)."""
    available = available_bytes()
    return available is None or SHARE * available >= max(SAFETY * held_bytes, 1.0)


class RefitSlots:
    """Refits holding their forwards at once on the machine that made these slots, as many as a
    ``budget`` of bytes holds (None: one at a time), each refit taking its own estimate's share.

    The budget is cut into :data:`UNITS` units, each a file of the slots' directory; a refit
    takes, all at once, as many as its estimate needs (times :data:`SAFETY`), so a small cut
    leaves room for more refits beside it than a large one. :meth:`held` is what a refit
    enters around its held part. Made by :meth:`for_machine` before a pool starts;
    :meth:`close` (its maker's) removes the directory.
    """

    def __init__(self, budget: Optional[float]) -> None:
        self.budget = None if budget is None else max(0.0, float(budget))
        self.units = 1 if budget is None else UNITS
        self.machine = _machine()
        self.directory = tempfile.mkdtemp(prefix="vorn-refit-slots-") if self.budget != 0 else None
        self.maker = os.getpid()

    @classmethod
    def for_machine(cls) -> "RefitSlots":
        """Slots for a share of the memory available now."""
        available = available_bytes()
        return cls(None if available is None else SHARE * available)

    def units_for(self, held_bytes: float) -> int:
        """The units a refit holding ``held_bytes`` takes: more than there are where the budget does not hold it."""
        if self.budget is None:
            return 1
        if self.budget == 0:
            return self.units + 1
        return max(1, math.ceil(SAFETY * held_bytes / (self.budget / self.units)))

    def limit(self, held_bytes: float) -> int:
        """How many refits holding ``held_bytes`` each hold their forwards at once."""
        return self.units // self.units_for(held_bytes)

    @contextlib.contextmanager
    def held(self, held_bytes: float) -> Iterator[bool]:
        """Whether a refit holding ``held_bytes`` may hold its forwards (False: one forward per consumer),
        for the block."""
        needed = self.units_for(held_bytes)
        if needed > self.units:
            yield False
            return
        taken = self._take(needed) if _machine() == self.machine else None
        if taken is None:  # slots of another machine, or whose directory this process does not see
            yield fits_here(held_bytes)
            return
        try:
            # memory taken since the slots were made (the workers' own, other work) counts too
            yield fits_here(held_bytes)
        finally:
            _release(taken)

    def close(self) -> None:
        if self.directory is not None and os.getpid() == self.maker:
            shutil.rmtree(self.directory, ignore_errors=True)

    def _take(self, needed: int) -> Optional[List[int]]:
        """``needed`` locked units' descriptors, once that many are free; None if the directory is
        not there (slots closed, or made where this process does not see). Units are taken under the directory's own lock, all or none, so two
        refits waiting for more than half of them cannot each hold a part for ever."""
        assert self.directory is not None
        while True:
            try:
                gate = os.open(self.directory, os.O_RDONLY)
            except FileNotFoundError:
                return None
            try:
                fcntl.flock(gate, fcntl.LOCK_EX)
                taken = self._free_units(needed)
            finally:
                os.close(gate)
            if taken is None or taken:
                return taken
            check_stop()  # an interrupted caller waits for no memory
            time.sleep(_POLL)

    def _free_units(self, needed: int) -> Optional[List[int]]:
        """``needed`` units locked now, or [] (none kept) where fewer are free; None if the directory is gone."""
        assert self.directory is not None
        taken: List[int] = []
        try:
            for number in range(self.units):
                unit = os.open(os.path.join(self.directory, str(number)), os.O_RDWR | os.O_CREAT, 0o600)
                try:
                    fcntl.flock(unit, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    os.close(unit)
                    continue
                taken.append(unit)
                if len(taken) == needed:
                    return taken
        except FileNotFoundError:
            _release(taken)
            return None
        except BaseException:
            _release(taken)
            raise
        _release(taken)
        return []


@contextlib.contextmanager
def bounded(refits: Iterable[Any]) -> Iterator[Optional[RefitSlots]]:
    """The refits (:class:`~vorn.pruning.compensation.ConsumerRefit`) sharing slots made for this
    machine for the block, which starts the processes that run them; as they were afterwards."""
    unique: Dict[int, Any] = {id(refit): refit for refit in refits}
    if not unique:
        yield None
        return
    slots = RefitSlots.for_machine()
    previous = [(refit, refit.slots) for refit in unique.values()]
    for refit in unique.values():
        refit.slots = slots
    try:
        yield slots
    finally:
        for refit, before in previous:
            refit.slots = before
        slots.close()


def _release(units: List[int]) -> None:
    for unit in units:
        os.close(unit)  # which unlocks it


def _machine() -> str:
    """What tells this machine from another: the kernel's boot id (shared by the containers of one
    host, which share its memory), else the host name."""
    try:
        with open("/proc/sys/kernel/random/boot_id") as boot:
            return boot.read().strip()
    except OSError:
        return socket.gethostname()
