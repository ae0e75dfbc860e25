"""Channel pruning of PyTorch CNNs by a genetic search, with a native core.

The public API is what this package exports (``__all__``)::

    from vorn.pruning import SearchOptions, run_search

    result = run_search(model, SearchOptions(size=32, flops_ratio=0.5, output="run1"))

Each name is imported when first used, so that ``import vorn.pruning`` (and
``vorn-prune --help``) loads no PyTorch. The modules that define them may
move; these names stay.
"""

import importlib
from typing import TYPE_CHECKING, Any, Dict, List

# name -> the module that defines it
_HOMES: Dict[str, str] = {
    # a search, a sweep, and what they return
    "run_search": "vorn.pruning.runs.run",
    "run_sweep": "vorn.pruning.runs.sweep",
    "Target": "vorn.pruning.outputs.results",
    "sweep_targets": "vorn.pruning.outputs.results",
    "SearchResult": "vorn.pruning.outputs.results",
    "SweepResult": "vorn.pruning.outputs.results",
    # their options
    "SearchOptions": "vorn.pruning.options",
    "COUNTS": "vorn.pruning.options",
    "CRITERIA": "vorn.pruning.options",
    "DEFAULT_CANDIDATES": "vorn.pruning.options",
    # a model's gates, pruning it, its files
    "ModelPruningInfo": "vorn.pruning.pruning_info",
    "Gate": "vorn.pruning.pruning_info",
    "get_criteria_label_dict": "vorn.pruning.prune_strategy",
    "prune_model": "vorn.pruning.prune",
    "save_pruned": "vorn.pruning.prune",
    "load_pruned": "vorn.pruning.prune",
    "reestimate_batch_norm": "vorn.pruning.batch_norm",
    # the native search itself, faster
    "fast_flop_count": "vorn.pruning.counting.fast",
    "FastFlopCounter": "vorn.pruning.counting.fast",
    "config_flop_count": "vorn.pruning.counting.from_channels",
    "ConfigFlopCounter": "vorn.pruning.counting.from_channels",
    "parallel_evaluation": "vorn.pruning.pools.pool",
    "ParallelEvaluation": "vorn.pruning.pools.pool",
    "ENGINES": "vorn.pruning.options",
    # what is raised and warned
    "VornError": "vorn.pruning.errors",
    "VornWarning": "vorn.pruning.errors",
    "UnusableInput": "vorn.pruning.outputs.checks",
    "UnreachableTarget": "vorn.pruning.outputs.checks",
    "NothingToPrune": "vorn.pruning.runs.run",
    "DataError": "vorn.pruning.guided.data",
    "FolderInUse": "vorn.pruning.outputs.folder_lock",
    "SearchRunning": "vorn.pruning.engine.native",
    "SearchBoundsError": "vorn.pruning.engine.bounds",
    "PrunedModelFileError": "vorn.pruning.prune",
    "CountMismatchError": "vorn.pruning.counting.from_channels",
    "BrokenProcessPool": "vorn.pruning.pools.pool",
    "WorkerTraceback": "vorn.pruning.pools.pool",
    "RayMissing": "vorn.pruning.pools.ray_actors",
    "RayUnavailable": "vorn.pruning.pools.ray_actors",
    "Terminated": "vorn.pruning.processes.signals",
    "GateExcludedWarning": "vorn.pruning.pruning_info",
    "NoBatchNormWarning": "vorn.pruning.batch_norm",
    "FlopCountFallbackWarning": "vorn.pruning.counting.fast",
    "ConfigCountFallbackWarning": "vorn.pruning.counting.from_channels",
}

__all__ = list(_HOMES)


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home), name)
    globals()[name] = value  # imported once
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))


if TYPE_CHECKING:  # what the names are, for type checkers; never run
    from vorn.pruning.batch_norm import NoBatchNormWarning as NoBatchNormWarning
    from vorn.pruning.batch_norm import reestimate_batch_norm as reestimate_batch_norm
    from vorn.pruning.counting.fast import FastFlopCounter as FastFlopCounter
    from vorn.pruning.counting.fast import FlopCountFallbackWarning as FlopCountFallbackWarning
    from vorn.pruning.counting.fast import fast_flop_count as fast_flop_count
    from vorn.pruning.counting.from_channels import ConfigCountFallbackWarning as ConfigCountFallbackWarning
    from vorn.pruning.counting.from_channels import ConfigFlopCounter as ConfigFlopCounter
    from vorn.pruning.counting.from_channels import CountMismatchError as CountMismatchError
    from vorn.pruning.counting.from_channels import config_flop_count as config_flop_count
    from vorn.pruning.engine.bounds import SearchBoundsError as SearchBoundsError
    from vorn.pruning.engine.native import SearchRunning as SearchRunning
    from vorn.pruning.errors import VornError as VornError, VornWarning as VornWarning
    from vorn.pruning.guided.data import DataError as DataError
    from vorn.pruning.options import COUNTS as COUNTS, CRITERIA as CRITERIA
    from vorn.pruning.options import DEFAULT_CANDIDATES as DEFAULT_CANDIDATES, SearchOptions as SearchOptions
    from vorn.pruning.outputs.checks import UnreachableTarget as UnreachableTarget, UnusableInput as UnusableInput
    from vorn.pruning.outputs.folder_lock import FolderInUse as FolderInUse
    from vorn.pruning.outputs.results import SearchResult as SearchResult, SweepResult as SweepResult
    from vorn.pruning.outputs.results import Target as Target, sweep_targets as sweep_targets
    from vorn.pruning.options import ENGINES as ENGINES
    from vorn.pruning.pools.pool import BrokenProcessPool as BrokenProcessPool
    from vorn.pruning.pools.pool import ParallelEvaluation as ParallelEvaluation
    from vorn.pruning.pools.pool import WorkerTraceback as WorkerTraceback
    from vorn.pruning.pools.ray_actors import RayMissing as RayMissing, RayUnavailable as RayUnavailable
    from vorn.pruning.pools.pool import parallel_evaluation as parallel_evaluation
    from vorn.pruning.processes.signals import Terminated as Terminated
    from vorn.pruning.prune import PrunedModelFileError as PrunedModelFileError, load_pruned as load_pruned
    from vorn.pruning.prune import prune_model as prune_model, save_pruned as save_pruned
    from vorn.pruning.prune_strategy import get_criteria_label_dict as get_criteria_label_dict
    from vorn.pruning.pruning_info import Gate as Gate, GateExcludedWarning as GateExcludedWarning
    from vorn.pruning.pruning_info import ModelPruningInfo as ModelPruningInfo
    from vorn.pruning.runs.run import NothingToPrune as NothingToPrune, run_search as run_search
    from vorn.pruning.runs.sweep import run_sweep as run_sweep
