"""What a run shows while and after it searches: the progress bar, the
search's log book as read from its report, and the summary."""

import io
import re
import sys
import time
from typing import Any, Callable, List, Optional, TextIO

from torch import nn

from vorn.pruning.outputs.results import Generation, SearchResult, SweepResult


class Progress:
    """Draws a progress bar on standard error.

    It counts the ``prune_model`` calls it wraps (evaluations made in this
    process) and the evaluations the log book reports per generation
    (evaluations made anywhere), whichever is further.
    """

    def __init__(
        self, prune: Callable[..., nn.Module], expected: int, stream: TextIO = sys.stderr, width: int = 30
    ) -> None:
        self.prune, self.expected, self.stream, self.width = prune, expected, stream, width
        self.calls = self.reported = 0
        self.start, self.last_draw = time.monotonic(), 0.0

    @property
    def count(self) -> int:
        return max(self.calls, self.reported)

    def __call__(self, **kwargs: Any) -> nn.Module:
        self.calls += 1
        now = time.monotonic()
        if now - self.last_draw >= 0.5:
            self.draw(now)
        return self.prune(**kwargs)

    def generation_done(self, generation: Generation) -> None:
        self.reported += generation.evaluations
        self.draw(time.monotonic())

    def draw(self, now: float, final: bool = False) -> None:
        self.last_draw = now
        elapsed = now - self.start
        share = 1.0 if final else min(self.count / self.expected, 0.999)
        left = 0.0 if final or self.count == 0 else elapsed / self.count * max(self.expected - self.count, 0)
        bar = "#" * int(share * self.width)
        self.stream.write(
            f"\r[{bar:<{self.width}}] {self.count:5d} evaluations, {elapsed:5.0f} s elapsed, ~{left:4.0f} s left "
        )
        if final:
            self.stream.write("\n")
        self.stream.flush()


class Copies(io.TextIOBase):
    """Writes what it is given to ``stream`` and, unless None, to ``also``."""

    def __init__(self, stream: TextIO, also: Optional[TextIO] = None) -> None:
        self.streams = [stream] if also is None else [stream, also]

    def write(self, text: str) -> int:
        for stream in self.streams:
            stream.write(text)
        return len(text)

    def flush(self) -> None:
        for stream in self.streams:
            stream.flush()


class LogBookReader(io.TextIOBase):
    """Passes everything written to it on to ``stream`` unchanged, and reads
    the rows of DEAP's log book out of it as they go by."""

    _HEADER = re.compile(r"^gen\tnevals\t")

    def __init__(self, stream: TextIO, on_generation: Callable[[Generation], None] = lambda g: None) -> None:
        self.stream, self.on_generation = stream, on_generation
        self.generations: List[Generation] = []
        self._columns: Optional[List[str]] = None
        self._partial = ""

    def write(self, text: str) -> int:
        written = self.stream.write(text)
        lines = (self._partial + text).split("\n")
        self._partial = lines.pop()
        for line in lines:
            self._read(line)
        return written

    def flush(self) -> None:
        self.stream.flush()

    def _read(self, line: str) -> None:
        if self._HEADER.match(line):
            self._columns = line.split()
            return
        if self._columns is None:
            return
        row = dict(zip(self._columns, line.split()))
        try:
            generation = Generation(int(row["gen"]), int(row["nevals"]), float(row["avg"]), float(row["max"]))
        except (KeyError, ValueError):
            self._columns = None  # the log book has ended
            return
        self.generations.append(generation)
        self.on_generation(generation)


def engines(count: str, workers: Optional[int], engine: str = "process", nodes: Optional[int] = None) -> str:
    """How a search measures and where it evaluates, in a few words
    (``workers`` None: as many as there are cores or, on Ray, CPUs)."""
    counted = {"config": "exact FLOP count from channel counts", "fast": "fast exact FLOP count"}.get(count, "fvcore FLOP count")
    if workers == 1:
        where = "serial, in this process"
    elif engine != "ray":
        where = f"{workers} worker processes"
    else:
        actors = "Ray actors, one per CPU of the cluster" if workers is None else f"{workers} Ray actors"
        where = actors + (f" on {nodes} node{'s' if nodes != 1 else ''}" if nodes else "")
    return f"{counted}, {where}"


def _sweep_engines(result: SweepResult) -> str:
    first = result.searches[0]
    if first.engine != "ray":
        return engines(result.count, result.workers)
    nodes = max(search.nodes or 0 for search in result.searches)
    return f"{engines(result.count, result.workers, 'ray', nodes)}, one target after another"


# The most lines a search's summary takes (a deep net's gate table is cut short to fit).
SUMMARY_LINES = 40


def summary(result: SearchResult) -> str:
    lines = [
        "",
        f"Pruning summary: {result.model_name} at {result.input_text}, "
        f"{result.evaluations} evaluations in {result.seconds:.0f} s ({engines(result.count, result.workers, result.engine, result.nodes)})",
        f"  {'unpruned':<12s} {result.unpruned_mflops:10.3f} MFLOPs",
        f"  {'target':<12s} {result.target_mflops:10.3f} MFLOPs",
        f"  {'found':<12s} {result.found_mflops:10.3f} MFLOPs  ({result.deviation:+.1%} from the target), "
        f"keeps {result.found_importance:.3f} of the importance",
        f"  {'equal rate':<12s} {result.equal_rate_mflops:10.3f} MFLOPs  (every gate pruned by "
        f"{result.equal_rate:.1%}), keeps {result.equal_rate_importance:.3f}",
        "",
        f"  {'gate':<28s} {'channels':>8s} {'equal rate':>10s} {'found':>8s}",
    ]
    after = [""]
    if result.guided is not None:
        after.extend(guided_summary(result.guided))
    if result.latency is not None:
        after.extend(latency_summary(result.latency))
    after.extend(f"  {kind + ':':<16s}{path}" for kind, path in result.files.items())
    if result.guided is None:
        after.append("  Chosen by weight magnitude alone; give data (--data DIR or module:factory, or data= in "
                     "run_search) to score the candidates on it.")
    rows = [f"  {name:<28s} {total:8d} {equal:10d} {kept:8d}" for name, total, equal, kept in
            zip(result.gates, result.channels, result.equal_rate_channels, result.found_channels)]
    room = SUMMARY_LINES - len(lines) - len(after)
    if len(rows) > room:  # a deep net's gates: the first ones, and where the others are
        shown = max(room - 1, 1)
        rows[shown:] = [f"  ... and {len(rows) - shown} more gates (every gate's counts in configuration.yaml)"]
    return "\n".join(lines + rows + after)


def guided_summary(outcome: Any) -> List[str]:
    """The scores of a run given data, unpruned, chosen and equal rate side by side."""
    counted = "counted from channel counts" if outcome.fitted_count else "each pruned and counted"
    lines = [
        f"  Chosen on the data by {outcome.score_kind}: {outcome.screened} configurations screened "
        f"({counted}), {len(outcome.candidates)} ranked, in {outcome.seconds:.0f} s",
        f"  {'score':<12s} {'unpruned':>10s} {'chosen':>10s} {'equal rate':>10s}",
        f"  {'':<12s} {outcome.unpruned_score:10.4f} {outcome.chosen.score:10.4f} {outcome.equal_rate.score:10.4f}"
        f"  (chosen: {outcome.chosen.name})",
    ]
    lines.append(f"  channels chosen by the {outcome.criterion} criterion")
    if outcome.refit is not None:
        refit = outcome.refit
        lines.append(f"  refit: {refit['refitted']} layers refitted, {refit['rejected']} refits rejected by their "
                     f"held-out error, {refit['left_alone']} layers left alone, in {refit['seconds']:.1f} s")
    if outcome.steps:
        lines.append("  score after each step: " + ", ".join(f"{step} {score:.4f}" for step, score in outcome.steps.items()))
    if outcome.recovery is not None:
        steps, before, after = outcome.recovery
        lines.append(f"  recovery: {steps} steps, score {before:.4f} -> {after:.4f}; saved: {outcome.recovery_kept}")
    lines.append("  " + ", ".join(f"{c.name} {c.score:.4f}" for c in outcome.candidates))
    lines.append("")
    return lines


def latency_summary(latency: Any) -> List[str]:
    """The unpruned and the saved model's measured latency, and the speed-up, per batch size."""
    threads = f"{latency.pruned.threads} thread{'s' if latency.pruned.threads != 1 else ''}"
    lines = [f"  Latency on the CPU ({threads}, median per forward pass after warm-up):",
             f"  {'batch':<12s} {'unpruned ms':>12s} {'pruned ms':>12s} {'speed-up':>9s}"]
    for batch in latency.batch_sizes:
        lines.append(f"  {batch:<12d} {latency.unpruned.milliseconds[batch]:12.3f} {latency.pruned.milliseconds[batch]:12.3f} "
                     f"{latency.speed_up[batch]:8.2f}x")
    lines.append("")
    return lines


def sweep_summary(result: SweepResult) -> str:
    lines = [
        "",
        f"Sweep summary: {result.model_name} at {result.input_text}, {len(result.targets)} targets in "
        f"{result.seconds:.0f} s ({_sweep_engines(result)}), "
        f"{result.unpruned_mflops:.3f} MFLOPs unpruned",
        "",
        f"  {'target':<16s} {'MFLOPs':>10s} {'reached':>10s} {'kept':>7s} {'fitness':>9s} "
        f"{'equal rate keeps':>16s} {'seconds':>8s}{_sweep_extra_heads(result)}  folder",
    ]
    for target, found in zip(result.targets, result.searches):
        lines.append(
            f"  {str(target):<16s} {found.target_mflops:10.3f} {found.found_mflops:10.3f} "
            f"{found.found_importance:7.3f} {found.fitness:9.3f} {found.equal_rate_importance:16.3f} "
            f"{found.seconds:8.1f}{_sweep_extra_cells(result, found)}  {target.folder}"
        )
    lines.append("")
    lines.extend(f"  {kind + ':':<16s}{path}" for kind, path in result.files.items())
    return "\n".join(lines)


def _sweep_extra_heads(result: SweepResult) -> str:
    heads = ""
    if any(found.guided is not None for found in result.searches):
        heads += f" {'score':>7s} {'equal rate':>10s}"
    latency = next((found.latency for found in result.searches if found.latency is not None), None)
    if latency is not None:
        heads += "".join(f" {'x at ' + str(batch):>8s}" for batch in latency.batch_sizes)
    return heads


def _sweep_extra_cells(result: SweepResult, found: Any) -> str:
    cells = ""
    if any(search.guided is not None for search in result.searches):
        guided = found.guided
        cells += f" {guided.chosen.score:7.4f} {guided.equal_rate.score:10.4f}" if guided is not None else " " * 19
    if found.latency is not None:
        cells += "".join(f" {found.latency.speed_up[batch]:7.2f}x" for batch in found.latency.batch_sizes)
    return cells
