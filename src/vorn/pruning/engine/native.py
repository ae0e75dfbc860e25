"""The one owner of the native module, ``vorn.pruning.genetic_selection``, in this process.

The module looks up its parts in its globals each time it uses them (the
FLOP count, the pruning, a candidate's measurement, the criteria, DEAP's
``base`` whose toolbox maps the evaluations, ``open``), writes info.yaml in
the working directory and prints its report on standard output. The
toolkit stands in for those parts through :func:`installed`, with a
:class:`~vorn.pruning.engine.hooks.Hooks`, and only here: this file alone
imports the module, rebinds its globals, changes the working directory for
it and redirects its output.

Each installation is a layer. The module always uses its own parts with
the layers' on top, in the order they were installed (:meth:`_Owner.apply`,
the one place that binds and restores), so a caller that leaves out of
order leaves the others' hooks in force, and the last to leave puts back
everything as it found it (globals, working directory, standard output).

One thread at a time: the module's globals, Python's and NumPy's
generators and DEAP's creator classes are shared by every thread, so while
a thread has anything installed (a run, a count, a pool), another thread
that installs is refused at once with :class:`SearchRunning`. The thread
that holds the module may install again inside (a run installs its count,
then the hooks of its search). A process forked meanwhile goes on with the
installation, held by its own thread. The bare ``genetic_selection``, with
nothing installed, is the module as it is.
"""

import contextlib
import dataclasses
import os
import sys
import threading
import types
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import vorn.pruning.genetic_selection as _module
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.errors import VornError

__all__ = ["SearchRunning", "installed", "current", "search", "input_cost", "least_useful", "constants"]

NAME = _module.__name__

# the module's global that each hook stands in for (map, folder and output are no globals)
_GLOBALS = {
    "count": "FlopCountAnalysis", "prune": "prune_model", "measurement": "prune_network_and_measure_speed",
    "input_cost": "test_model_fvcore", "criteria": "get_criteria_label_dict", "open": "open",
}
_ABSENT = object()  # a global the module does not hold (``open``: it finds the built-in)

# Globals that only the driver and the genetic operators use, in this process:
# they stay behind when a search's globals go to a pool's workers (a test's
# or a caller's stand-in for them need not pickle).
_DRIVER_ONLY = frozenset({
    "random", "yaml", "algorithms", "base", "creator", "tools", "open", "print", "get_criteria_label_dict",
    "genetic_selection", "initialize_pruning_configuration", "mutate_individual", "cxTwoPointCopy",
    "each_layer_same_pruning_rate_individual", "Dict", "List", "ModelPruningInfo",
})
# Globals bound to this process's files and streams: they stay behind even
# when a worker runs whole searches (the data phase's proposals, which
# install where their report and criteria file go)
_PROCESS_BOUND = frozenset({"open", "print"})


class SearchRunning(VornError, RuntimeError):
    """Another thread of this process is searching, or has hooks of a search installed."""


class _BaseWithMap(types.ModuleType):
    """deap.base (or what the module's ``base`` was) whose Toolbox() has ``pool_map`` registered as its map."""

    def __init__(self, base: Any, pool_map: Any) -> None:
        super().__init__(getattr(base, "__name__", "deap.base"))
        self._base, self.pool_map = base, pool_map

    def __getattr__(self, name: str) -> Any:
        return getattr(self._base, name)

    def Toolbox(self) -> Any:
        toolbox = self._base.Toolbox()
        toolbox.register("map", self.pool_map)
        return toolbox


class _Owner:
    """Who holds the module, and the layers installed."""

    def __init__(self) -> None:
        self.lock = threading.Lock()  # guards the holder
        self.holder: Optional[int] = None
        self.holder_name = ""
        self.layers: List[Tuple[object, Hooks]] = []
        self.own: Dict[str, Any] = {}  # what each part stood in for was before it was first bound

    def enter(self, hooks: Hooks) -> object:
        with self.lock:
            if self.holder not in (None, threading.get_ident()):
                raise SearchRunning(
                    f"another search is running in this process (on thread {self.holder_name!r}): a search draws "
                    "from Python's and NumPy's global generators, creates DEAP's creator classes and stands in for "
                    "parts of the native module, which all threads share, so two at once would both go wrong; "
                    "run them one after the other, or in separate processes"
                )
            self.holder, self.holder_name = threading.get_ident(), threading.current_thread().name
        token = object()
        self.layers.append((token, hooks))
        try:
            self.apply()
        except BaseException:
            self.leave(token)
            raise
        return token

    def leave(self, token: object) -> None:
        self.layers = [layer for layer in self.layers if layer[0] is not token]
        try:
            self.apply()
        finally:
            if not self.layers:
                with self.lock:
                    self.holder, self.holder_name = None, ""

    def apply(self) -> None:
        """Binds every part a layer gives (the last layer's where several do)
        and puts back those that no layer gives any more."""
        wanted: Dict[str, Any] = {}
        for _, hooks in self.layers:
            wanted.update(hooks.given())
        for part in [*wanted, *(part for part in self.own if part not in wanted)]:
            if part in wanted:
                self.own.setdefault(part, _read(part))
                _bind(part, wanted[part], self.own[part])
            else:
                _put_back(part, self.own.pop(part))

    def forked(self) -> None:
        # the child's one thread goes on with what the forking thread held
        self.lock = threading.Lock()
        if self.holder is not None:
            self.holder, self.holder_name = threading.get_ident(), threading.current_thread().name


def _read(part: str) -> Any:
    if part in _GLOBALS:
        return getattr(_module, _GLOBALS[part], _ABSENT)
    return {"map": lambda: getattr(_module, "base"), "folder": os.getcwd, "output": lambda: sys.stdout}[part]()


def _bind(part: str, value: Any, own: Any) -> None:
    if part in _GLOBALS:
        if getattr(_module, _GLOBALS[part], _ABSENT) is not value:
            setattr(_module, _GLOBALS[part], value)
    elif part == "map":
        base = getattr(_module, "base")
        if not (isinstance(base, _BaseWithMap) and base.pool_map is value):
            setattr(_module, "base", _BaseWithMap(own, value))
    elif part == "folder":
        if os.getcwd() != os.fspath(value):
            os.chdir(value)
    else:
        sys.stdout = value


def _put_back(part: str, own: Any) -> None:
    if part in _GLOBALS:
        if own is _ABSENT:
            if hasattr(_module, _GLOBALS[part]):
                delattr(_module, _GLOBALS[part])
        else:
            setattr(_module, _GLOBALS[part], own)
    elif part == "map":
        setattr(_module, "base", own)
    elif part == "folder":
        os.chdir(own)
    else:
        sys.stdout = own


_owner = _Owner()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=lambda: _owner.forked())


@contextlib.contextmanager
def installed(hooks: Hooks = Hooks()) -> Iterator[None]:
    """The module uses ``hooks`` inside the block (with no hooks: the thread
    holds the module, as a run does from its first step). SearchRunning if
    another thread holds it. A relative ``folder`` is taken from the working
    directory of now."""
    if hooks.folder is not None:
        hooks = dataclasses.replace(hooks, folder=Path(hooks.folder).absolute())
    token = _owner.enter(hooks)
    try:
        yield
    finally:
        _owner.leave(token)


def current() -> Hooks:
    """The parts the module uses now: its own, or the hooks installed (``map``: the pool's, if any)."""
    parts = {part: getattr(_module, name, None) for part, name in _GLOBALS.items()}
    base = getattr(_module, "base")
    return Hooks(**parts, map=base.pool_map if isinstance(base, _BaseWithMap) else None,
                 folder=os.getcwd(), output=sys.stdout)


def search(model: Any, info: Any, rate: float, target: float, size: int) -> Sequence[Any]:
    """The labels the module's FLOP search removes from ``model``, seeded with the equal ``rate``,
    to ``target`` MFLOPs at ``size``, with the hooks installed now."""
    return _module.genetic_selection(  # type: ignore[no-any-return]
        model, info, rate, latency_type="mac", speed_restriction=target, size=size)


def input_cost(model: Any, size: int, bs: int = 1) -> float:
    """The MFLOPs of ``model`` as the module measures it now, on ``bs`` inputs of ``size``."""
    return float(_module.test_model_fvcore(model, size=size, bs=bs))


def least_useful(criteria: Any, labels: Any, count: int) -> List[Any]:
    """The ``count`` labels of the least important channels, as the module picks them."""
    return list(_module.select_most_useless(criteria, labels, count))


def constants() -> Tuple[object, object]:
    """``(_MIN_CHANNELS_NUMBER, _MIN_CHANNELS_FRACTION)`` as the module holds them now."""
    return getattr(_module, "_MIN_CHANNELS_NUMBER"), getattr(_module, "_MIN_CHANNELS_FRACTION")


def worker_globals(searching: bool = False) -> Dict[str, Any]:
    """The module's globals a pool's worker needs, as they are now: to
    evaluate candidates, what counts and prunes them; to run whole searches
    (``searching``), also what steers a search (``algorithms``, the
    operators, the generators' module), so that a worker's search runs as
    one in this process would."""
    left_behind = _PROCESS_BOUND if searching else _DRIVER_ONLY
    return {
        name: value for name, value in vars(_module).items()
        if not (name.startswith("__") and name.endswith("__")) and name not in left_behind
    }


def adopt_in_worker(module_globals: Mapping[str, Any]) -> None:
    """In a pool's worker process: the module's globals as the search's process had them."""
    for name, value in module_globals.items():
        setattr(_module, name, value)


def extension() -> types.ModuleType:
    """The module itself, for the old paths that handed it out (``vorn.pruning.runs.run.gs``)."""
    return _module
