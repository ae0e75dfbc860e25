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

import csv
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence

import torch
from torch import nn

from vorn.pruning.base.atomic_files import open_whole
from vorn.pruning.processes.forked import can_fork, forked_map
from vorn.pruning.search.result import SearchResult
from vorn.pruning.options import SearchOptions
from vorn.pruning.search.data import read_batches
from vorn.pruning.search.run import PreparedModel, analysed, prepare_count, run_search, seed_generators

CSV_COLUMNS = (
    "ratio", "target_mflops", "reached_mflops", "kept_importance", "fitness", "seconds",
    "equal_rate_mflops", "equal_rate_kept_importance", "folder",
)


@dataclass(frozen=True)
class Target:
    """One target of a sweep: a share of the unpruned FLOPs to remove, or MFLOPs."""

    ratio: Optional[float] = None
    mflops: Optional[float] = None

    @property
    def folder(self) -> str:
        return f"ratio-{_short(self.ratio)}" if self.ratio is not None else f"mflops-{_short(self.mflops)}"

    def __str__(self) -> str:
        return f"ratio {_short(self.ratio)}" if self.ratio is not None else f"{_short(self.mflops)} MFLOPs"


def _short(value: Optional[float]) -> str:
    """The value in few digits where they say it exactly, else in all it needs."""
    short = f"{value:g}"
    return short if float(short) == value else repr(value)


def targets(ratios: Sequence[float] = (), mflops: Sequence[float] = ()) -> List[Target]:
    """The targets of ``ratios`` or ``mflops`` (one of the two), in their order;
    ValueError for none, both, or a target given twice."""
    if bool(ratios) == bool(mflops):
        raise ValueError("a sweep takes ratios or mflops, one of the two")
    made = [Target(ratio=float(r)) for r in ratios] or [Target(mflops=float(m)) for m in mflops]
    if len(set(made)) < len(made):
        raise ValueError("a target is given twice")
    return made


@dataclass
class SweepResult:
    model_name: str
    size: int
    count: str
    workers: int
    targets: List[Target]
    searches: List[SearchResult]  # one per target, in order
    seconds: float  # the whole sweep, preparation included
    files: Dict[str, Path] = field(default_factory=dict)

    @property
    def unpruned_mflops(self) -> float:
        return self.searches[0].unpruned_mflops

    @property
    def input_text(self) -> str:
        """The input measured on, as the summary shows it."""
        return self.searches[0].input_text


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
    started = time.monotonic()
    torch.set_num_threads(1)
    seed_generators(options.seed)
    batches = None if options.data is None else read_batches(options.data, options.shape)
    info = analysed(model, options, batches)
    (before_search or (lambda: None))()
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
        from vorn.pruning.search.charts import sweep_chart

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


def write_table(result: SweepResult, path: Path) -> Path:
    with open_whole(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(CSV_COLUMNS)
        for target, found in zip(result.targets, result.searches):
            writer.writerow([
                "" if target.ratio is None else f"{target.ratio:g}", f"{found.target_mflops:.6f}",
                f"{found.found_mflops:.6f}", f"{found.found_importance:.6f}", f"{found.fitness:.6f}",
                f"{found.seconds:.2f}", f"{found.equal_rate_mflops:.6f}", f"{found.equal_rate_importance:.6f}",
                target.folder,
            ])
    return path


def summary(result: SweepResult) -> str:
    from vorn.pruning.search.report import engines

    lines = [
        "",
        f"Sweep summary: {result.model_name} at {result.input_text}, {len(result.targets)} targets in "
        f"{result.seconds:.0f} s ({engines(result.count, result.workers)}), "
        f"{result.unpruned_mflops:.3f} MFLOPs unpruned",
        "",
        f"  {'target':<16s} {'MFLOPs':>10s} {'reached':>10s} {'kept':>7s} {'fitness':>9s} "
        f"{'equal rate keeps':>16s} {'seconds':>8s}  folder",
    ]
    for target, found in zip(result.targets, result.searches):
        lines.append(
            f"  {str(target):<16s} {found.target_mflops:10.3f} {found.found_mflops:10.3f} "
            f"{found.found_importance:7.3f} {found.fitness:9.3f} {found.equal_rate_importance:16.3f} "
            f"{found.seconds:8.1f}  {target.folder}"
        )
    lines.append("")
    lines.extend(f"  {kind + ':':<16s}{path}" for kind, path in result.files.items())
    return "\n".join(lines)
