"""Rebinding a module attribute for the length of a block.

The search looks its globals up at call time, so the fast count, the pool
and the command line's progress each stand in for one of them this way.
"""

import contextlib
from typing import Iterator, TypeVar

_T = TypeVar("_T")
_ABSENT = object()


@contextlib.contextmanager
def rebound(module: object, name: str, value: _T) -> Iterator[_T]:
    """``module.name`` is ``value`` inside the block and what it was after
    it, also on error; absent again if it was absent (a built-in such as
    ``open``, which the module finds among the built-ins then)."""
    previous = getattr(module, name, _ABSENT)
    setattr(module, name, value)
    try:
        yield value
    finally:
        if previous is _ABSENT:
            delattr(module, name)
        else:
            setattr(module, name, previous)
