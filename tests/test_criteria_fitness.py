"""Choosing the least important channels of a gate, and the plain criteria fitness."""
import numpy as np
import pytest

# Many equal criteria in an array long enough for NumPy's default sort to
# leave its insertion-sort path: the tie order is then not the stable one.
TIES = np.random.default_rng(0).integers(0, 4, 200).astype(float)


@pytest.mark.parametrize(
    "criteria, label, count, expected",
    [
        ([0.3, 0.1, 0.2], [10, 11, 12], 2, [11, 12]),
        ([0.3, 0.1, 0.2], [10, 11, 12], np.int64(2), [11, 12]),
        ([0.3, 0.1, 0.2], [10, 11, 12], 0, []),
        ([0.3, 0.1, 0.2], [10, 11, 12], 3, [11, 12, 10]),
        ([0.3, 0.1, 0.2], [10, 11, 12], 7, [11, 12, 10]),
        ([0.3, 0.1, 0.2], [10, 11, 12], -1, [11, 12]),
        ([0.3, 0.1, 0.2], ["c", "a", "b"], 1, ["a"]),
        ([2, 1, 2, 1], [5, 6, 7, 8], 3, None),
        (TIES, np.arange(1000, 1200), 150, None),
        ([], [], 2, []),
    ],
)
def test_least_important_labels(both, criteria, label, count, expected):
    got, _ = both(lambda m: m.select_most_useless(np.array(criteria), np.array(label), count))
    assert isinstance(got.value, np.ndarray)
    if expected is not None:
        assert got.value.tolist() == expected
    assert got.value.dtype == np.array(label).dtype


def test_least_important_labels_by_keyword(both):
    both(lambda m: m.select_most_useless(prune_channels_num=2, label=np.array([4, 5, 6]), criteria=np.array([3, 2, 1])))


@pytest.mark.parametrize(
    "criteria, label, count",
    [
        (np.array([0.3, 0.1]), [10, 11], 1),
        (np.array([0.3, 0.1]), np.array([10, 11]), 1.0),
        (np.array([0.3, 0.1]), np.array([10]), 2),
        (np.array([0.3, 0.1]), None, 1),
    ],
    ids=["list-labels", "float-count", "short-labels", "no-labels"],
)
def test_least_important_labels_errors(both, criteria, label, count):
    got, _ = both(lambda m: m.select_most_useless(criteria, label, count))
    assert got.error is not None


@pytest.mark.parametrize(
    "gates, index, expected",
    [
        ([[1, 2], [3]], np.array([0, 2]), 4),
        ([[1, 2], [3]], np.array([], dtype=int), 0),
        ([[1.0, 2.0], [3.0]], np.array([True, False, True]), 4.0),
        ([[1.0, 2.5], [3.0, 4.0]], [[0, 3]], 5.0),
        ([[1.0, 2.5, 6.0]], np.array([2, 2]), 12.0),
        ([[0.5, 0.25]], np.array([-1]), 0.25),
    ],
)
def test_plain_fitness(both, make_criteria, gates, index, expected):
    got, _ = both(lambda m: m.eval_max_gates(index, criteria_label=make_criteria(gates)))
    assert type(got.value) is tuple and len(got.value) == 1
    assert got.value[0] == expected
    assert isinstance(got.value[0], np.generic)


def test_plain_fitness_of_an_individual(both, make_criteria, make_individual):
    # indexing with the 1 x G individual itself selects along the concatenation
    got, _ = both(lambda m: m.eval_max_gates(make_individual([0, 3, 4]), make_criteria([[1.0, 2.0], [4.0, 8.0, 16.0]])))
    assert got.value == (25.0,)


def test_plain_fitness_asks_the_mappings(both, make_criteria):
    criteria_label = make_criteria({"z": [1.0, 2.0], "a": [4.0, 8.0, 16.0]}, overriding=True)
    got, _ = both(lambda m: m.eval_max_gates(np.array([0, 3]), criteria_label))
    assert got.value == (18.0,)  # backwards and reversed: [16, 8, 4] then [2, 1]


@pytest.mark.parametrize(
    "criteria_label, index",
    [
        ({"a": {"criteria": np.array([1.0])}, "b": {"label": np.array([1])}}, np.array([0])),
        ({"a": {"criteria": np.array([1.0, 2.0])}}, np.array([2])),
        ({"a": {"criteria": np.array([1.0, 2.0])}}, np.array([True])),
        ({"a": {"criteria": np.array([1.0, 2.0])}}, np.array([0.0])),
        ({}, np.array([0])),
    ],
    ids=["no-criteria", "beyond-end", "short-mask", "float-index", "no-gates"],
)
def test_plain_fitness_errors(both, criteria_label, index):
    got, _ = both(lambda m: m.eval_max_gates(index, criteria_label))
    assert got.error is not None
