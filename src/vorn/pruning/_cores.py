"""How many cores this process may use (kept free of heavy imports: the
command line reads it before PyTorch is loaded)."""

import os


def available_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1
