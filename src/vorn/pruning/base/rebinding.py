"""Rebinding a module attribute for the length of a block.

A caller's own stand-in for one of the native module's globals, a test's
fake for one, is bound this way; the toolkit's own stand-ins go through
the module's owner (:mod:`vorn.pruning.engine.native`).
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
