"""A search guided by data, as ``run_search`` runs it when it is given batches.

Before anything is searched the batches are read and checked and the
unpruned model is scored (:mod:`~vorn.pruning.guided.data`); the search
then runs as without data, on a count fitted to the channel counts where
one reproduces the real count exactly, and its configuration becomes one
candidate of the outer loop and final ranking of
:mod:`~vorn.pruning.guided.candidates`.

Every candidate of the final ranking is scored as it would be saved: cut,
the layers reading its cut channels refitted on all the batches
(:class:`~vorn.pruning.compensation.ConsumerRefit`, the unpruned model's
outputs taken once), re-estimated where the scorer says so
(:mod:`~vorn.pruning.guided.scoring`). Screening, which sees
:data:`DEFAULT_CANDIDATES` configurations, scores on
:data:`SCREENING_BATCHES` batches without a refit (re-estimated instead;
:data:`SCREENING_POSITIONS` turns on a cheap refit there: it cost 2.4 times
the time on the bench for the same choice). The chosen configuration
is rebuilt by the final ranking's own scorer (the same steps, the same
drawn positions: the same weights), optionally recovered
(:func:`~vorn.pruning.compensation.recover`, which keeps its best-scored
weights, never scoring below the model it started from), and saved.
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
from vorn.pruning.base.threads import torch_threads
from vorn.pruning.compensation import ConsumerRefit, RefitReport, held_memory, recover
from vorn.pruning.compensation.refit import MAX_POSITIONS
from vorn.pruning.counting.rates import equal_rate_counts, labels_for_counts
from vorn.pruning.guided import candidates as ranking
from vorn.pruning.guided import proposals
from vorn.pruning.guided.data import user_score
from vorn.pruning.guided.on_workers import Passes, data_phase
from vorn.pruning.guided.scoring import Counts, Ranked, Scorer, laid_out
from vorn.pruning.processes.allocator import freed_memory_kept
from vorn.pruning.processes.cores import cores_for
from vorn.pruning.pruning_info import Label, ModelPruningInfo

#: Distinct configurations the outer loop screens by default.
DEFAULT_CANDIDATES = 40
#: Batches a screening re-estimates on, and as many it scores on: the
#: final ranking uses them all.
SCREENING_BATCHES = 8
#: Positions per layer a screening's refit fits on (the final ranking's: the refit's default);
#: 0: screening does not refit (its candidates are re-estimated instead).
SCREENING_POSITIONS = 0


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
    recovery: Optional[Tuple[int, float, float]] = None  # steps, score before, score of the model kept
    recovery_seconds: float = 0.0
    labels: List[Label] = field(default_factory=list)
    criterion: str = "magnitude"  # what chose the channels
    steps: Dict[str, float] = field(default_factory=dict)  # the saved model's score after each step, in order
    refit: Optional[Dict[str, float]] = None  # the saved model's refit: layers refitted, rejected, left alone
    recovery_kept: Optional[str] = None  # which model recovery kept, and why
    # the chosen configuration as the final ranking scored it, which the saved model is made from
    ranked: Optional[Ranked] = field(default=None, repr=False, compare=False)

    @property
    def equal_rate(self) -> ranking.Candidate:
        return next(c for c in self.candidates if c.name == "equal-rate")


@contextlib.contextmanager
def passes_here(count: int) -> Iterator[None]:
    """PyTorch on ``count`` threads, and freed memory kept for reuse, for the
    block: the passes over the data in this process before and after the
    candidates are chosen on the workers (on a ResNet-50 at 224 px, the
    refit's unpruned outputs took 100 s on six threads with malloc's own
    settings, 19 s with freed memory kept)."""
    with torch_threads(count), freed_memory_kept():
        yield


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
                 budget: int, seed: int, workers: Optional[int], engine: str = "process",
                 engine_options: Optional[Dict[str, Any]] = None, device: str = "cpu", refit: bool = True,
                 recover_lr: Optional[float] = None, recovery_batches: Optional[Sequence[Any]] = None) -> None:
        self.device = devices.resolve_device(device)
        on_cpu = self.device.type == "cpu"
        self.model, self.info = model, info
        self.batches = list(batches) if on_cpu else devices.batches_to_device(batches, self.device)
        self.on_device = model if on_cpu else devices.model_to_device(copy.deepcopy(model), self.device)
        self.recover_steps, self.budget, self.seed = recover_steps, budget, seed
        # worker processes cannot use a CUDA context made in this process
        self.workers = workers if on_cpu else 1
        # the passes made here (workers None: one per CPU of a Ray cluster) on at most this machine's cores
        self.threads = cores_for(workers)
        self.engine, self.engine_options = engine, dict(engine_options or {})
        self.recover_lr = recover_lr
        self.recovery_batches = (recovery_batches if recovery_batches is None or on_cpu
                                 else devices.batches_to_device(recovery_batches, self.device))
        self.reestimate = reestimate and has_batch_norm(model)
        every = self.batches if self.reestimate else []
        moved: Dict[str, Any] = dict(device=None if on_cpu else self.device, on_device=self.on_device)
        with passes_here(self.threads):
            final_refit = self._refit(self.batches, MAX_POSITIONS) if refit else None
            self.final = Scorer(model, info, every, self.batches, evaluate, final_refit, **moved)
            if len(self.batches) >= 2:
                # screening re-estimates (or refits) on some batches and scores on as many others
                every_other = self.batches[0::2][:SCREENING_BATCHES], self.batches[1::2][:SCREENING_BATCHES]
                screen_refit = (self._refit(every_other[0], SCREENING_POSITIONS)
                                if refit and SCREENING_POSITIONS else None)
                taken = None if self.final.reference is None else self.final.reference[1::2][:SCREENING_BATCHES]
                self.screen = Scorer(model, info, every_other[0] if self.reestimate else [], every_other[1], evaluate,
                                     screen_refit, reference=taken, **moved)
            else:
                self.screen = self.final
        with passes_here(self.threads):
            self.unpruned_score = (user_score(evaluate, copy.deepcopy(self.on_device)) if evaluate is not None
                                   else self.final.reference_score())
        self.count: Optional[proposals.CountCost] = None

    def _refit(self, batches: Sequence[Any], max_positions: int) -> Optional[ConsumerRefit]:
        """A refit on ``batches``; None where they hold a single sample, too few to fit and check on."""
        if sum(len(batch_input(b)) for b in batches) < 2:
            return None
        return ConsumerRefit(self.on_device, self.info, batches, seed=self.seed, max_positions=max_positions)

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
        passes = Passes(proposals.Proposer(self.model, info, rate, target, size, self.count), self.screen,
                        self.final.ranked)
        ranked: Dict[Counts, Ranked] = {}

        def run(kind: str, items: Sequence[Any], done: Callable[[int], None] = lambda n: None) -> List[Any]:
            results = phase.map(kind, items, done)
            if kind != "final":
                return results
            ranked.update((tuple(counts), result) for counts, result in zip(items, results))
            return [result.score for result in results]

        refits = [scorer.refit for scorer in (self.final, self.screen) if scorer.refit is not None]
        # workers beyond a map's tasks would only hold the model and batches
        workers = None if self.workers is None else min(self.workers, ranking.MOST_TASKS)
        # the slots before the workers: forked ones inherit them, the others receive them with the passes
        with held_memory.bounded(refits), data_phase(passes, workers, self.engine, **self.engine_options) as phase:
            choice = ranking.choose(
                matching=ranking.Matching(info, cost, target), mflops_of=real, equal_rate=equal,
                first_search=proposals.removed_counts(info, first_labels),
                start_log_weights=np.log(proposals.neutral_weights(info, equal, cost)),
                run=run, seeds=lambda start, n: proposals.proposal_seeds(self.seed, n, start),
                budget=self.budget, seed=self.seed, stream=report,
            )
        return GuidedOutcome(
            score_kind=self.final.kind, unpruned_score=self.unpruned_score, candidates=choice.candidates,
            chosen=choice.chosen, screened=choice.screened, seconds=time.monotonic() - start,
            fitted_count=self.count is not None, labels=labels_for_counts(info, choice.chosen.counts),
            criterion=info.criterion, ranked=ranked.get(tuple(choice.chosen.counts)),
        )

    def chosen_model(self, outcome: GuidedOutcome, report: Optional[TextIO] = None) -> nn.Module:
        """The chosen configuration's model, made as the final ranking scored it and, if asked,
        recovered; ``outcome`` gets the score after each step. Recovery's progress goes to ``report``."""
        with passes_here(self.threads if self.workers != 1 else 1):
            made = self.final.stages(outcome.chosen.counts, ranked=outcome.ranked)
            outcome.ranked = None  # its tensors are the model's now
            outcome.steps = dict(made.scores)
            if made.refit is not None:
                outcome.refit = refit_summary(made.refit)
            if self.recover_steps > 0:
                self._recover(made.model, outcome, report)
        # counted, measured and saved on the CPU, contiguous
        return laid_out(devices.model_to_device(made.model, "cpu"), torch.contiguous_format)

    def _recover(self, pruned: nn.Module, outcome: GuidedOutcome, report: Optional[TextIO]) -> None:
        progress = None if report is None else (lambda line: print(f"guided search: {line}", file=report, flush=True))
        batches = self.batches if self.recovery_batches is None else self.recovery_batches
        result = recover(pruned, self.on_device, batches, self.recover_steps, lr=self.recover_lr,
                         score=self.final.score, progress=progress)
        outcome.recovery = (self.recover_steps, result.score_before, result.score_after)
        outcome.recovery_seconds = result.seconds
        outcome.steps["recovery"] = result.score_after
        if result.best_step == 0:
            why = f"stopped early: {result.stopped}" if result.stopped else "no scored step beat it"
            outcome.recovery_kept = f"the model before recovery ({why}; score {result.score_before:.4f})"
        else:
            outcome.recovery_kept = (f"the model after step {result.best_step} of {self.recover_steps}, the best scored "
                                     f"({result.score_after:.4f}, against {result.score_before:.4f} before)")


def refit_summary(report: RefitReport) -> Dict[str, float]:
    return {"refitted": report.refitted, "rejected": report.rejected, "left_alone": len(report.left_alone),
            "seconds": round(report.seconds, 2)}
