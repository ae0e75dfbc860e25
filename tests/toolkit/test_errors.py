"""Every exception the toolkit defines stands under VornError beside the
builtin that says its kind; every warning under VornWarning."""

import importlib
import inspect
import pkgutil

import pytest

import vorn
from vorn.pruning.errors import VornError, VornWarning


def defined_classes():
    """Every class defined in a module of the installed package, by its qualified name."""
    found = {}
    for module_info in pkgutil.walk_packages(vorn.__path__, "vorn."):
        module = importlib.import_module(module_info.name)
        for _, value in inspect.getmembers(module, inspect.isclass):
            if value.__module__ == module.__name__:
                found[f"{value.__module__}.{value.__qualname__}"] = value
    return found


CLASSES = defined_classes()
EXCEPTIONS = {name: c for name, c in CLASSES.items() if issubclass(c, BaseException) and not issubclass(c, Warning)}
WARNINGS = {name: c for name, c in CLASSES.items() if issubclass(c, Warning)}


def test_the_walk_finds_the_classes_it_is_meant_to_hold_to_the_roots():
    for name in ("vorn.pruning.guided.data.DataError", "vorn.pruning.processes.signals.Terminated",
                 "vorn.pruning.cli.UsageError", "vorn.pruning.counting.fast.FlopCountFallbackWarning"):
        assert name in CLASSES


@pytest.mark.parametrize("name", sorted(set(EXCEPTIONS) - {"vorn.pruning.errors.VornError"}))
def test_an_exception_class_derives_from_the_root_and_from_exception_unless_it_asks_the_process_to_end(name):
    error = EXCEPTIONS[name]
    assert issubclass(error, VornError)
    # the root is a BaseException so that SIGTERM's exit can stand under it; every error is an Exception too
    assert issubclass(error, Exception) != issubclass(error, SystemExit)


@pytest.mark.parametrize("name", sorted(set(WARNINGS) - {"vorn.pruning.errors.VornWarning"}))
def test_a_warning_class_derives_from_the_warnings_root_and_stays_a_user_warning(name):
    assert issubclass(WARNINGS[name], VornWarning) and issubclass(WARNINGS[name], UserWarning)


@pytest.mark.parametrize("name, builtin", [
    ("vorn.pruning.guided.data.DataError", ValueError),
    ("vorn.pruning.outputs.checks.UnreachableTarget", ValueError),
    ("vorn.pruning.prune.PrunedModelFileError", ValueError),
    ("vorn.pruning.engine.native.SearchRunning", RuntimeError),
    ("vorn.pruning.counting.from_channels.CountMismatchError", RuntimeError),
    ("vorn.pruning.processes.signals.Terminated", SystemExit),
])
def test_a_caller_catching_the_builtin_still_catches_it(name, builtin):
    assert issubclass(CLASSES[name], builtin)
