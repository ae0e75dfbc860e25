"""What a search found and what a sweep found, as the runs hand them to their callers, the summaries and the charts."""

from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple

from vorn.pruning.engine.bounds import FLOP_PENALTY
from vorn.pruning.pruning_info import Label

if TYPE_CHECKING:
    from vorn.pruning.guided.search import GuidedOutcome
    from vorn.pruning.outputs.latency import LatencyComparison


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
    count: str  # how FLOPs were counted: "config", "fast" or "fvcore"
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
    # with data: the candidates, the one chosen (found_* describe it) and their scores
    guided: Optional["GuidedOutcome"] = None
    input_shape: Optional[Tuple[int, ...]] = None  # (C, H, W) where the input is not (3, size, size)
    latency: Optional["LatencyComparison"] = None  # the unpruned and the saved model's, where measured
    engine: str = "process"  # where the evaluations ran: worker processes here, or Ray's actors
    nodes: Optional[int] = None  # on Ray, the cluster's nodes its actors ran on

    @property
    def input_text(self) -> str:
        """The input measured on, as the summary shows it."""
        if self.input_shape is None:
            return f"{self.size}x{self.size}"
        channels, height, width = self.input_shape
        return f"{height}x{width} ({channels} channel{'s' if channels != 1 else ''})"

    @property
    def deviation(self) -> float:
        return (self.found_mflops - self.target_mflops) / self.target_mflops

    @property
    def fitness(self) -> float:
        """The search's fitness of the configuration found."""
        return self.found_importance - FLOP_PENALTY * self.deviation**2

    @property
    def equal_rate_fitness(self) -> float:
        """The search's fitness of the equal-rate configuration (its seed)."""
        miss = (self.equal_rate_mflops - self.target_mflops) / self.target_mflops
        return self.equal_rate_importance - FLOP_PENALTY * miss**2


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


def sweep_targets(ratios: Sequence[float] = (), mflops: Sequence[float] = ()) -> List[Target]:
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
