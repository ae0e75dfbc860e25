"""Freed memory kept for the length of a block: reused inside it, returned to the kernel after it,
and left to the process's own malloc settings where it has some."""

import os

import pytest
import torch

from vorn.pruning.processes import allocator

pytestmark = pytest.mark.skipif(allocator.glibc() is None, reason="the settings are glibc's")
BLOCK = 256 * 2**20  # far above the largest mmap threshold glibc takes on its own (32 MB)


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def held_after_freeing():
    """What the process still holds of a freed block just used, and the memory kept."""
    before = resident()
    block = torch.ones(BLOCK // 4)
    del block
    return resident() - before


@pytest.mark.parametrize("environment, kept", [({}, True), ({"MALLOC_TRIM_THRESHOLD_": "131072"}, False),
                                               ({"GLIBC_TUNABLES": "glibc.malloc.mmap_max=0"}, False)])
def test_freed_memory_is_kept_inside_the_block_and_returned_after_it(monkeypatch, environment, kept):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    start = resident()
    assert held_after_freeing() < BLOCK // 4  # malloc's own way: the block went back on free
    with allocator.freed_memory_kept():
        held = held_after_freeing()
    assert (held > BLOCK // 2) == kept
    assert resident() - start < BLOCK // 4 and held_after_freeing() < BLOCK // 4  # the defaults again
