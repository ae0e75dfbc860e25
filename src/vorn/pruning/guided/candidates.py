"""Choosing a configuration by its score on data.

Three kinds of candidate meet in a final ranking, every one matched to
the FLOP target within :data:`TOLERANCE`:

- ``equal-rate``: every gate pruned by the same share;
- ``random-k``: shares drawn at random, scaled to the target;
- ``search-k``: what ``genetic_selection`` finds with its criteria
  weighted per gate (:mod:`vorn.pruning.guided.proposals`); ``search-1``
  is its search as given, the others come from an outer loop that moves
  the weights towards those whose configurations scored best: an
  evolution strategy on the log-weights, started from the weights under
  which the equal rate is where the search would stop, that screens every
  proposal on data.

The best screened proposals, the equal rate and the random ones are then
scored alike on all the data and the best of them is chosen, so the
choice is never worse than the equal rate on that score.
"""

import io
import math
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO, Tuple

import numpy as np

from vorn.pruning.engine import bounds
from vorn.pruning.guided.progress import CandidateProgress
from vorn.pruning.pruning_info import ModelPruningInfo

Counts = Tuple[int, ...]
#: ``run(kind, items, done)``: the data phase's pass ``kind`` ("propose",
#: "screen" or "final") on each item, in order, ``done(n)`` as n are done
#: (:meth:`vorn.pruning.guided.on_workers.DataPhase.map`).
Run = Callable[[str, Sequence[Any], Callable[[int], None]], List[Any]]
#: How far from the target a candidate's FLOPs may be, relative to it.
TOLERANCE = 0.005
RANDOM_CANDIDATES = 3
FINALISTS = 4  # screened proposals that reach the final ranking
_STEP = 0.5  # first spread of the log-weights
_STEP_DECAY = 0.85
#: Proposals per round of the outer loop: the same on any number of
#: workers, so that the choice is.
POPULATION = 8
#: The most tasks one map of the data phase holds (a round's proposals with
#: the first configuration, or the final ranking): more workers would wait.
MOST_TASKS = max(POPULATION + 1, 2 + FINALISTS + RANDOM_CANDIDATES)


@dataclass
class Candidate:
    name: str
    counts: Counts
    mflops: float
    score: Optional[float] = None  # in the final ranking
    screening: Optional[float] = None  # in the outer loop (search-k only)


@dataclass
class Choice:
    candidates: List[Candidate]  # the final ranking's, in the order they were made
    chosen: Candidate
    screened: int  # distinct proposals screened


class Matching:
    """Configurations within the search's bounds, moved to the FLOP target."""

    def __init__(self, info: ModelPruningInfo, cost: Callable[[Sequence[int]], float], target: float) -> None:
        self.sizes = [gate.size for gate in info.gates]
        self.most = [bounds.most_removed(size) for size in self.sizes]
        self.cost, self.target = cost, target

    def deviation(self, counts: Sequence[int]) -> float:
        return (self.cost(counts) - self.target) / self.target

    def matched(self, counts: Sequence[int]) -> Counts:
        """``counts`` moved to the target one channel at a time: removed
        from the gate that keeps the largest share while the FLOPs are
        above the target, given back to the one that keeps the smallest
        while below, except that a step landing within the tolerance is
        taken first. The closest configuration met if none is within it."""
        current = [min(max(int(c), 0), m) for c, m in zip(counts, self.most)]
        best, best_miss, seen = tuple(current), math.inf, set()
        while tuple(current) not in seen:
            seen.add(tuple(current))
            miss = self.deviation(current)
            if abs(miss) < best_miss:
                best, best_miss = tuple(current), abs(miss)
            if abs(miss) <= TOLERANCE:
                break
            step = 1 if miss > 0 else -1
            movable = [g for g in range(len(current)) if 0 <= current[g] + step <= self.most[g]]
            if not movable:
                break
            kept = {g: (self.sizes[g] - current[g]) / self.sizes[g] for g in movable}
            # the evenest step first: the largest kept share loses, the smallest gains
            movable.sort(key=lambda g: -kept[g] * step)
            landing = [g for g in movable if abs(self.deviation(_moved(current, g, step))) <= TOLERANCE]
            current[(landing or movable)[0]] += step
        return best

    def random(self, generator: np.random.Generator) -> Optional[Counts]:
        """Removal shares drawn at random, scaled together to the target; None if they cannot reach it."""
        shares = generator.uniform(0.0, 1.0, len(self.sizes))

        def counts_at(scale: float) -> List[int]:
            return [min(m, int(scale * share * m)) for share, m in zip(shares, self.most)]

        low, high = 0.0, 1.0 / max(float(shares.min()), 1e-3)
        if self.cost(counts_at(high)) > self.target * (1 + TOLERANCE):
            return None
        for _ in range(40):
            middle = (low + high) / 2
            low, high = (middle, high) if self.cost(counts_at(middle)) > self.target else (low, middle)
        return self.matched(counts_at(high))

    def within(self, counts: Sequence[int]) -> bool:
        return abs(self.deviation(counts)) <= TOLERANCE


class Steering:
    """The outer loop's evolution strategy on the per-gate log-weights:
    each round draws a population around the mean, and the mean moves to
    the rank-weighted mean of the best half of every proposal screened."""

    def __init__(self, start: np.ndarray, generator: np.random.Generator, population: int) -> None:
        self.mean, self.generator, self.population = np.asarray(start, dtype=float), generator, population
        self.step = _STEP
        self.tried: List[Tuple[np.ndarray, float]] = []
        self.rounds = 0

    def draw(self, count: int) -> List[np.ndarray]:
        noise = self.generator.standard_normal((count, len(self.mean)))
        if self.rounds == 0:
            noise[0] = 0.0  # the start itself
        return [self.mean + self.step * row for row in noise]

    def update(self, tried: Sequence[Tuple[np.ndarray, float]]) -> None:
        self.tried.extend(tried)
        best = sorted(self.tried, key=lambda pair: -pair[1])[: max(1, self.population // 2)]
        ranks = np.log(len(best) + 0.5) - np.log(np.arange(1, len(best) + 1))
        self.mean = np.sum([weight * point for weight, (point, _) in zip(ranks / ranks.sum(), best)], axis=0)
        self.step *= _STEP_DECAY
        self.rounds += 1


def choose(
    *,
    matching: Matching,
    mflops_of: Callable[[Counts], float],
    equal_rate: Counts,
    first_search: Counts,
    start_log_weights: np.ndarray,
    run: Run,
    seeds: Callable[[int, int], List[int]],
    budget: int,
    seed: int,
    stream: Optional[TextIO] = None,
) -> Choice:
    """Runs the outer loop and the final ranking (see the module's docstring).

    ``run("propose", [(weights, seed), ...])`` makes weighted module
    searches, ``run("screen", ...)`` and ``run("final", ...)`` score
    configurations; ``budget`` bounds the distinct proposals screened;
    ``mflops_of`` is the real count of a configuration. The progress goes
    to ``stream``.
    """
    stream = stream if stream is not None else io.StringIO()
    generator = np.random.default_rng(seed)
    first = matching.matched(first_search)
    screened = _outer_loop(matching, first, start_log_weights, run, seeds, budget, generator, stream)
    finalists = [Candidate("equal-rate", matching.matched(equal_rate), 0.0)]
    names = {counts: f"search-{number}" for number, counts in enumerate(screened, start=1)}
    best_screened = sorted(screened, key=lambda counts: -screened[counts])[:FINALISTS]
    for counts in dict.fromkeys([first, *best_screened]):
        finalists.append(Candidate(names[counts], counts, 0.0, screening=screened[counts]))
    drawn = (matching.random(generator) for _ in range(4 * RANDOM_CANDIDATES))
    fresh = [c for c in dict.fromkeys(drawn) if c is not None and c not in {f.counts for f in finalists}]
    for number, counts in enumerate(fresh[:RANDOM_CANDIDATES], start=1):
        finalists.append(Candidate(f"random-{number}", counts, 0.0))
    progress = CandidateProgress("ranking on all the data", len(finalists), stream)
    for candidate, score in zip(finalists, run("final", [c.counts for c in finalists], progress.done)):
        candidate.score, candidate.mflops = float(score), mflops_of(candidate.counts)
    progress.finish()
    on_target = [c for c in finalists if abs(c.mflops - matching.target) <= TOLERANCE * matching.target]
    # the first best wins a tie: the equal rate comes first
    chosen = max(on_target or finalists, key=lambda c: c.score if c.score is not None else -math.inf)
    return Choice(finalists, chosen, len(screened))


def _outer_loop(
    matching: Matching, first: Counts, start_log_weights: np.ndarray, run: Run,
    seeds: Callable[[int, int], List[int]], budget: int, generator: np.random.Generator, stream: TextIO,
) -> Dict[Counts, float]:
    """The distinct configurations screened, in the order they were proposed, with their scores."""
    start = time.monotonic()
    screened: Dict[Counts, float] = {}
    progress = CandidateProgress("screening", budget, stream)

    def screen_new(proposals: Sequence[Counts]) -> None:
        new = [c for c in dict.fromkeys(proposals) if c not in screened]
        screened.update(zip(new, (float(score) for score in run("screen", new, progress.done))))

    steering = Steering(start_log_weights, generator, population=POPULATION)
    # the first round's proposals do not depend on the first's score: one map screens them all
    waiting = [first]
    made = 1
    while len(screened) + len(waiting) < budget and steering.rounds < 3 * budget:
        points = steering.draw(min(steering.population, budget - len(screened) - len(waiting)))
        items = list(zip((np.exp(p) for p in points), seeds(made, len(points))))
        made += len(points)
        proposals = [matching.matched(c) for c in run("propose", items, lambda n: None)]
        screen_new([*waiting, *proposals])
        waiting = []
        steering.update([(point, screened[c]) for point, c in zip(points, proposals)])
        progress.note(f"round {steering.rounds}: {len(screened)} configurations screened, "
                      f"best {max(screened.values()):.4f} ({time.monotonic() - start:.0f} s)")
    if waiting:  # a budget of one: the first alone
        screen_new(waiting)
    progress.finish()
    return screened


def _moved(counts: Sequence[int], gate: int, step: int) -> List[int]:
    moved = list(counts)
    moved[gate] += step
    return moved
