"""The roots of what vorn raises and warns: :class:`VornError` and :class:`VornWarning`.

Every exception class of the toolkit derives from ``VornError`` and also
from the builtin that says its kind, so that ``except VornError`` catches
all of them and ``except ValueError`` still catches what it always did::

    class DataError(VornError, ValueError): ...

The root itself derives from ``BaseException`` only, so that the one
class that is no error, :class:`~vorn.pruning.processes.signals.Terminated`
(SIGTERM arrived: a ``SystemExit``), can stand under it without becoming
an ``Exception`` that an ``except Exception`` would swallow. Every other
class names ``Exception`` or one of its kinds beside the root; a test
holds every class of the package to that.

Every warning class derives from ``VornWarning``, a ``UserWarning``.

Imports nothing: the command line's ``--help`` reads it.
"""

__all__ = ["VornError", "VornWarning"]


class VornError(BaseException):
    """The root of the toolkit's exceptions; never raised itself."""


class VornWarning(UserWarning):
    """The root of the toolkit's warnings."""
