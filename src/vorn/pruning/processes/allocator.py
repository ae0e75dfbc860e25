"""Keeping freed memory in the process for the length of a block.

glibc's malloc hands every block above its mmap threshold (32 MB at most)
to the kernel on ``free`` and asks for fresh pages on the next ``malloc``,
which the kernel zeroes as they are first touched. A forward pass of a
large convolution model at batch 32 frees and allocates such activations
for every layer: on a ResNet-50 at 224 px, one thread, 47 of 111 seconds
went to those page faults. Inside :func:`freed_memory_kept` malloc keeps
freed memory for reuse (no mmap, no trimming); at its end the defaults come
back and the memory left free is returned to the kernel, so a process
holds no more between blocks than it did.

Only on glibc, and only where the process was not given its own malloc
settings (``MALLOC_*_`` or ``GLIBC_TUNABLES`` in its environment); elsewhere
the block runs as it would. Nothing computed changes, only where the
memory comes from.
"""

import contextlib
import ctypes
import os
import sys
from typing import Any, Iterator, Optional

# mallopt's parameters and glibc's defaults for them
M_TRIM_THRESHOLD, M_MMAP_MAX = -1, -4
DEFAULT_TRIM_THRESHOLD, DEFAULT_MMAP_MAX = 128 * 1024, 65536
_NEVER = 2**31 - 1

_libc: Optional[Any] = None


def glibc() -> Optional[Any]:
    """The C library, if it is glibc (the only one with these settings)."""
    global _libc
    if _libc is None and sys.platform.startswith("linux"):
        with contextlib.suppress(OSError, AttributeError):
            libc = ctypes.CDLL(None)
            libc.gnu_get_libc_version  # absent from musl and the others
            _libc = libc
    return _libc


def tuned_by_caller() -> bool:
    return "GLIBC_TUNABLES" in os.environ or any(
        name.startswith("MALLOC_") and name.endswith("_") for name in os.environ)


@contextlib.contextmanager
def freed_memory_kept() -> Iterator[None]:
    """The block with freed memory kept for reuse (see the module's docstring)."""
    libc = None if tuned_by_caller() else glibc()
    if libc is None:
        yield
        return
    libc.mallopt(M_MMAP_MAX, 0)
    libc.mallopt(M_TRIM_THRESHOLD, _NEVER)
    try:
        yield
    finally:
        libc.mallopt(M_TRIM_THRESHOLD, DEFAULT_TRIM_THRESHOLD)
        libc.mallopt(M_MMAP_MAX, DEFAULT_MMAP_MAX)
        give_back_free_memory()


def give_back_free_memory() -> None:
    """Return to the system the memory malloc keeps free, in every arena: glibc gives each
    thread an arena of its own, and what a thread freed stays resident there until then.
    A no-op where the C library is not glibc."""
    libc = glibc()
    if libc is not None:
        libc.malloc_trim(0)
