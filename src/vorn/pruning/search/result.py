"""What one search found, as the run hands it to its caller, the summary and the charts."""

from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple

from vorn.pruning.base.bounds import FLOP_PENALTY
from vorn.pruning.pruning_info import Label

if TYPE_CHECKING:
    from vorn.pruning.search.guided import GuidedOutcome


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
