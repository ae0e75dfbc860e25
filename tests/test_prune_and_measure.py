"""Pruning a copy of the model and measuring it, and the speed-restricted fitness."""
import functools

import numpy as np
import pytest

MODEL, INFO, PRUNED = object(), object(), object()
FLOPS, LATENCY = float("12.5"), float("7.25")

# gate order differs from name order on purpose; labels 0..3, 4..6, 7..8
GATES = {"conv_b": [0.9, 0.1, 0.5, 0.3], "conv_a": [0.2, 0.8, 0.4], "conv_c": [0.7, 0.6]}


@pytest.fixture
def toolkit(patch_both, recorder):
    """Recording fakes for the pruning call and both measurements, on both modules."""
    return {
        "prune": patch_both("prune_model", lambda: recorder(returns=PRUNED)),
        "fvcore": patch_both("test_model_fvcore", lambda: recorder(returns=FLOPS)),
        "latency": patch_both("test_model_latency_estimator", lambda: recorder(returns=LATENCY)),
    }


FVCORE_DEFAULTS = [("size", None), ("bs", 1)]


@pytest.mark.parametrize(
    "row, options, labels, measure, measure_kwargs",
    [
        ([0, 0, 0], {}, [], "fvcore", FVCORE_DEFAULTS),
        ([2, 1, 0], {}, [1, 3, 4], "fvcore", FVCORE_DEFAULTS),
        ([2, 1, 0], {"latency_type": "mac", "size": 224, "bs": 4, "other": "x"}, [1, 3, 4], "fvcore", [("size", 224), ("bs", 4)]),
        ([1, 3, 2], {"latency_type": "cuda", "size": 32}, [1, 4, 5, 6, 7, 8], "latency", [("size", 32), ("latency_type", "cuda"), ("bs", 1)]),
        ([1, 0, 0], {"latency_type": None, "bs": 8}, [1], "latency", [("size", None), ("latency_type", None), ("bs", 8)]),
        ([1, 0, 0], {"latency_type": "MAC"}, [1], "latency", [("size", None), ("latency_type", "MAC"), ("bs", 1)]),
        ([4], {}, [0, 1, 2, 3], "fvcore", FVCORE_DEFAULTS),
        ([0, 0, 1, 5, 5], {}, [8], "fvcore", FVCORE_DEFAULTS),
        ([9, 9, 9], {}, list(range(9)), "fvcore", FVCORE_DEFAULTS),
    ],
)
def test_prunes_the_least_important_channels_and_measures(
    both, same, toolkit, make_criteria, make_individual, row, options, labels, measure, measure_kwargs
):
    got, _ = both(lambda m: m.prune_network_and_measure_speed(make_individual(row), make_criteria(GATES), MODEL, INFO, **options))
    for gs_fake, ref_fake in toolkit.values():
        same(gs_fake.calls, ref_fake.calls)

    ((args, kwargs),) = toolkit["prune"][0].calls
    assert args == () and [key for key, _ in kwargs] == ["model", "pruning_info", "prune_labels", "inplace"]
    kwargs = dict(kwargs)
    assert kwargs["model"] is MODEL and kwargs["pruning_info"] is INFO and kwargs["inplace"] is False
    assert type(kwargs["prune_labels"]) is list and kwargs["prune_labels"] == labels

    used, unused = ("fvcore", "latency") if measure == "fvcore" else ("latency", "fvcore")
    ((args, kwargs),) = toolkit[used][0].calls
    assert len(args) == 1 and args[0] is PRUNED and kwargs == measure_kwargs
    assert toolkit[unused][0].calls == []
    assert got.value is (FLOPS if measure == "fvcore" else LATENCY)
    assert not got.np_consumed and not got.py_consumed


def test_labels_are_deduplicated_and_sorted(both, toolkit, make_criteria, make_individual):
    gates = {"a": [0.1, 0.2, 0.3], "b": [0.3, 0.2, 0.1], "c": [0.5, 0.4]}
    labels = {"a": ["k", "b", "z"], "b": ["q", "z", "b"], "c": ["a", "k"]}
    both(lambda m: m.prune_network_and_measure_speed(make_individual([2, 2, 2]), make_criteria(gates, labels), MODEL, INFO))
    ((_, kwargs),) = toolkit["prune"][0].calls
    assert dict(kwargs)["prune_labels"] == ["a", "b", "k", "z"]


def test_each_gate_goes_through_the_bound_selection(both, gs, ref, same, toolkit, patch_both, recorder, make_criteria, make_individual):
    fakes = patch_both("select_most_useless", lambda: recorder(effect=lambda criteria, label, count: label[-count:][::-1]))
    criteria_label = {}

    def call(m):
        criteria_label[m] = make_criteria(GATES)
        return m.prune_network_and_measure_speed(make_individual([1, 2, 1]), criteria_label[m], MODEL, INFO)

    both(call)
    same(fakes[0].calls, fakes[1].calls)
    for fake, module in zip(fakes, (gs, ref)):
        assert [len(args) for args, _ in fake.calls] == [3, 3, 3]
        for (args, kwargs), gate in zip(fake.calls, criteria_label[module].values()):
            assert args[0] is gate["criteria"] and args[1] is gate["label"] and kwargs == []
            assert type(args[2]) is np.int64  # the row's own element
    ((_, kwargs),) = toolkit["prune"][0].calls
    assert dict(kwargs)["prune_labels"] == [3, 5, 6, 8]


def test_pruning_and_fitness_ask_the_mappings(both, same, toolkit, make_criteria, make_individual):
    criteria_label = make_criteria(GATES, overriding=True)
    both(lambda m: m.prune_network_and_measure_speed(make_individual([1, 2, 1]), criteria_label, MODEL, INFO))
    same(toolkit["prune"][0].calls, toolkit["prune"][1].calls)
    ((_, kwargs),) = toolkit["prune"][0].calls
    # gates backwards (conv_c, conv_a, conv_b), each one's criteria read reversed
    assert dict(kwargs)["prune_labels"] == [2, 4, 6, 7]
    got, _ = both(
        lambda m: m.eval_max_gates_with_performance_penalty(
            make_individual([1, 2, 1]), criteria_label, MODEL, INFO, latency_type="mac", speed_restriction=FLOPS
        )
    )
    assert got.value == (pytest.approx(0.7 + 0.8 + 0.9 + 0.5 + 0.3),)


class Text(str):
    pass


@pytest.mark.parametrize("latency_type", [3, b"mac", Text("mac"), np.str_("mac"), 1.5, ["mac"]])
@pytest.mark.parametrize("positional", [False, True])
def test_latency_type_must_be_exactly_str_or_none(both, toolkit, make_individual, latency_type, positional):
    # criteria_label None would fail in the body: the check comes first
    def call(m):
        if positional:
            return m.prune_network_and_measure_speed(make_individual([1]), None, MODEL, INFO, latency_type)
        return m.prune_network_and_measure_speed(make_individual([1]), None, MODEL, INFO, latency_type=latency_type)

    got, _ = both(call, messages=False)
    assert type(got.error) is TypeError
    message = str(got.error)
    assert "latency_type" in message and "str" in message and type(latency_type).__name__ in message
    assert all(fake.calls == [] for fakes in toolkit.values() for fake in fakes)


@pytest.mark.parametrize("missing", ["criteria", "label"])
def test_gate_without_an_entry(both, toolkit, make_criteria, make_individual, missing):
    def call(m):
        criteria_label = make_criteria(GATES)
        del criteria_label["conv_a"][missing]
        return m.prune_network_and_measure_speed(make_individual([1, 1, 1]), criteria_label, MODEL, INFO)

    got, _ = both(call)
    assert type(got.error) is KeyError and got.error.args == (missing,)
    assert toolkit["prune"][0].calls == []


@pytest.mark.parametrize("failing", ["prune_model", "test_model_fvcore"])
def test_toolkit_and_measurement_errors_propagate_unchanged(gs, monkeypatch, toolkit, make_criteria, make_individual, failing):
    error = RuntimeError("boom")

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(gs, failing, fail)
    with pytest.raises(RuntimeError) as info:
        gs.prune_network_and_measure_speed(make_individual([1, 1, 1]), make_criteria(GATES), MODEL, INFO)
    assert info.value is error


# ---------------------------------------------------------------------------
# Speed-restricted fitness

ONE_GATE = [[0.5, 0.1, 0.3]]
TWO_GATES = [[0.5, 0.1, 0.3], [2.0, 1.0]]
MAC_100 = {"latency_type": "mac", "speed_restriction": 100.0}


@pytest.mark.parametrize(
    "gates, row, options, speed, expected",
    [
        (ONE_GATE, [1], MAC_100, 100.0, 0.8),
        (TWO_GATES, [0, 0], MAC_100, 110.0, 3.9 - 12),
        (TWO_GATES, [0, 0], MAC_100, 90.0, 3.9 - 12),
        (TWO_GATES, [0, 0], MAC_100, 150.0, 3.9 - 300),
        (TWO_GATES, [3, 5], MAC_100, 100.0, 0.0),
        (TWO_GATES, [1], MAC_100, 100.0, 0.8),
        (TWO_GATES, [1, 1, 1], MAC_100, 100.0, 2.8),
        ([], [], MAC_100, 100.0, 0.0),
        ([[1, 2, 3]], [1], {"latency_type": "mac", "speed_restriction": 4}, 6, 5 - 300),
        ([[1.0, 2.0]], [0], {"latency_type": "cuda", "speed_restriction": np.float32(2)}, np.float32(3), 3 - 300),
        ([[1.0, 2.0]], [0], {"latency_type": None, "speed_restriction": 2.0}, 2, 3.0),
        ([[1.0]], [0], {"latency_type": "mac", "speed_restriction": np.float64(0)}, 1.0, -np.inf),
    ],
)
def test_speed_restricted_fitness(both, patch_both, recorder, make_criteria, make_individual, gates, row, options, speed, expected):
    patch_both("prune_network_and_measure_speed", lambda: recorder(returns=speed))
    got, _ = both(lambda m: m.eval_max_gates_with_performance_penalty(make_individual(row), make_criteria(gates), MODEL, INFO, **options))
    assert type(got.value) is tuple and len(got.value) == 1
    assert isinstance(got.value[0], np.generic)
    assert got.value[0] == pytest.approx(expected)


def test_options_pass_through_to_the_measurement(both, gs, ref, same, patch_both, recorder, make_criteria, make_individual):
    fakes = patch_both("prune_network_and_measure_speed", lambda: recorder(returns=5.0))
    individuals, criteria_labels = {}, {}
    options = {"size": 8, "latency_type": "cuda", "bs": 2, "speed_restriction": 5.0, "extra": None}

    def call(m):
        individuals[m], criteria_labels[m] = make_individual([1, 1]), make_criteria(TWO_GATES)
        return m.eval_max_gates_with_performance_penalty(
            individual=individuals[m], criteria_label=criteria_labels[m], model_for_pruning=MODEL, pruning_info=INFO, **options
        )

    both(call)
    same(fakes[0].calls, fakes[1].calls)
    for fake, module in zip(fakes, (gs, ref)):
        ((args, kwargs),) = fake.calls
        assert len(args) == 4 and args[0] is individuals[module] and args[1] is criteria_labels[module]
        assert args[2] is MODEL and args[3] is INFO
        assert kwargs == [("latency_type", "cuda"), ("size", 8), ("bs", 2), ("extra", None)]
    assert options["latency_type"] == "cuda" and options["speed_restriction"] == 5.0


def test_bound_options_survive_repeated_evaluations(gs, patch_both, recorder, make_criteria, make_individual):
    # the search binds the options once and evaluates many individuals
    patch_both("prune_network_and_measure_speed", lambda: recorder(returns=5.0))
    evaluate = functools.partial(
        gs.eval_max_gates_with_performance_penalty,
        criteria_label=make_criteria(TWO_GATES),
        model_for_pruning=MODEL,
        pruning_info=INFO,
        latency_type="mac",
        speed_restriction=5.0,
    )
    assert evaluate(make_individual([0, 0])) == evaluate(make_individual([0, 0])) == (pytest.approx(3.9),)
    assert evaluate.keywords["latency_type"] == "mac" and evaluate.keywords["speed_restriction"] == 5.0


@pytest.mark.parametrize(
    "gates, options, missing",
    [
        (TWO_GATES, {"speed_restriction": 1.0}, "latency_type"),
        (TWO_GATES, {"latency_type": "mac"}, "speed_restriction"),
        (TWO_GATES, {}, "latency_type"),
        ({"a": {"label": [1]}}, {}, "criteria"),  # the criteria sum comes first
    ],
)
def test_fitness_missing_entries(both, patch_both, recorder, make_individual, make_criteria, gates, options, missing):
    fakes = patch_both("prune_network_and_measure_speed", lambda: recorder(returns=1.0))

    def call(m):
        criteria_label = gates if "a" in gates else make_criteria(gates)
        return m.eval_max_gates_with_performance_penalty(make_individual([1, 1]), criteria_label, MODEL, INFO, **options)

    got, _ = both(call)
    assert type(got.error) is KeyError and got.error.args == (missing,)
    assert fakes[0].calls == []


def test_zero_float_restriction_divides_by_zero(both, patch_both, recorder, make_criteria, make_individual):
    patch_both("prune_network_and_measure_speed", lambda: recorder(returns=1.0))
    got, _ = both(
        lambda m: m.eval_max_gates_with_performance_penalty(
            make_individual([0]), make_criteria(ONE_GATE), MODEL, INFO, latency_type="mac", speed_restriction=0.0
        )
    )
    assert type(got.error) is ZeroDivisionError


def test_fitness_through_pruning_and_measuring(both, same, toolkit, patch_both, recorder, make_criteria, make_individual):
    # whole chain: the cost depends on how many labels the toolkit was asked to prune
    patch_both("prune_model", lambda: recorder(effect=lambda **kw: len(kw["prune_labels"])))
    fvcores = patch_both("test_model_fvcore", lambda: recorder(effect=lambda pruned, size, bs: 90.0 - 10 * pruned))
    got, _ = both(
        lambda m: m.eval_max_gates_with_performance_penalty(
            make_individual([2, 1, 0]), make_criteria(GATES), MODEL, INFO, latency_type="mac", speed_restriction=50.0, size=16
        )
    )
    same(fvcores[0].calls, fvcores[1].calls)
    assert fvcores[0].calls == [((3,), [("size", 16), ("bs", 1)])]
    kept = 0.9 + 0.5 + 0.8 + 0.4 + 0.7 + 0.6
    assert got.value[0] == pytest.approx(kept - 1200 * ((60.0 - 50.0) / 50.0) ** 2)


def test_each_evaluation_releases_its_pruned_model(gs, monkeypatch, make_criteria, make_individual):
    import weakref

    class Pruned:
        pass

    alive = []

    def prune(**kwargs):
        pruned = Pruned()
        alive.append(weakref.ref(pruned))
        return pruned

    monkeypatch.setattr(gs, "prune_model", prune)
    monkeypatch.setattr(gs, "test_model_fvcore", lambda model, size, bs: 100.0)
    for _ in range(3):
        gs.eval_max_gates_with_performance_penalty(
            make_individual([1, 2]), make_criteria([30, 40]), MODEL, INFO, latency_type="mac", speed_restriction=100.0
        )
    assert len(alive) == 3 and all(ref() is None for ref in alive)
