"""Choosing among candidates by their score: FLOP matching, the outer loop
and the final ranking, with stand-in scores and counts; the count from
channel counts and the weighted criteria on a real model."""

import io

import numpy as np
import pytest

from vorn.pruning.base import bounds
from vorn.pruning.example_models import example_input, plain_convnet, residual_net
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo
from vorn.pruning.guided import on_workers
from vorn.pruning.search import candidates, proposals, rates

SIZE = 16


@pytest.fixture(scope="module")
def info():
    return ModelPruningInfo.from_model(plain_convnet(), example_input(size=SIZE))


def linear_cost(info):
    """MFLOPs falling with every channel removed, more for the wider gates."""
    return lambda counts: 100.0 - sum(0.05 * gate.size / 32 * c for gate, c in zip(info.gates, counts))


def test_matching_reaches_the_target_within_the_bounds(info):
    cost = linear_cost(info)
    target = cost([0] * len(info.gates)) * 0.7
    matching = candidates.Matching(info, cost, target)
    most = [bounds.most_removed(gate.size) for gate in info.gates]
    generator = np.random.default_rng(0)
    for start in ([0] * len(most), most, [m // 3 for m in most]):
        matched = matching.matched(start)
        assert matching.within(matched) and all(0 <= c <= m for c, m in zip(matched, most))
    for _ in range(5):
        drawn = matching.random(generator)
        assert drawn is not None and matching.within(drawn) and all(0 <= c <= m for c, m in zip(drawn, most))
    assert candidates.Matching(info, cost, 1.0).random(generator) is None  # out of reach


def run_choice(info, screen, final, mflops_of=None, budget=12):
    cost = linear_cost(info)
    target = cost([0] * len(info.gates)) * 0.6
    matching = candidates.Matching(info, cost, target)
    most = [bounds.most_removed(gate.size) for gate in info.gates]
    proposed = []

    def propose(item):
        weights, seed = item
        proposed.append(seed)
        return tuple(int(c) for c in np.random.default_rng(seed).integers(0, np.array(most) + 1))

    choice = candidates.choose(
        matching=matching, mflops_of=mflops_of or cost, equal_rate=tuple(m // 2 for m in most),
        first_search=tuple(most), start_log_weights=np.zeros(len(most)),
        run=on_workers.DataPhase(on_workers.Passes(propose, screen, final), workers=1).map,
        seeds=lambda start, n: list(range(start, start + n)), budget=budget, seed=0,
    )
    return choice, matching, proposed


def preference(counts):
    """A score that likes the later gates pruned."""
    return float(np.dot(counts, np.arange(len(counts))))


def test_the_equal_rate_is_always_ranked_and_the_best_scored_is_chosen(info):
    choice, matching, proposed = run_choice(info, preference, preference)
    names = [c.name for c in choice.candidates]
    assert names.count("equal-rate") == 1 and "search-1" in names
    assert sum(name.startswith("random-") for name in names) == candidates.RANDOM_CANDIDATES
    assert all(matching.within(c.counts) for c in choice.candidates)
    assert choice.chosen.score == max(c.score for c in choice.candidates)
    assert choice.screened == 12 and len(set(proposed)) == len(proposed)

    # scores all alike: the equal rate, ranked first, keeps its place
    tied, _, _ = run_choice(info, preference, lambda counts: 0.5)
    assert tied.chosen.name == "equal-rate"


def test_a_planted_bad_configuration_never_wins(info):
    choice, _, _ = run_choice(info, preference, preference)
    planted = choice.chosen.counts

    # screened best but worst on all the data: it reaches the ranking, and loses it
    worst_on_all = lambda counts: -1e9 if counts == planted else preference(counts)  # noqa: E731
    choice, _, _ = run_choice(info, preference, worst_on_all)
    assert any(c.counts == planted for c in choice.candidates) and choice.chosen.counts != planted

    # best on every score but off the FLOP target as really counted
    cost = linear_cost(info)
    off_target = lambda counts: cost(counts) * (1.02 if counts == planted else 1.0)  # noqa: E731
    choice, _, _ = run_choice(info, preference, preference, mflops_of=off_target)
    assert choice.chosen.counts != planted


def loop_screening_the_first_alone(matching, first, start_log_weights, run, seeds, budget, generator):
    """The outer loop as it was when the first configuration had a map of its own before round 1:
    what the loop must still propose, screen and steer by, call for call."""
    screened = {}

    def screen_new(proposals):
        new = [c for c in dict.fromkeys(proposals) if c not in screened]
        screened.update(zip(new, (float(score) for score in run("screen", new, lambda n: None))))

    screen_new([first])
    steering = candidates.Steering(start_log_weights, generator, population=candidates.POPULATION)
    made = 1
    while len(screened) < budget and steering.rounds < 3 * budget:
        points = steering.draw(min(steering.population, budget - len(screened)))
        items = list(zip((np.exp(p) for p in points), seeds(made, len(points))))
        made += len(points)
        proposals = [matching.matched(c) for c in run("propose", items, lambda n: None)]
        screen_new(proposals)
        steering.update([(point, screened[c]) for point, c in zip(points, proposals)])
    return screened


class RecordedRun:
    """A data phase's ``run`` that records every map; some proposals repeat, some are the first."""

    def __init__(self, matching, first_search):
        self.matching, self.first_search, self.maps = matching, first_search, []

    def __call__(self, kind, items, done):
        self.maps.append((kind, [(weights.tolist(), seed) for weights, seed in items] if kind == "propose"
                          else list(items)))
        done(len(items))
        if kind == "propose":
            return [self.first_search if seed % 4 == 0 else self.drawn(seed // 8 if seed % 4 == 1 else seed)
                    for _, seed in items]
        return [preference(counts) for counts in items]

    def drawn(self, seed):  # on the target already: matching leaves it as it is
        return self.matching.random(np.random.default_rng(seed))


@pytest.mark.parametrize("budget", [1, 2, 9, 20])
def test_the_first_is_screened_with_round_one_and_everything_else_is_as_when_it_was_screened_alone(
        info, monkeypatch, budget):
    cost = linear_cost(info)
    matching = candidates.Matching(info, cost, cost([0] * len(info.gates)) * 0.6)
    most = [bounds.most_removed(gate.size) for gate in info.gates]
    first_search = tuple(m // 3 for m in most)
    first = matching.matched(first_search)
    steered = []

    class RecordedSteering(candidates.Steering):
        def update(self, tried):
            steered.append([(point.tolist(), score) for point, score in tried])
            super().update(tried)

    monkeypatch.setattr(candidates, "Steering", RecordedSteering)
    runs, results, generators = {}, {}, {}
    for loop in ("alone", "with round one"):
        runs[loop], generators[loop], steered[:] = RecordedRun(matching, first_search), np.random.default_rng(5), []
        arguments = (matching, first, np.zeros(len(most)), runs[loop], lambda start, n: list(range(start, start + n)),
                     budget, generators[loop])
        screened = (loop_screening_the_first_alone(*arguments) if loop == "alone"
                    else candidates._outer_loop(*arguments, io.StringIO()))
        results[loop] = list(screened.items()), list(steered)
    before, now = runs["alone"].maps, runs["with round one"].maps

    assert results["with round one"] == results["alone"] and list(results["alone"][0])[0][0] == first
    assert [m for m in now if m[0] == "propose"] == [m for m in before if m[0] == "propose"]
    assert [c for kind, items in now if kind == "screen" for c in items] == [
        c for kind, items in before if kind == "screen" for c in items]
    # the same draws: what the final ranking draws after the loop does not move either
    assert generators["with round one"].bit_generator.state == generators["alone"].bit_generator.state
    if budget == 1:
        assert now == before == [("screen", [first])]
    else:
        assert len(steered) >= 1 and len(results["alone"][0]) == budget
        assert before[:3] == [("screen", [first]), now[0], ("screen", before[2][1])]
        assert now[1] == ("screen", [first, *before[2][1]])  # one map for the first and round one's proposals
        assert len(now) == len(before) - 1


@pytest.mark.parametrize("factory", [plain_convnet, residual_net])
def test_the_count_from_channel_counts_is_the_real_count(factory):
    model = factory()
    info = ModelPruningInfo.from_model(model, example_input(size=SIZE))

    def real(labels):
        return rates.mflops(prune_model(model=model, pruning_info=info, prune_labels=labels), SIZE)

    count = proposals.CountCost.fit(info, real)
    assert count is not None
    generator = np.random.default_rng(1)
    for _ in range(4):
        counts = [int(generator.integers(0, bounds.most_removed(g.size) + 1)) for g in info.gates]
        assert count(counts) == real(rates.labels_for_counts(info, counts))  # the same float, bit for bit


def test_a_count_that_is_not_of_degree_two_is_refused(info):
    cubic = lambda labels: 1.0 + (len(labels) / 10) ** 3  # noqa: E731
    assert proposals.CountCost.fit(info, cubic) is None


def test_weighted_criteria_keep_each_gates_order_and_scale_it_by_its_weight(info):
    weights = np.array([4.0, 1.0, 1.0, 0.5, 2.0])
    weighted = proposals.weighted_criteria(info, weights)
    assert sum(record["criteria"].sum() for record in weighted.values()) == pytest.approx(proposals.CRITERIA_SUM)
    tops = np.array([record["criteria"].max() for record in weighted.values()])
    np.testing.assert_allclose(tops / tops[1], weights / weights[1])
    for record, gate in zip(weighted.values(), info.gates):
        np.testing.assert_array_equal(np.argsort(record["criteria"]), np.argsort(gate.criteria))
        # the gate's channels rise evenly: the same labels go for a count as with its own criteria
        np.testing.assert_allclose(np.diff(np.sort(record["criteria"])), record["criteria"].min())
