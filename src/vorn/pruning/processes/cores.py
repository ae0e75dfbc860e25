"""How many cores this process may use (kept free of heavy imports: the
command line reads it before PyTorch is loaded)."""

import os
from typing import Optional


def available_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def cores_for(workers: Optional[int]) -> int:
    """This machine's cores that work for ``workers`` workers (None: all of them), at most all it has:
    the threads of what a run computes here, wherever its workers run."""
    cores = available_cores()
    return min(workers or cores, cores)


def check_workers(workers: object) -> None:
    """A number of worker processes as callers pass one: a positive int, or None."""
    if workers is not None and (not isinstance(workers, int) or isinstance(workers, bool) or workers < 1):
        raise ValueError(f"workers must be a positive int or None, not {workers!r}")
