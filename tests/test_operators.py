"""Two-point crossover and per-gate mutation."""
import random
from collections import Counter

import numpy as np
import pytest

GATES = [24, 40, 100, 300, 64]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("gates", [2, 3, 5, 12])
def test_crossover_matches_reference(both, make_individual, gates, seed):
    def call(m):
        a = make_individual(np.arange(gates))
        b = make_individual(np.arange(100, 100 + gates))
        return m.cxTwoPointCopy(a, b), a, b

    got, _ = both(call, seed=seed)
    result, a, b = got.value
    assert type(result) is tuple and len(result) == 2
    assert result[0] is a and result[1] is b
    assert got.py_consumed and not got.np_consumed


@pytest.mark.parametrize("gates", [2, 5])
def test_crossover_swaps_one_run_of_gates_after_the_first(gs, make_individual, gates):
    first, second = np.arange(1, gates + 1), np.arange(1, gates + 1) + 100
    runs = Counter()
    random.seed(11)
    for _ in range(2000):
        a, b = make_individual(first), make_individual(second)
        gs.cxTwoPointCopy(a, b)
        swapped = np.flatnonzero(a[0] != first)
        np.testing.assert_array_equal(a[0][swapped], second[swapped])
        np.testing.assert_array_equal(b[0], np.where(a[0] == first, second, first))
        assert swapped.size and swapped[0] >= 1 and np.all(np.diff(swapped) == 1)
        runs[swapped[0], swapped[-1] + 1] += 1
    pairs = {(p1, p2) for p1 in range(1, gates) for p2 in range(p1 + 1, gates + 1)}
    assert set(runs) == pairs
    expected = 2000 / len(pairs)
    assert all(0.6 * expected < n < 1.4 * expected for n in runs.values())


def _same_object_twice():
    x = np.arange(8).reshape(1, 8)
    return x, x


def _reversed_view():
    x = np.arange(8).reshape(1, 8)
    return x, x[:, ::-1]


@pytest.mark.parametrize(
    "pair",
    [
        _same_object_twice,
        _reversed_view,
        lambda: (np.arange(10).reshape(2, 5), np.arange(10, 20).reshape(2, 5)),
        lambda: ([[1, 2, 3]], [[4, 5, 6]]),
        lambda: (np.arange(3).reshape(1, 3), np.arange(8).reshape(1, 8)),
    ],
    ids=["same-object", "reversed-view", "two-rows", "lists", "unequal-lengths"],
)
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_crossover_copies_both_segments_before_writing(both, pair, seed):
    # Overlapping inputs show whether a segment was overwritten before it was
    # copied; all rows of a two-row array take part in the exchange.
    def call(m):
        a, b = pair()
        m.cxTwoPointCopy(a, b)
        return a, b

    both(call, seed=seed)


@pytest.mark.parametrize("gates", [0, 1])
def test_crossover_of_fewer_than_two_gates_exchanges_nothing(both, gs, make_individual, gates):
    # no run after the first gate to exchange: both stay as they are and no draw is made
    inds = {}

    def call(m):
        inds[m] = make_individual(np.arange(gates)), make_individual(np.arange(gates) + 5)
        return m.cxTwoPointCopy(*inds[m])

    got, _ = both(call)
    assert got.error is None and not got.py_consumed and not got.np_consumed
    a, b = inds[gs]
    assert got.value[0] is a and got.value[1] is b
    np.testing.assert_array_equal(a[0], np.arange(gates))
    np.testing.assert_array_equal(b[0], np.arange(gates) + 5)


@pytest.mark.parametrize("seed", [0, 3, 99])
@pytest.mark.parametrize("proba", [0, 0.3, 0.5, 1, 1.0, np.float64(0.5)])
def test_mutation_matches_reference(both, make_criteria, make_individual, proba, seed):
    def call(m):
        ind = make_individual([1, 2, 3, 4, 5])
        result = m.mutate_individual(ind, criteria_label=make_criteria(GATES), mutate_single_gate_proba=proba)
        return result, ind

    got, _ = both(call, seed=seed)
    result, ind = got.value
    assert type(result) is tuple and len(result) == 1 and result[0] is ind
    assert got.np_consumed and not got.py_consumed


def test_mutation_extremes(gs, make_criteria, make_individual):
    criteria_label = make_criteria(GATES)
    np.random.seed(4)
    fresh = gs.initialize_pruning_configuration(criteria_label)
    np.random.choice([0, 1], size=(len(GATES),), p=[1, 0])
    state_after = np.random.get_state()

    np.random.seed(4)
    ind = make_individual([0] * len(GATES))
    gs.mutate_individual(ind, criteria_label, 1)
    np.testing.assert_array_equal(ind[0], fresh)

    np.random.seed(4)
    ind = make_individual([0] * len(GATES))
    gs.mutate_individual(ind, criteria_label, 0)
    np.testing.assert_array_equal(ind[0], [0] * len(GATES))
    # probability 0 still draws a fresh configuration and a full mask
    np.testing.assert_array_equal(np.random.get_state()[1], state_after[1])
    assert np.random.get_state()[2] == state_after[2]


def test_mutation_changes_row_zero_only(both):
    def call(m):
        ind = np.zeros((2, 3), dtype=int)
        m.mutate_individual(ind, {"a": {"criteria": np.ones(30)}, "b": {"criteria": np.ones(60)}, "c": {"criteria": np.ones(90)}}, 1)
        return ind

    got, _ = both(call)
    assert got.value[0].all() and not got.value[1].any()


def test_mutation_uses_the_bound_configuration_function(both, patch_both, recorder, make_individual):
    criteria_label = {"anything": {}}
    fakes = patch_both("initialize_pruning_configuration", lambda: recorder(returns=np.array([70, 80, 90])))
    got, _ = both(lambda m: m.mutate_individual(make_individual([1, 2, 3]), criteria_label, 1.0)[0])
    np.testing.assert_array_equal(got.value[0], [70, 80, 90])
    for fake in fakes:
        ((args, kwargs),) = fake.calls
        assert len(args) == 1 and args[0] is criteria_label and kwargs == []


@pytest.mark.parametrize(
    "counts, row, proba",
    [
        (GATES, [1, 2, 3, 4, 5], 1.5),
        (GATES, [1, 2, 3, 4, 5], -0.1),
        (GATES, [1, 2, 3, 4, 5], "a"),
        ([40, 17, 40], [1, 2, 3], 0.5),
        ([40, 40, 40], [1, 2], 0.5),
        ([40, 40], [1, 2, 3], 0.5),
    ],
    ids=["proba-above-one", "proba-negative", "proba-str", "small-gate", "short-row", "long-row"],
)
def test_mutation_errors_leave_the_individual_alone(both, make_criteria, make_individual, counts, row, proba):
    inds = {}

    def call(m):
        inds[m] = make_individual(row)
        return m.mutate_individual(inds[m], make_criteria(counts), proba)

    got, _ = both(call)
    assert got.error is not None
    for ind in inds.values():
        np.testing.assert_array_equal(ind[0], row)
