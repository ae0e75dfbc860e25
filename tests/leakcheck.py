"""Repeated-call leak check: reference counts, traced memory and resident size.

`repeat_call(fn, args, kwargs, ...)` calls `fn(*args, **kwargs)` many times,
each call either returning or raising the expected exception, and fails when
that changed the reference counts of the function, its arguments (and the
items of container arguments, one level down), the native function type, the
first result (and its items), or when memory grew:

- traced memory (tracemalloc: every allocation through Python's allocators,
  which covers every Python object) may grow by at most `traced_slack` bytes
  over the second half of the measured calls, whatever their number: one
  leaked object per call shows as calls / 2 x its size, while the caches of
  the interpreter and the libraries, which fill up and stay, have settled
  in the first half;
- the resident set size may grow by at most `rss_slack` bytes: this sees
  what the C++ side allocates outside Python's allocators too.

Under the sanitizers only the reference counts are held to: the calls are
too few there for the caches to settle, and the allocator keeps freed
memory in quarantine; LeakSanitizer finds what nobody can free any more.
"""
import gc
import os
import sys
import tracemalloc
from dataclasses import dataclass, field

from support import SANITIZED

# Under the sanitizers every call is several times slower; the leak checker
# of that run sees a single lost allocation, so fewer calls suffice there.
CALL_SCALE = 0.05 if SANITIZED else 1.0


def _rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _watched(fn, args, kwargs, extra):
    objects = [fn, type(fn), *args, *kwargs.values(), *extra]
    for container in [*args, *kwargs.values()]:
        if isinstance(container, dict):
            objects.extend(container.values())
        elif isinstance(container, (list, tuple)):
            objects.extend(container)
    # Small ints, None and the like are shared by everything: their counts
    # move with the rest of the process, not with our calls.
    seen, unique = set(), []
    for obj in objects:
        if id(obj) not in seen and not isinstance(obj, (bool, int, float, str, type(None))):
            seen.add(id(obj))
            unique.append(obj)
    return unique


def _traced_growth(once, calls):
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(calls):
        once()
    gc.collect()
    return tracemalloc.get_traced_memory()[0] - before


@dataclass
class Measured:
    calls: int
    traced_growth: int
    rss_growth: int = None
    refcount_changes: list = field(default_factory=list)


RESULTS = []  # every Measured of the session, for the summary line


def repeat_call(fn, args=(), kwargs=None, *, calls=10000, raises=None, warmup=100, traced_slack=16384,
                rss_slack=2 << 20, watch=()):
    """Run the check; returns the Measured figures (and records them in RESULTS)."""
    kwargs = kwargs or {}
    calls = max(int(calls * CALL_SCALE), 40)

    def once():
        if raises is None:
            return fn(*args, **kwargs)
        try:
            fn(*args, **kwargs)
        except raises:
            return None
        raise AssertionError(f"{fn.__name__} did not raise {raises}")

    first = once()
    for _ in range(warmup):
        once()
    watched = _watched(fn, args, kwargs, watch)
    if first is not None:
        watched.append(first)
        if isinstance(first, (tuple, list)):
            watched.extend(item for item in first if not isinstance(item, (bool, int, float, str, type(None))))

    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    rss_before = _rss()
    tracemalloc.start()
    try:
        for _ in range(calls // 2):
            once()
        traced_growth = _traced_growth(once, calls - calls // 2)
        if traced_growth > traced_slack:
            # A leak grows in every window; a one-off allocation elsewhere in
            # the process (a cache filling, a thread a previous test left
            # behind) does not come back in the next one.
            traced_growth = min(traced_growth, _traced_growth(once, calls - calls // 2))
    finally:
        tracemalloc.stop()
    rss_growth = None if SANITIZED else _rss() - rss_before
    counts_after = [sys.getrefcount(obj) for obj in watched]
    changes = [
        (type(obj).__name__, before, after)
        for obj, before, after in zip(watched, counts, counts_after)
        if after != before
    ]
    measured = Measured(calls + warmup + 1, traced_growth, rss_growth, changes)
    RESULTS.append(measured)

    assert not changes, f"reference counts changed over {calls} calls (type, before, after): {changes}"
    if SANITIZED:
        return measured
    assert traced_growth <= traced_slack, f"traced memory grew by {traced_growth} bytes over {calls - calls // 2} calls"
    if rss_growth is not None:
        assert rss_growth <= rss_slack, f"resident size grew by {rss_growth} bytes over {calls} calls"
    return measured
