"""Random initial configurations and the equal-rate baseline."""
from fractions import Fraction

import numpy as np
import pytest

LAYOUTS = [[18], [32, 64, 65, 100], [256, 512, 18, 40], []]


@pytest.mark.parametrize("seed", [0, 1, 12345])
@pytest.mark.parametrize("counts", LAYOUTS)
def test_initial_configuration_matches_reference(both, make_criteria, counts, seed):
    got, _ = both(lambda m: m.initialize_pruning_configuration(criteria_label=make_criteria(counts)), seed=seed)
    # one draw per gate from NumPy's generator (a one-value range draws
    # nothing), none from Python's
    assert got.np_consumed == any(n > 18 for n in counts)
    assert not got.py_consumed
    assert got.value.shape == (len(counts),)


@pytest.mark.parametrize(
    "channels, high",
    [(18, 2), (32, 16), (64, 48), (65, 48), (100, 75), (256, 192), (512, 384)],
)
def test_draws_cover_one_to_high_minus_one(gs, make_criteria, channels, high):
    criteria_label = make_criteria([channels])
    np.random.seed(7)
    draws = {int(gs.initialize_pruning_configuration(criteria_label)[0]) for _ in range(4000)}
    assert draws == set(range(1, high))


def test_mappings_are_asked_through_their_methods(both, make_criteria):
    criteria_label = make_criteria({"z": 30, "a": [0.1, 0.5, 0.3, 0.2] * 5, "m": 100}, overriding=True)
    both(lambda m: m.initialize_pruning_configuration(criteria_label))
    both(lambda m: m.each_layer_same_pruning_rate_individual(criteria_label, 0.3))


def test_repeated_seed_repeats_the_configuration(gs, make_criteria):
    criteria_label = make_criteria([40, 300, 70])
    np.random.seed(5)
    first = gs.initialize_pruning_configuration(criteria_label)
    np.random.seed(5)
    np.testing.assert_array_equal(gs.initialize_pruning_configuration(criteria_label), first)


@pytest.mark.parametrize("counts", [[17], [40, 17, 40], [64, 3]])
def test_gate_of_seventeen_or_fewer_channels_fails(both, make_criteria, counts):
    got, _ = both(lambda m: m.initialize_pruning_configuration(make_criteria(counts)))
    assert isinstance(got.error, ValueError)
    if counts[0] > 17:
        assert got.np_consumed  # the gates before the small one drew already


@pytest.mark.parametrize(
    "criteria_label",
    [
        None,
        {"g": {"label": np.arange(20)}},
        {"g": {"criteria": [0.5] * 30}},
        {"g": {"criteria": 5}},
    ],
    ids=["none", "no-criteria", "list-criteria", "unsized-criteria"],
)
def test_unusual_criteria_dicts_behave_like_reference(both, criteria_label):
    both(lambda m: m.initialize_pruning_configuration(criteria_label))


def test_constants_and_their_rebinding(gs, monkeypatch, make_criteria):
    assert type(gs._MIN_CHANNELS_NUMBER) is int and gs._MIN_CHANNELS_NUMBER == 16
    assert type(gs._MIN_CHANNELS_FRACTION) is float and gs._MIN_CHANNELS_FRACTION == 0.25
    criteria_label = make_criteria([20])
    np.random.seed(3)
    assert {int(gs.initialize_pruning_configuration(criteria_label)[0]) for _ in range(300)} == {1, 2, 3}
    monkeypatch.setattr(gs, "_MIN_CHANNELS_NUMBER", 8)
    assert {int(gs.initialize_pruning_configuration(criteria_label)[0]) for _ in range(300)} == set(range(1, 12))


@pytest.mark.parametrize(
    "name, value",
    [
        ("_MIN_CHANNELS_NUMBER", 8),
        ("_MIN_CHANNELS_NUMBER", 8.0),
        ("_MIN_CHANNELS_NUMBER", np.int8(8)),
        ("_MIN_CHANNELS_NUMBER", 30),
        ("_MIN_CHANNELS_FRACTION", 0.5),
        ("_MIN_CHANNELS_FRACTION", 0),
        ("_MIN_CHANNELS_FRACTION", Fraction(1, 3)),
    ],
)
def test_rebound_constants_behave_like_reference(both, gs, ref, monkeypatch, make_criteria, name, value):
    for module in (gs, ref):
        monkeypatch.setattr(module, name, value)
    both(lambda m: [m.initialize_pruning_configuration(make_criteria([20, 100])) for _ in range(20)])


TWO_GATES = [[0.1, 0.5, 0.3, 0.2], [1.0, 2.0]]


@pytest.mark.parametrize(
    "gates, ratio, expected",
    [
        (TWO_GATES, 0.5, 2.8),
        (TWO_GATES, 0.0, 4.1),
        (TWO_GATES, 1.0, 0.0),
        (TWO_GATES, 1.5, 0.0),
        (TWO_GATES, 1, 0.0),
        (TWO_GATES, -0.5, 2.8),  # negative counts slice from the end
        (TWO_GATES, np.float32(0.5), 2.8),
        ([np.arange(100.0)], 0.29, sum(range(28, 100))),  # 0.29 * 100 truncates to 28
        ([np.arange(100.0)], Fraction(29, 100), sum(range(29, 100))),  # exact product, no float
        ([[3, 1, 2], [5, 4]], 0.5, 2 + 3 + 5),
        ([[7]], 0.0, 7),
        ([], 0.5, 0),
    ],
)
def test_equal_rate_baseline(both, make_criteria, gates, ratio, expected):
    got, _ = both(
        lambda m: m.each_layer_same_pruning_rate_individual(criteria_label=make_criteria(gates), pruning_ratio=ratio)
    )
    assert got.value == pytest.approx(expected)
    assert not got.np_consumed and not got.py_consumed
    if not gates:
        assert type(got.value) is int
    else:
        assert isinstance(got.value, np.generic)


@pytest.mark.parametrize(
    "criteria_label, ratio",
    [
        ({"g": {"criteria": np.arange(4.0)}}, None),
        ({"g": {"criteria": np.arange(4.0)}}, "a"),
        ({"g": {"label": np.arange(4)}}, 0.5),
        (None, 0.5),
    ],
    ids=["ratio-none", "ratio-str", "no-criteria", "no-dict"],
)
def test_equal_rate_baseline_errors(both, criteria_label, ratio):
    got, _ = both(lambda m: m.each_layer_same_pruning_rate_individual(criteria_label, ratio))
    assert got.error is not None
