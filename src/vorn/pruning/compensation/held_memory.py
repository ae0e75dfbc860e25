"""How many refits with held forwards may run at once on a machine.

A refit that holds every batch's forward keeps all their live activations
(:attr:`ConsumerRefit.held_bytes <vorn.pruning.compensation.ConsumerRefit>`
estimates it from the unpruned model: 2.7 GB for ResNet-50 at 224 px on 512
images, where a half-FLOPs cut measured 1.7 GB), where one forward per
consumer keeps one batch's at a time. Refits running side by
side on a pool's workers would add these up past what the machine has, so
the workers' refits share :class:`RefitSlots`: a number of slots chosen
from the memory available when they are made (``MemAvailable``), that many
refits holding their forwards at once, the others waiting for a slot.
Where not even one fits, every refit runs one forward per consumer; so does
one that gets a slot when the memory available then no longer holds it. Either
way a refit gives the same weights: the slots decide only when and how
refits run.

A slot is a file of the slots' directory locked with ``flock``, so they
hold across processes however started (forked, spawned, Ray's actors on
this machine: the object pickles as its path), and the kernel frees the
slot of a process that dies holding it. A process on another machine (a
Ray actor elsewhere), and a refit given no slots, checks its own machine's
memory instead, one refit at a time, as a process runs its refits.
"""

import contextlib
import fcntl
import os
import shutil
import socket
import tempfile
import time
from typing import Any, Dict, Iterable, Iterator, Optional

#: Share of the available memory the held forwards of all refits may take:
#: the rest is left to what the workers and the machine's other work hold.
SHARE = 0.6
#: Factor on a refit's estimated held memory, for what the estimate does not see
#: (the threads' stacks, the allocator's arenas, the solve's temporaries).
SAFETY = 1.1
_POLL = 0.05  # seconds between looks for a free slot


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


def refits_that_fit(held_bytes: float, available: Optional[int]) -> int:
    """How many refits holding ``held_bytes`` each fit in ``available`` bytes, with the margins above."""
    if available is None:
        return 1  # nothing to go by: one at a time
    return int(SHARE * available // max(SAFETY * held_bytes, 1.0))


def fits_here(held_bytes: float) -> bool:
    """Whether one refit holding ``held_bytes`` fits in this machine's available memory now."""
    available = available_bytes()
    return available is None or refits_that_fit(held_bytes, available) >= 1


class RefitSlots:
    """At most ``limit`` refits holding their forwards at once on the machine that made these slots.

    :meth:`held` is what a refit enters around its held part. Made by
    :meth:`for_machine` before a pool starts; :meth:`close` (its maker's)
    removes the directory.
    """

    def __init__(self, limit: int) -> None:
        self.limit = max(0, limit)
        self.machine = _machine()
        self.directory = tempfile.mkdtemp(prefix="vorn-refit-slots-") if self.limit else None
        self.maker = os.getpid()

    @classmethod
    def for_machine(cls, held_bytes: float) -> "RefitSlots":
        """As many slots as refits holding ``held_bytes`` each fit in the memory available now."""
        return cls(refits_that_fit(held_bytes, available_bytes()))

    @contextlib.contextmanager
    def held(self, held_bytes: float) -> Iterator[bool]:
        """Whether the refit may hold its forwards (False: one forward per consumer), for the block."""
        slot = self._take() if self.limit and _machine() == self.machine else None
        if slot is None:
            yield bool(self.limit) and fits_here(held_bytes)
            return
        try:
            # memory taken since the slots were made (the workers' own, other work) counts too
            yield fits_here(held_bytes)
        finally:
            os.close(slot)  # which unlocks it

    def close(self) -> None:
        if self.directory is not None and os.getpid() == self.maker:
            shutil.rmtree(self.directory, ignore_errors=True)

    def _take(self) -> Optional[int]:
        """A locked slot's descriptor, once one is free; None if the directory is gone (slots closed)."""
        assert self.directory is not None
        while True:
            for number in range(self.limit):
                try:
                    slot = os.open(os.path.join(self.directory, str(number)), os.O_RDWR | os.O_CREAT, 0o600)
                except FileNotFoundError:
                    return None
                try:
                    fcntl.flock(slot, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return slot
                except BlockingIOError:
                    os.close(slot)
            time.sleep(_POLL)


@contextlib.contextmanager
def bounded(refits: Iterable[Any]) -> Iterator[Optional[RefitSlots]]:
    """The refits (:class:`~vorn.pruning.compensation.ConsumerRefit`) sharing slots made for the largest
    of them for the block, which starts the processes that run them; as they were afterwards."""
    unique: Dict[int, Any] = {id(refit): refit for refit in refits}
    if not unique:
        yield None
        return
    slots = RefitSlots.for_machine(max(refit.held_bytes for refit in unique.values()))
    previous = [(refit, refit.slots) for refit in unique.values()]
    for refit in unique.values():
        refit.slots = slots
    try:
        yield slots
    finally:
        for refit, before in previous:
            refit.slots = before
        slots.close()


def _machine() -> str:
    """What tells this machine from another: the kernel's boot id (shared by the containers of one
    host, which share its memory), else the host name."""
    try:
        with open("/proc/sys/kernel/random/boot_id") as boot:
            return boot.read().strip()
    except OSError:
        return socket.gethostname()
