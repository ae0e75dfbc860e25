"""A sweep: one search per FLOP target on one model, to choose from the trade-off.

The model is analysed and its FLOP count prepared once; every target then
runs the search that ``run_search`` runs for it alone, with the same seed
(so each finds what a search for that target alone finds), in a folder of
its own with the usual files and the search's report (``search.log``).
Targets run one after another, or, with ``workers`` above 1, side by side
on up to that many processes forked from this one, each searching serially.
The sweep's folder gets ``sweep.csv`` (a row per target) and ``sweep.png``
(reached cost against kept importance, beside the equal rate's).
"""

import sys
import time
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

import torch
from torch import nn

from vorn.pruning.engine import native
from vorn.pruning.guided.data import read_batches
from vorn.pruning.options import SearchOptions
from vorn.pruning.outputs.files import write_table
from vorn.pruning.outputs.results import SearchResult, SweepResult, Target
from vorn.pruning.processes.forked import can_fork, forked_map
from vorn.pruning.runs.run import PreparedModel, analysed, prepare_count, run_search, seed_generators

def run_sweep(
    model: nn.Module,
    options: Optional[SearchOptions] = None,
    /, *,
    targets: Sequence[Target],
    before_search: Optional[Callable[[], None]] = None,
    **overrides: Any,
) -> SweepResult:
    """Runs one search per target (see the module documentation) with
    ``options`` and ``overrides`` of them, as ``run_search`` takes them, and
    writes the sweep's files. Every option applies to each target's search
    (the data ones included) but the target, which ``targets`` gives;
    ``progress`` draws each serial search's progress bar on standard error."""
    options = SearchOptions.given(options, overrides)
    options.check()
    if not targets:
        raise ValueError("a sweep needs at least one target")
    with native.installed():  # this thread holds the module for every target's search
        return _sweep(model, options, targets, before_search or (lambda: None))


def _sweep(
    model: nn.Module, options: SearchOptions, targets: Sequence[Target], before_search: Callable[[], None]
) -> SweepResult:
    started = time.monotonic()
    torch.set_num_threads(1)
    seed_generators(options.seed)
    batches = None if options.data is None else read_batches(options.data, options.shape)
    info = analysed(model, options, batches)
    before_search()
    output = Path(options.output)
    output.mkdir(parents=True, exist_ok=True)
    prepared = prepare_count(model, info, options)
    search = _TargetSearch(prepared, options)
    side_by_side = min(options.workers, len(targets))
    if side_by_side > 1 and can_fork():
        searches = forked_map(search, list(targets), side_by_side)
    else:
        search.progress = options.progress
        searches = [search(target) for target in targets]
    result = SweepResult(searches[0].model_name, prepared.size, options.count, options.workers, list(targets),
                         searches, time.monotonic() - started)
    result.files["sweep table"] = write_table(result, output / "sweep.csv")
    if options.charts:
        from vorn.pruning.outputs.charts import sweep_chart  # matplotlib, only where charts are drawn

        result.files["sweep chart"] = sweep_chart(result, output / "sweep.png")
    return result


class _TargetSearch:
    """The search of one target, its report written to ``search.log`` in its folder."""

    def __init__(self, prepared: PreparedModel, options: SearchOptions) -> None:
        self.prepared, self.options, self.progress = prepared, options, False

    def __call__(self, target: Target) -> SearchResult:
        folder = Path(self.options.output) / target.folder
        folder.mkdir(parents=True, exist_ok=True)
        if self.progress:
            print(f"{target}:", file=sys.stderr)
        with open(folder / "search.log", "w") as log:
            result = run_search(
                self.prepared.model, self.options, prepared=self.prepared, report=log,
                target_mflops=target.mflops, flops_ratio=target.ratio, output=folder, workers=1,
                progress=self.progress,
            )
        result.files["search report"] = folder / "search.log"
        return result
