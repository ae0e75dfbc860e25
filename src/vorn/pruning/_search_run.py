"""One channel search on a model, from the unpruned model to the files a user keeps.

Used by the ``vorn-prune`` command and the demo: it finds the equal pruning
rate that reaches the FLOP target, runs ``genetic_selection`` seeded with it
(progress on standard error, the search's own report left on standard output
unchanged), then prunes the model with the labels found and writes, in the
output folder, the criteria (``info.yaml``, by the search), the configuration,
the pruned model and the charts.
"""

import contextlib
import io
import os
import random
import re
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, TextIO, Tuple, Union

import numpy as np
import torch
import yaml
from torch import nn

import vorn.pruning.genetic_selection as gs
from vorn.pruning._rebinding import rebound
from vorn.pruning.example_models import example_input
from vorn.pruning.flops import fast_flop_count
from vorn.pruning.parallel import parallel_evaluation
from vorn.pruning.prune import prune_model, save_pruned
from vorn.pruning.pruning_info import Label, ModelPruningInfo

# 200 initial evaluations, then about 91 % of 200 offspring changed per generation
EXPECTED_EVALUATIONS = 200 + 50 * 182

COUNTS = ("fast", "fvcore")

# the weight of the squared relative distance to the target in the search's fitness
FLOP_PENALTY = 1200.0



class NothingToPrune(ValueError):
    """The model has no gate: there is nothing to search."""


@dataclass
class Generation:
    """One row of DEAP's log book: fitness statistics over the population."""

    number: int
    evaluations: int
    mean: float
    best: float


@dataclass
class SearchResult:
    model_name: str
    size: int
    count: str  # how FLOPs were counted: "fast" or "fvcore"
    workers: int  # 1: evaluated in this process
    unpruned_mflops: float
    target_mflops: float
    found_mflops: float
    equal_rate: float  # the share of every gate's channels that reaches the target
    equal_rate_mflops: float
    gates: List[str]
    channels: List[int]
    found_channels: List[int]
    equal_rate_channels: List[int]
    found_importance: float  # share of the model's channel importance the configuration keeps
    equal_rate_importance: float
    labels: Sequence[Label]  # as the search returned them
    generations: List[Generation]
    evaluations: int
    seconds: float
    files: Dict[str, Path] = field(default_factory=dict)

    @property
    def deviation(self) -> float:
        return (self.found_mflops - self.target_mflops) / self.target_mflops

    @property
    def equal_rate_fitness(self) -> float:
        """The search's fitness of the equal-rate configuration (its seed)."""
        miss = (self.equal_rate_mflops - self.target_mflops) / self.target_mflops
        return self.equal_rate_importance - FLOP_PENALTY * miss**2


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


@contextlib.contextmanager
def working_directory(path: Union[str, "os.PathLike[str]"]) -> Iterator[None]:
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


def mflops(model: nn.Module, size: int) -> float:
    return gs.test_model_fvcore(model, size=size, bs=1)


def equal_rate_counts(info: ModelPruningInfo, rate: float) -> List[int]:
    """Channels pruned per gate at an equal rate, truncated as the search's seed is."""
    return [int(gate.size * rate) for gate in info.gates]


def labels_for_counts(info: ModelPruningInfo, counts: Iterable[int]) -> List[Label]:
    """The labels of each gate's least important channels, as many as ``counts`` says."""
    labels: List[Label] = []
    for gate, count in zip(info.gates, counts):
        labels.extend(gs.select_most_useless(gate.criteria, gate.labels, count))
    return sorted(set(labels))


def equal_rate_for(
    info: ModelPruningInfo, target: float, cost: Callable[[List[Label]], float], steps: int = 30
) -> float:
    """The equal pruning rate whose pruned model comes closest to ``target``.

    The cost falls as the rate grows, in steps (counts are truncated), so a
    bisection on the rate finds the two steps around the target; the closer
    of them wins. The rate stays within the search's own bounds (every gate
    keeps what a random configuration leaves it at least).
    """
    costs: Dict[Tuple[int, ...], float] = {}

    def cost_at(rate: float) -> float:
        counts = tuple(equal_rate_counts(info, rate))
        if counts not in costs:
            costs[counts] = cost(labels_for_counts(info, counts))
        return costs[counts]

    low, high = 0.0, highest_rate(info)
    if cost_at(low) <= target:
        return low
    if cost_at(high) >= target:
        return high
    for _ in range(steps):
        middle = (low + high) / 2
        if cost_at(middle) > target:
            low = middle
        else:
            high = middle
    return min((low, high), key=lambda rate: abs(cost_at(rate) - target))


def highest_rate(info: ModelPruningInfo) -> float:
    """The highest equal rate within the bounds the search draws its random
    configurations from: at most min(c - 16, int(0.75 c)) - 1 of a gate's c
    channels go (the module's _MIN_CHANNELS_NUMBER and _MIN_CHANNELS_FRACTION)."""
    def most_pruned(channels: int) -> int:
        return min(channels - gs._MIN_CHANNELS_NUMBER, int(channels * (1 - gs._MIN_CHANNELS_FRACTION))) - 1

    return max(0.0, min(most_pruned(gate.size) / gate.size for gate in info.gates))


def kept_channels(info: ModelPruningInfo, labels: Iterable[Label]) -> List[int]:
    removed = {gate.name: len(channels) for gate, channels in info.resolve_labels(labels)}
    return [gate.size - removed.get(gate.name, 0) for gate in info.gates]


def kept_importance(info: ModelPruningInfo, labels: Iterable[Label]) -> float:
    removed = sum(float(gate.criteria[channels].sum()) for gate, channels in info.resolve_labels(labels))
    return float(sum(gate.criteria.sum() for gate in info.gates)) - removed


def seed_generators(seed: int) -> None:
    """Seeds Python's, NumPy's and PyTorch's global generators: the search
    draws from the first two, model factories often from the third."""
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def run_search(
    model: nn.Module,
    *,
    model_name: str,
    size: int,
    target_mflops: Optional[float] = None,
    flops_ratio: Optional[float] = None,
    seed: int = 0,
    output: Union[str, "os.PathLike[str]"] = ".",
    count: str = "fast",
    workers: int = 1,
    progress: bool = True,
    charts: bool = True,
    pruned_model_file: str = "pruned_model.pt",
    before_search: Callable[[], None] = lambda: None,
) -> SearchResult:
    """Runs one search on ``model`` and writes its files; returns a SearchResult.

    The target is ``target_mflops``, or the unpruned cost times
    ``1 - flops_ratio``. ``count`` is "fast" (vorn.pruning.flops, the same
    numbers as fvcore) or "fvcore"; ``workers`` above 1 evaluates on that
    many worker processes. ``before_search`` is called once the model is
    known to have gates, before anything is measured. ``model`` is not
    changed.
    """
    if count not in COUNTS:
        raise ValueError(f"count must be one of {COUNTS}, not {count!r}")
    # one thread is fastest for passes this small, and far faster on a busy machine
    torch.set_num_threads(1)
    seed_generators(seed)
    info = ModelPruningInfo.from_model(model, example_input(size=size))
    if not info.gates:
        reasons = "; ".join(f"{name}: {why}" for name, why in list(info.excluded.items())[:3])
        raise NothingToPrune(f"the model has no channels the search can prune ({reasons or 'no conv or linear layers'})")
    before_search()
    output = Path(output)
    output.mkdir(parents=True, exist_ok=True)
    with contextlib.ExitStack() as stack:
        if count == "fast":
            # prepared at once, on as many processes as will evaluate
            stack.enter_context(fast_flop_count(model, info, torch.zeros(1, 3, size, size), workers=workers))
        measured = _Measured(model, info, size)
        unpruned = measured.mflops(model)
        if target_mflops is None:
            target_mflops = unpruned * (1.0 - (0.5 if flops_ratio is None else flops_ratio))
        rate = equal_rate_for(info, target_mflops, measured.cost)
        with open(os.devnull, "w") if not progress else contextlib.nullcontext(sys.stderr) as stream:
            labels, course, seconds = _evolve(measured, rate, target_mflops, output, workers, stream)
        found_labels = sorted(set(labels))
        equal_labels = labels_for_counts(info, equal_rate_counts(info, rate))
        found = prune_model(model=model, pruning_info=info, prune_labels=found_labels, inplace=False)
        result = SearchResult(
            model_name=model_name, size=size, count=count, workers=workers,
            unpruned_mflops=unpruned, target_mflops=target_mflops,
            found_mflops=measured.mflops(found), equal_rate=rate, equal_rate_mflops=measured.cost(equal_labels),
            gates=list(info.gate_names), channels=[gate.size for gate in info.gates],
            found_channels=kept_channels(info, found_labels), equal_rate_channels=kept_channels(info, equal_labels),
            found_importance=kept_importance(info, found_labels),
            equal_rate_importance=kept_importance(info, equal_labels),
            labels=labels, generations=course.generations,
            evaluations=sum(g.evaluations for g in course.generations), seconds=seconds,
        )
    _write_files(result, info, found, output, pruned_model_file, charts)
    return result


class _Measured:
    """FLOP counts of ``model`` and of its pruned copies, as the search measures them."""

    def __init__(self, model: nn.Module, info: ModelPruningInfo, size: int) -> None:
        self.model, self.info, self.size = model, info, size

    def mflops(self, model: nn.Module) -> float:
        return mflops(model, self.size)

    def cost(self, labels: List[Label]) -> float:
        return self.mflops(prune_model(model=self.model, pruning_info=self.info, prune_labels=labels, inplace=False))


def _evolve(
    measured: _Measured, rate: float, target: float, output: Path, workers: int, stream: TextIO
) -> Tuple[Sequence[Label], "LogBookReader", float]:
    """The search itself, in ``output`` (where it writes info.yaml); its
    report passes through to standard output and its log book is read."""
    counter = Progress(gs.prune_model, EXPECTED_EVALUATIONS, stream)  # type: ignore[attr-defined]
    log = LogBookReader(sys.stdout, counter.generation_done)
    start = time.monotonic()
    with contextlib.ExitStack() as stack:
        if workers == 1:
            # The stub leaves out the module's prune_model global, which the
            # search looks up on every evaluation and which is counted here.
            stack.enter_context(rebound(gs, "prune_model", counter))
        else:
            # the workers evaluate; the log book tells how far they are
            stack.enter_context(parallel_evaluation(measured.model, measured.info, workers=workers))
        stack.enter_context(working_directory(output))
        stack.enter_context(contextlib.redirect_stdout(log))
        labels = gs.genetic_selection(
            measured.model, measured.info, rate, latency_type="mac", speed_restriction=target, size=measured.size
        )
    counter.draw(time.monotonic(), final=True)
    return labels, log, time.monotonic() - start


def _write_files(
    result: SearchResult, info: ModelPruningInfo, found: nn.Module, output: Path, pruned_model_file: str, charts: bool
) -> None:
    result.files["criteria"] = output / "info.yaml"
    result.files["configuration"] = write_configuration(result, info, output / "configuration.yaml")
    result.files["pruned model"] = output / pruned_model_file
    save_pruned(found, result.files["pruned model"], info, sorted(set(result.labels)))
    if charts:
        from vorn.pruning import _charts

        result.files["channels chart"] = _charts.channels_chart(result, output / "channels.png")
        result.files["search chart"] = _charts.search_chart(result, output / "search.png")


def write_configuration(result: SearchResult, info: ModelPruningInfo, path: Path) -> Path:
    configuration = {
        "model": result.model_name,
        "input_size": result.size,
        "criterion": info.criterion,
        "target_mflops": float(result.target_mflops),
        "found_mflops": float(result.found_mflops),
        "kept_importance": float(result.found_importance),
        "equal_rate": float(result.equal_rate),
        "equal_rate_mflops": float(result.equal_rate_mflops),
        "equal_rate_kept_importance": float(result.equal_rate_importance),
        "gates": {
            name: {"channels": int(total), "kept": int(kept), "pruned": int(total - kept)}
            for name, total, kept in zip(result.gates, result.channels, result.found_channels)
        },
        "prune_labels": [int(label) for label in sorted(set(result.labels))],
    }
    path.write_text(yaml.dump(configuration, sort_keys=False))
    return path


def read_configuration(path: Union[str, "os.PathLike[str]"]) -> Mapping[str, Any]:
    """A configuration.yaml as :func:`write_configuration` wrote it; ValueError if it is not one."""
    try:
        configuration: Any = yaml.safe_load(Path(path).read_text())
    except yaml.YAMLError as error:
        raise ValueError(f"{path} is not a YAML file: {error}") from error
    well_formed = (
        isinstance(configuration, dict)
        and type(configuration.get("input_size")) is int
        and isinstance(configuration.get("gates"), dict)
        and all(isinstance(g, dict) and type(g.get("channels")) is int for g in configuration["gates"].values())
        and isinstance(configuration.get("prune_labels"), list)
        and all(type(label) is int for label in configuration["prune_labels"])
    )
    if not well_formed:
        raise ValueError(f"{path} is not a configuration written by a search (input_size, gates, prune_labels)")
    return dict(configuration)


def engines(count: str, workers: int) -> str:
    """How a search measures and where it evaluates, in a few words."""
    counted = "fast exact FLOP count" if count == "fast" else "fvcore FLOP count"
    where = "serial, in this process" if workers == 1 else f"{workers} worker processes"
    return f"{counted}, {where}"


def summary(result: SearchResult) -> str:
    lines = [
        "",
        f"Pruning summary: {result.model_name} at {result.size}x{result.size}, "
        f"{result.evaluations} evaluations in {result.seconds:.0f} s ({engines(result.count, result.workers)})",
        f"  {'unpruned':<12s} {result.unpruned_mflops:10.3f} MFLOPs",
        f"  {'target':<12s} {result.target_mflops:10.3f} MFLOPs",
        f"  {'found':<12s} {result.found_mflops:10.3f} MFLOPs  ({result.deviation:+.1%} from the target), "
        f"keeps {result.found_importance:.3f} of the importance",
        f"  {'equal rate':<12s} {result.equal_rate_mflops:10.3f} MFLOPs  (every gate pruned by "
        f"{result.equal_rate:.1%}), keeps {result.equal_rate_importance:.3f}",
        "",
        f"  {'gate':<28s} {'channels':>8s} {'equal rate':>10s} {'found':>8s}",
    ]
    for name, total, equal, kept in zip(result.gates, result.channels, result.equal_rate_channels, result.found_channels):
        lines.append(f"  {name:<28s} {total:8d} {equal:10d} {kept:8d}")
    lines.append("")
    lines.extend(f"  {kind + ':':<16s}{path}" for kind, path in result.files.items())
    return "\n".join(lines)
