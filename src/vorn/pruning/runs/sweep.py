"""A sweep: one search per FLOP target on one model, to choose from the trade-off.

The model is analysed and its FLOP count prepared once; every target then
runs the search that ``run_search`` runs for it alone, with the same seed
(so each finds what a search for that target alone finds), in a folder of
its own with the usual files and the search's report (``search.log``).
Targets run one after another, or, with ``workers`` above 1, side by side
on up to that many processes forked from this one, each searching serially;
on the Ray engine one after another, each search on the cluster's actors
(one connection to Ray for the whole sweep).
The sweep's folder gets ``sweep.csv`` (a row per target) and ``sweep.png``
(reached cost against kept importance, beside the equal rate's).

A sweep that fails or is interrupted writes ``sweep.csv`` of the targets
that finished (if any did); every other target's folder holds what it held
before, without the lock file or the staging folder of a search that was
killed in a forked process.
"""

import contextlib
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence

import torch
from torch import nn

from vorn.pruning.engine import native
from vorn.pruning.guided.data import read_batches
from vorn.pruning.options import SearchOptions
from vorn.pruning.outputs.files import write_table
from vorn.pruning.outputs.folder_lock import FolderInUse, folder_lock
from vorn.pruning.outputs.results import SearchResult, SweepResult, Target
from vorn.pruning.outputs.staging import INTERRUPTIONS, add_note, remove_stale
from vorn.pruning.processes.forked import can_fork, forked_map
from vorn.pruning.runs.run import (
    PreparedModel, analysed, check_engine, engine_session, prepare_count, run_search, seed_generators,
)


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
    check_engine(options)
    options = options.resolved()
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
    side_by_side = min(options.workers or 1, len(targets)) if options.engine == "process" else 1
    finished: Dict[int, SearchResult] = {}
    existing = [(output / target.folder).exists() for target in targets]
    try:
        if side_by_side > 1 and can_fork():
            searches = forked_map(search, list(targets), side_by_side, finished=finished.__setitem__)
        else:
            search.progress = options.progress
            with engine_session(options):  # Ray joined once, after the count's preparation forked
                for index, target in enumerate(targets):
                    finished[index] = search(target)
            searches = [finished[index] for index in range(len(targets))]
    except BaseException as error:
        _ended_early(error, output, targets, finished, existing, prepared, options, started)
        raise
    result = SweepResult(searches[0].model_name, prepared.size, options.count, _workers(options, searches), list(targets),
                         searches, time.monotonic() - started)
    result.files["sweep table"] = write_table(result, output / "sweep.csv")
    if options.charts:
        from vorn.pruning.outputs.charts import sweep_chart  # matplotlib, only where charts are drawn

        result.files["sweep chart"] = sweep_chart(result, output / "sweep.png")
    return result


def _ended_early(
    error: BaseException, output: Path, targets: Sequence[Target], finished: Dict[int, SearchResult],
    existing: List[bool], prepared: PreparedModel, options: SearchOptions, started: float,
) -> None:
    """What a sweep that did not end leaves: the table of the targets that
    finished, and the others' folders as they were (their searches' lock
    files and staging folders gone, where they ran in processes that were
    killed); a note on an interruption says so."""
    for index, target in enumerate(targets):
        if index not in finished:
            _release(output / target.folder, made_by_sweep=not existing[index])
    done = sorted(finished)
    if done:
        table = SweepResult(finished[done[0]].model_name, prepared.size, options.count,
                            _workers(options, [finished[i] for i in done]),
                            [targets[i] for i in done], [finished[i] for i in done], time.monotonic() - started)
        write_table(table, output / "sweep.csv")
    if isinstance(error, INTERRUPTIONS):
        listed = f", listed in {output / 'sweep.csv'}" if done else ""
        add_note(error, f"{len(done)} of {len(targets)} targets finished{listed}; "
                        "the other targets' folders hold what they held before")


def _workers(options: SearchOptions, searches: Sequence[SearchResult]) -> int:
    """The sweep's workers: its processes side by side, or each search's Ray actors."""
    return options.workers if options.workers is not None else searches[0].workers


def _release(folder: Path, made_by_sweep: bool) -> None:
    """The lock file and the staging folder a killed search left in
    ``folder`` removed, under the folder's lock (unless another run holds
    it: then they are its own), and the folder if the sweep made it and it
    is empty."""
    if folder.is_dir():
        with contextlib.suppress(FolderInUse), folder_lock(folder):
            remove_stale(folder)
    if made_by_sweep:
        with contextlib.suppress(OSError):  # not empty, or gone
            folder.rmdir()


class _TargetSearch:
    """The search of one target, in a folder of its own (its report in ``search.log`` there)."""

    def __init__(self, prepared: PreparedModel, options: SearchOptions) -> None:
        self.prepared, self.options, self.progress = prepared, options, False

    def __call__(self, target: Target) -> SearchResult:
        folder = Path(self.options.output) / target.folder
        if self.progress:
            print(f"{target}:", file=sys.stderr)
        return run_search(
            self.prepared.model, self.options, prepared=self.prepared,
            target_mflops=target.mflops, flops_ratio=target.ratio, output=folder,
            workers=1 if self.options.engine == "process" else self.options.workers, progress=self.progress,
        )
