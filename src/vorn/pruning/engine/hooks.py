"""What a search in this process uses in place of the native module's own
parts: :class:`Hooks`, one typed object, which
:func:`vorn.pruning.engine.native.installed` installs.

Imports nothing of the module: the counts, the pool and the run each build
a Hooks of the callables they stand in with, and only
:mod:`vorn.pruning.engine.native` knows where the module looks them up.
"""

import os
from dataclasses import dataclass, fields
from typing import Any, Callable, Iterator, Optional, TextIO, Tuple, Union


@dataclass(frozen=True)
class Hooks:
    """Each field given stands in for one part of the module for as long as
    it is installed; None leaves the module's own (or what an outer
    installation gave)."""

    # how the search counts a model's FLOPs: FlopCountAnalysis(model=..., inputs=...) -> an analysis with .total()
    count: Optional[Callable[..., Any]] = None
    # how it prunes a copy: prune(model=..., pruning_info=..., prune_labels=..., inplace=...) -> the copy
    prune: Optional[Callable[..., Any]] = None
    # how it measures a candidate: measurement(individual, ...) -> its cost in MFLOPs
    measurement: Optional[Callable[..., float]] = None
    # how it measures a model on its input: input_cost(model, size=..., bs=...) -> MFLOPs
    input_cost: Optional[Callable[..., float]] = None
    # the criteria it maximises: criteria(pruning_info) -> the criteria per gate
    criteria: Optional[Callable[[Any], Any]] = None
    # where its evaluations run: map(function, individuals), as DEAP's toolbox calls it
    map: Optional[Callable[..., Any]] = None
    # how it opens the file it writes (info.yaml)
    open: Optional[Callable[..., Any]] = None
    # the working directory it writes info.yaml in
    folder: Optional[Union[str, "os.PathLike[str]"]] = None
    # where its report goes: standard output while installed
    output: Optional[TextIO] = None

    def given(self) -> Iterator[Tuple[str, Any]]:
        """``(field, value)`` of every field given."""
        for field in fields(self):
            value = getattr(self, field.name)
            if value is not None:
                yield field.name, value
