"""A search guided by data, as ``run_search`` runs it when it is given batches.

Before anything is searched the batches are read and checked and the
unpruned model is scored (:mod:`~vorn.pruning.guided.data`); the search
then runs as without data, on a count fitted to the channel counts where
one reproduces the real count exactly, and its configuration becomes one
candidate of the outer loop and final ranking of
:mod:`~vorn.pruning.guided.candidates`. The chosen configuration is pruned,
its batch norms re-estimated, optionally distilled for a few steps, and
saved.
"""

import contextlib
import copy
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple

import numpy as np
import torch
from torch import nn

from vorn.pruning.base import devices
from vorn.pruning.base.batches import batch_input
from vorn.pruning.batch_norm import reestimate_batch_norm
from vorn.pruning.counting.rates import equal_rate_counts, labels_for_counts
from vorn.pruning.guided import candidates as ranking
from vorn.pruning.guided import proposals
from vorn.pruning.guided.data import user_score
from vorn.pruning.guided.distill import distill
from vorn.pruning.guided.on_workers import Passes, data_phase
from vorn.pruning.guided.scoring import Scorer
from vorn.pruning.pruning_info import Label, ModelPruningInfo

#: Distinct configurations the outer loop screens by default.
DEFAULT_CANDIDATES = 40
#: Batches a screening re-estimates on, and as many it scores on: the
#: final ranking uses them all.
SCREENING_BATCHES = 8


@dataclass
class GuidedOutcome:
    """What the data changed in a run: the candidates, the choice and its scores."""

    score_kind: str
    unpruned_score: float
    candidates: List[ranking.Candidate]
    chosen: ranking.Candidate
    screened: int
    seconds: float
    fitted_count: bool  # proposals counted from channel counts (else by pruning each)
    recovery: Optional[Tuple[int, float, float]] = None  # steps, score before, after
    recovery_seconds: float = 0.0
    labels: List[Label] = field(default_factory=list)

    @property
    def equal_rate(self) -> ranking.Candidate:
        return next(c for c in self.candidates if c.name == "equal-rate")


@contextlib.contextmanager
def torch_threads(count: int) -> Iterator[None]:
    """PyTorch on ``count`` threads for the block: the passes over the data
    in this process before and after the candidates are chosen on the workers."""
    previous = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(previous)


def has_batch_norm(model: nn.Module) -> bool:
    return any(isinstance(m, nn.modules.batchnorm._BatchNorm) and m.track_running_stats for m in model.modules())


class GuidedSearch:
    """One data-guided run; made before the search, so the data is checked first.

    The candidates are proposed, screened and ranked on ``workers``
    processes of ``engine`` ("process" or "ray", ``engine_options`` as for
    :func:`~vorn.pruning.pools.pool.parallel_evaluation`), or here for one
    (:mod:`~vorn.pruning.guided.on_workers`).

    The passes over the data run on ``device``: the batches and a copy of
    the unpruned model are held there, and every pruned copy (pruned on the
    CPU) is moved there before it is re-estimated, scored or distilled, and
    given so to ``evaluate``; the chosen model comes back on the CPU. On a
    device other than the CPU the candidates are scored in this process."""

    def __init__(self, model: nn.Module, info: ModelPruningInfo, batches: Sequence[Any], *,
                 evaluate: Optional[Callable[[nn.Module], Any]], reestimate: bool, recover_steps: int,
                 budget: int, seed: int, workers: int, engine: str = "process",
                 engine_options: Optional[Dict[str, Any]] = None, device: str = "cpu") -> None:
        self.device = devices.resolve_device(device)
        on_cpu = self.device.type == "cpu"
        self.model, self.info = model, info
        self.batches = list(batches) if on_cpu else devices.batches_to_device(batches, self.device)
        self.on_device = model if on_cpu else devices.model_to_device(copy.deepcopy(model), self.device)
        self.recover_steps, self.budget, self.seed = recover_steps, budget, seed
        # worker processes cannot use a CUDA context made in this process
        self.workers = workers if on_cpu else 1
        self.engine, self.engine_options = engine, dict(engine_options or {})
        self.reestimate = reestimate and has_batch_norm(model)
        every = self.batches if self.reestimate else []
        moved: Dict[str, Any] = dict(device=None if on_cpu else self.device, on_device=self.on_device)
        with torch_threads(workers):
            self.final = Scorer(model, info, every, self.batches, evaluate, **moved)
        if len(self.batches) >= 2:
            # screening re-estimates on some batches and scores on as many others
            every_other = self.batches[0::2][:SCREENING_BATCHES], self.batches[1::2][:SCREENING_BATCHES]
            self.screen = Scorer(model, info, every_other[0] if self.reestimate else [], every_other[1], evaluate,
                                 **moved)
        else:
            self.screen = self.final
        with torch_threads(workers):
            self.unpruned_score = (
                user_score(evaluate, copy.deepcopy(self.on_device)) if evaluate is not None
                else self.final.score(self.on_device)
            )
        self.count: Optional[proposals.CountCost] = None

    def fit_count(self, mflops_of: Callable[[List[Label]], float]) -> Optional[proposals.CountCost]:
        """The count from channel counts, if it reproduces ``mflops_of`` exactly."""
        self.count = proposals.CountCost.fit(self.info, mflops_of, seed=self.seed)
        return self.count

    def choose(self, first_labels: Sequence[Label], *, rate: float, target: float, size: int,
               mflops_of: Callable[[List[Label]], float], report: TextIO) -> GuidedOutcome:
        start = time.monotonic()
        info = self.info

        def real(counts: Sequence[int]) -> float:
            return mflops_of(labels_for_counts(info, counts))

        cost = self.count if self.count is not None else real
        equal = tuple(equal_rate_counts(info, rate))
        passes = Passes(proposals.Proposer(self.model, info, rate, target, size, self.count), self.screen, self.final)
        with data_phase(passes, self.workers, self.engine, **self.engine_options) as phase:
            choice = ranking.choose(
                matching=ranking.Matching(info, cost, target), mflops_of=real, equal_rate=equal,
                first_search=proposals.removed_counts(info, first_labels),
                start_log_weights=np.log(proposals.neutral_weights(info, equal, cost)),
                run=phase.map, seeds=lambda start, n: proposals.proposal_seeds(self.seed, n, start),
                budget=self.budget, seed=self.seed, stream=report,
            )
        return GuidedOutcome(
            score_kind=self.final.kind, unpruned_score=self.unpruned_score, candidates=choice.candidates,
            chosen=choice.chosen, screened=choice.screened, seconds=time.monotonic() - start,
            fitted_count=self.count is not None, labels=labels_for_counts(info, choice.chosen.counts),
        )

    def chosen_model(self, outcome: GuidedOutcome) -> nn.Module:
        """The chosen configuration's pruned model, re-estimated and, if asked, distilled."""
        with torch_threads(self.workers):
            pruned = self.final.pruned(outcome.chosen.counts)
            if self.recover_steps > 0:
                start = time.monotonic()
                before = self.final.score(pruned)
                distill(pruned, self.on_device, [batch_input(b) for b in self.batches], self.recover_steps)
                if self.reestimate:
                    reestimate_batch_norm(pruned, self.batches)
                outcome.recovery = (self.recover_steps, before, self.final.score(pruned))
                outcome.recovery_seconds = time.monotonic() - start
        return devices.model_to_device(pruned, "cpu")  # counted, measured and saved on the CPU
