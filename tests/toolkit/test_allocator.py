"""Freed memory kept for the length of a block: reused inside it, returned to the kernel after it,
and left to the process's own malloc settings where it has some."""

import json
import os
import subprocess
import sys

import pytest

from vorn.pruning.processes import allocator

pytestmark = pytest.mark.skipif(allocator.glibc() is None, reason="the settings are glibc's")
BLOCK = 256 * 2**20  # far above the largest mmap threshold glibc takes on its own (32 MB)

# Measured in a fresh process: in the test process, free memory other tests left in malloc's
# heap could serve the block without a page of it being touched anew.
MEASURE = f"""
import json, os, torch
from vorn.pruning.processes import allocator

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def held_after_freeing():
    before = resident()
    block = torch.ones({BLOCK} // 4)
    del block
    return resident() - before

start = resident()
outside = held_after_freeing()
with allocator.freed_memory_kept():
    inside = held_after_freeing()
after = resident() - start, held_after_freeing()
print(json.dumps([outside, inside, *after]))
"""


# settings of the process's own, each at glibc's default, so that only the block's own doing shows
@pytest.mark.parametrize("environment, kept", [({}, True), ({"MALLOC_TRIM_THRESHOLD_": "131072"}, False),
                                               ({"GLIBC_TUNABLES": "glibc.malloc.tcache_count=7"}, False)])
def test_freed_memory_is_kept_inside_the_block_and_returned_after_it(environment, kept):
    clean = {name: value for name, value in os.environ.items()
             if not name.startswith("MALLOC_") and name != "GLIBC_TUNABLES"}
    measured = subprocess.run([sys.executable, "-c", MEASURE], env={**clean, **environment},
                              capture_output=True, text=True, timeout=120)
    assert measured.returncode == 0, measured.stderr
    outside, inside, still_held, held_after = json.loads(measured.stdout)
    assert outside < BLOCK // 4  # malloc's own way: the block went back on free
    assert (inside > BLOCK // 2) == kept
    assert still_held < BLOCK // 4 and held_after < BLOCK // 4  # the defaults again
