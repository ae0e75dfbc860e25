"""Old import paths of modules that moved, kept working for their callers.

A module at an old path is a :class:`MovedModule`: every name read from it,
written to it or deleted from it is the moved module's own, so that
``from old.path import name`` and a test's ``monkeypatch.setattr(old_module,
name, ...)`` act on the module that runs. Names the old module held that
now live elsewhere are given as ``extra``: ``"module:name"``, read when
first asked (``"module:name()"``: what calling it returns).
"""

import importlib
import importlib.abc
import importlib.machinery
import sys
import types
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple


def _resolved(where: str) -> Any:
    module, _, name = where.partition(":")
    called = name.endswith("()")
    value = getattr(importlib.import_module(module), name.removesuffix("()"))
    return value() if called else value


class MovedModule(types.ModuleType):
    """The module at an old path: a view of the module at its new one."""

    def __init__(self, old: str, new: str, extra: Mapping[str, str]) -> None:
        super().__init__(old, f"Moved to {new}; this path keeps working.")
        object.__setattr__(self, "_target", importlib.import_module(new))
        object.__setattr__(self, "_extra", dict(extra))

    @property  # type: ignore[misc]
    def __dict__(self) -> Dict[str, Any]:  # type: ignore[override]
        """The moved module's names, as a caller that reads them so (pytest's monkeypatch) finds them."""
        return vars(self._target)

    def __getattr__(self, name: str) -> Any:
        if name in self._extra:
            return _resolved(self._extra[name])
        return getattr(self._target, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if name.startswith("__"):  # the import system's own (__spec__, __loader__, ...)
            object.__setattr__(self, name, value)
        else:
            setattr(self._target, name, value)

    def __delattr__(self, name: str) -> None:
        if name.startswith("__"):
            object.__delattr__(self, name)
        else:
            delattr(self._target, name)

    def __dir__(self) -> List[str]:
        return sorted(set(dir(self._target)) | set(self._extra))


def moved(old: str, new: str, **extra: str) -> None:
    """Makes the module being imported as ``old`` (call it with ``__name__``) a view of ``new``."""
    sys.modules[old] = MovedModule(old, new, extra)


class _MovedFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds the old paths of one package's moved modules, which have no file of their own."""

    def __init__(self, table: Mapping[str, Tuple[str, Mapping[str, str]]]) -> None:
        self.table = table

    def find_spec(self, fullname: str, path: Optional[Sequence[str]], target: Any = None) -> Any:
        if fullname not in self.table:
            return None
        return importlib.machinery.ModuleSpec(fullname, self)

    def create_module(self, spec: Any) -> types.ModuleType:
        new, extra = self.table[spec.name]
        return MovedModule(spec.name, new, extra)

    def exec_module(self, module: types.ModuleType) -> None:
        pass


def moved_package(package: str, table: Dict[str, Tuple[str, Mapping[str, str]]]) -> None:
    """The modules of ``package`` named in ``table`` (old name -> new module,
    extra names) are views of their new modules, imported when first asked."""
    sys.meta_path.insert(0, _MovedFinder({f"{package}.{old}": moved for old, moved in table.items()}))
