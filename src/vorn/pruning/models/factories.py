"""The user's model from the name a run is given.

``package.module:factory`` imports the module (the current directory is
searched first, as ``python -m`` does); ``path/file.py:factory`` runs the
file as a module named after it, its folder searched first for what it
imports, as ``python path/file.py`` does; ``hub:OWNER/NAME[@REV]`` fetches a
published model (``vorn.pruning.models.hub``, an optional part).
"""

import importlib
import importlib.util
import os
import sys
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any, Callable, Optional, Union

from vorn.pruning.errors import VornError

if TYPE_CHECKING:
    from torch import nn

HUB_PREFIX = "hub:"
FORMS = "package.module:factory or path/file.py:factory, for example mymodels:build_net or ./nets.py:build"


class ModelLoadError(VornError, ValueError):
    """A model name or weights file that cannot be used: ``source`` says
    which ("model" or "weights"), ``given`` is what was given, ``reason``
    says in one line why."""

    def __init__(self, source: str, given: str, reason: str) -> None:
        super().__init__(f"{given!r}: {reason}")
        self.source, self.given, self.reason = source, given, reason


def load_factory(spec: str) -> Callable[..., Any]:
    """The callable ``spec`` names: ``package.module:factory`` or
    ``path/file.py:factory`` (a relative or absolute path; ``factory`` may
    be dotted)."""
    location, colon, attribute = spec.rpartition(":")
    if not colon or not location or not attribute:
        raise ModelLoadError("model", spec, f"expected {FORMS}")
    if _is_file_path(location):
        module, shown = _module_from_file(spec, location), location
    else:
        module, shown = _imported(spec, location), location
    target: Any = module
    for part in attribute.split("."):
        if not hasattr(target, part):
            raise ModelLoadError("model", spec, f"{shown} has no attribute {attribute!r}")
        target = getattr(target, part)
    if not callable(target):
        raise ModelLoadError("model", spec, f"{attribute} is a {type(target).__name__}, not a callable")
    factory: Callable[..., Any] = target
    return factory


def load_model(spec: str, weights: Optional[Union[str, "os.PathLike[str]"]] = None) -> "nn.Module":
    """The model ``spec`` names, built by its factory or fetched from the hub
    (``hub:OWNER/NAME[@REV]``), with the state_dict of the ``torch.save``
    file ``weights`` loaded into it. The weights are read before the factory
    runs, which may take long."""
    from torch import nn

    state = None if weights is None else _read_weights(weights)
    if spec.startswith(HUB_PREFIX):
        model = _hub_model(spec)
        made = "the hub model is"
    else:
        model = load_factory(spec)()
        made = "the factory returned"
    if not isinstance(model, nn.Module):
        raise ModelLoadError("model", spec, f"{made} a {type(model).__name__}, not a torch.nn.Module")
    if weights is not None:
        _load_state(model, state, os.fspath(weights))
    return model


def _is_file_path(location: str) -> bool:
    return location.endswith(".py") or "/" in location or os.sep in location


def _imported(spec: str, module_name: str) -> ModuleType:
    if module_name.startswith("."):
        raise ModelLoadError("model", spec, f"a relative module name; give a module on the path or a file, {FORMS}")
    cwd = os.getcwd()
    if cwd not in sys.path:
        sys.path.insert(0, cwd)
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        # only the module named; an import failing inside it is the module's own error
        if error.name is None or not (module_name == error.name or module_name.startswith(error.name + ".")):
            raise
        raise ModelLoadError("model", spec, f"no module named {error.name!r}") from None


def _module_from_file(spec: str, location: str) -> ModuleType:
    path = Path(location).expanduser().resolve()
    if path.suffix != ".py":
        raise ModelLoadError("model", spec, f"{location} is not a .py file")
    if not path.is_file():
        raise ModelLoadError("model", spec, f"no file {path}")
    name = path.stem
    loaded = sys.modules.get(name)
    if loaded is not None:
        loaded_from: Optional[str] = getattr(loaded, "__file__", None)
        if loaded_from is not None and Path(loaded_from).resolve() == path:
            return loaded
        raise ModelLoadError("model", spec, f"a module named {name!r} is already imported from elsewhere "
                             f"({loaded_from or 'built in'}); rename the file")
    if not name.isidentifier():
        raise ModelLoadError("model", spec, f"{path.name} cannot be a module's name; rename the file")
    module_spec = importlib.util.spec_from_file_location(name, path)
    if module_spec is None or module_spec.loader is None:
        raise ModelLoadError("model", spec, f"{path} cannot be loaded as a module")
    # its folder first, for the modules beside it; registered under its name,
    # so that its classes pickle by name (spawned workers, torch.save)
    folder = str(path.parent)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    try:
        module_spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def _hub_model(spec: str) -> Any:
    name = spec[len(HUB_PREFIX):]
    repository, at, revision = name.partition("@")
    owner, slash, model_name = repository.partition("/")
    if not (owner and slash and model_name) or "/" in model_name or (at and not revision):
        raise ModelLoadError("model", spec, "expected hub:OWNER/NAME or hub:OWNER/NAME@REVISION")
    try:
        hub = importlib.import_module("vorn.pruning.models.hub")  # imported when asked: its dependencies are optional
    except ImportError as error:
        raise ModelLoadError("model", spec, f"hub models need the optional part: pip install 'vorn[hub]' "
                             f"({error})") from None
    return hub.load_hub_model(name)


def _read_weights(weights: Union[str, "os.PathLike[str]"]) -> Any:
    from vorn.pruning.outputs.checks import UnusableInput, read_state_dict

    try:
        return read_state_dict(weights)
    except UnusableInput as error:
        raise ModelLoadError("weights", error.path, error.reason) from None


def _load_state(model: "nn.Module", state: Any, weights: str) -> None:
    from vorn.pruning.models.weights import state_dict_mismatch

    try:
        model.load_state_dict(state)
    except (RuntimeError, ValueError, TypeError, AttributeError) as error:
        # load_state_dict lists every difference over many lines; the first of each kind says enough
        reason = state_dict_mismatch(model, state) or (str(error).splitlines()[0] if str(error) else type(error).__name__)
        raise ModelLoadError("weights", weights, f"not a state_dict of this model ({type(model).__name__}): {reason}") from None
