"""The native stand-ins for NumPy calls: bit-identical to the Python-call path
on the inputs they take, and out of the way on every input they don't.

Each case runs against the plain-Python baseline (`both`), once with the
module binding NumPy itself (native path where the input allows) and once with
`np` rebound to a copy of NumPy's namespace, which forces the Python-call path."""
import sys
import types

import numpy as np
import pytest

MODEL, INFO = object(), object()


@pytest.fixture(params=["numpy", "numpy-copy"])
def numpy_binding(request, gs, monkeypatch):
    if request.param == "numpy-copy":
        copy = types.ModuleType("numpy")
        copy.__dict__.update(np.__dict__)
        monkeypatch.setattr(gs, "np", copy)
    return request.param


def bits(value):
    return (type(value), np.float64(value).tobytes())


def gate_values(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "random":
        return rng.random(n)
    if kind == "ties":  # few distinct values: ties everywhere, boundaries included
        return rng.integers(0, 4, n).astype(float)
    if kind == "zeros":
        return np.where(rng.random(n) < 0.3, 0.0, rng.random(n))
    if kind == "negative-zero":
        values = rng.random(n)
        values[:: 3] = -0.0
        return values
    if kind == "nan":
        values = rng.random(n)
        values[n // 2 :: 5] = np.nan
        return values
    if kind == "inf":
        values = rng.standard_normal(n) * 1e300
        values[::7] = np.inf
        values[1::7] = -np.inf
        return values
    if kind == "strided":
        return rng.random(2 * n)[::2]
    if kind == "float32":
        return rng.random(n).astype(np.float32)
    if kind == "int":
        return rng.integers(0, 1000, n)
    raise AssertionError(kind)


KINDS = ["random", "ties", "zeros", "negative-zero", "nan", "inf", "strided", "float32", "int"]
SIZES = [1, 7, 8, 9, 17, 127, 128, 129, 255, 256, 1000, 2048, 4099]


def counts_for(n, seed):
    rng = np.random.default_rng(seed)
    return [0, 1, n // 2, n - 1, n, n + 3, -2, int(rng.integers(0, n + 1))]


def criteria_label_of(gates, label_dtype=np.int64):
    result, offset = {}, 0
    for i, values in enumerate(gates):
        result[f"gate{i}"] = {"criteria": values, "label": np.arange(offset, offset + len(values), dtype=label_dtype)}
        offset += len(values)
    return result


@pytest.mark.parametrize("kind", KINDS)
def test_kept_criteria_sum_matches_to_the_last_bit(both, gs, ref, monkeypatch, numpy_binding, make_individual, kind):
    for module in (gs, ref):  # measured cost on target: the result is the criteria term itself
        monkeypatch.setattr(module, "prune_network_and_measure_speed", lambda *a, **kw: 100.0)
    for seed, n in enumerate(SIZES):
        gates = [gate_values(kind, n, seed), gate_values(kind, max(n // 3, 1), seed + 1)]
        criteria_label = criteria_label_of(gates)
        for count in counts_for(n, seed):
            individual = make_individual([count, count // 2])
            got, expected = both(
                lambda m: m.eval_max_gates_with_performance_penalty(
                    individual, criteria_label, MODEL, INFO, latency_type="mac", speed_restriction=100.0
                ),
                values=False,
            )
            assert [bits(v) for v in got.value] == [bits(v) for v in expected.value], (n, count)


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_labels_to_prune_match_the_python_path(both, same, patch_both, recorder, numpy_binding, make_individual, kind):
    prune = patch_both("prune_model", lambda: recorder(returns=MODEL))
    patch_both("test_model_fvcore", lambda: recorder(returns=1.0))
    for seed, n in enumerate(SIZES):
        gates = [gate_values(kind, n, seed), gate_values(kind, max(n // 2, 1), seed + 7)]
        criteria_label = criteria_label_of(gates)
        for count in counts_for(n, seed):
            individual = make_individual([count, count])
            both(lambda m: m.prune_network_and_measure_speed(individual, criteria_label, MODEL, INFO))
    same(prune[0].calls, prune[1].calls)


LABEL_CASES = {
    "int32": lambda n, offset: np.arange(offset, offset + n, dtype=np.int32),
    "int8": lambda n, offset: (np.arange(n) % 100).astype(np.int8),
    "uint8": lambda n, offset: (np.arange(n) % 200).astype(np.uint8),
    "sparse": lambda n, offset: (np.arange(offset, offset + n) * 1_000_003) - 2**40,
    "shared": lambda n, offset: np.arange(n) % 5,  # the same labels in every gate
    "longer": lambda n, offset: np.arange(offset, offset + 2 * n),
    "object": lambda n, offset: np.array([f"c{offset + i:05d}" for i in range(n)], dtype=object),
    "float": lambda n, offset: np.arange(offset, offset + n) + 0.5,
}


@pytest.mark.parametrize("case", sorted(LABEL_CASES))
def test_label_arrays_of_every_kind_give_the_same_labels(both, same, patch_both, recorder, make_individual, case):
    prune = patch_both("prune_model", lambda: recorder(returns=MODEL))
    patch_both("test_model_fvcore", lambda: recorder(returns=1.0))
    rng = np.random.default_rng(3)
    criteria_label, offset = {}, 0
    for i, n in enumerate([40, 64, 25]):
        criteria_label[f"g{i}"] = {"criteria": rng.random(n), "label": LABEL_CASES[case](n, offset)}
        offset += n
    for row in ([0, 0, 0], [5, 30, 24], [40, 64, 25], [1, 0, 3]):
        both(lambda m: m.prune_network_and_measure_speed(make_individual(row), criteria_label, MODEL, INFO))
    same(prune[0].calls, prune[1].calls)
    for (_, got), (_, expected) in zip(prune[0].calls, prune[1].calls):
        labels_got, labels_expected = dict(got)["prune_labels"], dict(expected)["prune_labels"]
        assert [type(label) for label in labels_got] == [type(label) for label in labels_expected]


def test_gates_with_different_label_dtypes_keep_the_first_seen_label(both, same, patch_both, recorder, make_individual):
    prune = patch_both("prune_model", lambda: recorder(returns=MODEL))
    patch_both("test_model_fvcore", lambda: recorder(returns=1.0))
    criteria_label = {
        "a": {"criteria": np.array([0.1, 0.2, 0.3]), "label": np.array([1, 2, 3], dtype=np.int32)},
        "b": {"criteria": np.array([0.3, 0.2, 0.1]), "label": np.array([1, 2, 3], dtype=np.int64)},
    }
    both(lambda m: m.prune_network_and_measure_speed(make_individual([2, 3]), criteria_label, MODEL, INFO))
    (_, got), (_, expected) = prune[0].calls[0], prune[1].calls[0]
    assert [type(x) for x in dict(got)["prune_labels"]] == [type(x) for x in dict(expected)["prune_labels"]]


# Label scalars are shared from call to call and criteria stay sorted between
# calls: what earlier calls handed out or sorted must never leak into later ones.

LABELS_OF_SUCCESSIVE_CALLS = [
    lambda n: np.arange(n),
    lambda n: np.arange(1000, 1000 + n),  # a wider range of the same type
    lambda n: np.arange(-n, 0),
    lambda n: np.arange(n, dtype=np.int32),  # another type
    lambda n: np.arange(n) * 2**21,  # too wide a range to share
    lambda n: np.where(np.arange(n) % 2, np.iinfo(np.int64).max, np.iinfo(np.int64).min),  # the widest of all
    lambda n: np.arange(n),
]


def test_labels_handed_out_stay_intact_across_calls(both, same, patch_both, recorder, make_individual):
    prune = patch_both("prune_model", lambda: recorder(returns=MODEL))
    patch_both("test_model_fvcore", lambda: recorder(returns=1.0))
    rng = np.random.default_rng(5)
    for make_labels in LABELS_OF_SUCCESSIVE_CALLS:
        labels = make_labels(80)
        criteria_label = {
            "a": {"criteria": rng.random(50), "label": labels[:50]},
            "b": {"criteria": rng.random(30), "label": labels[50:]},
        }
        for row in ([20, 10], [50, 30], [3, 29]):
            both(lambda m: m.prune_network_and_measure_speed(make_individual(row), criteria_label, MODEL, INFO))
    # every list handed out, checked after all calls: later calls changed none of them
    same(prune[0].calls, prune[1].calls)
    kept = [dict(kwargs)["prune_labels"] for _, kwargs in prune[0].calls]
    expected = [dict(kwargs)["prune_labels"] for _, kwargs in prune[1].calls]
    assert [[type(x) for x in labels] for labels in kept] == [[type(x) for x in labels] for labels in expected]


def reverse_in_place(values):
    values[:] = values[::-1].copy()


def set_largest_to_smallest(values):
    values[np.argmax(values)] = values.min() / 2


def set_nan(values):
    values[3] = np.nan


def set_negative_zero(values):
    values[values.argmax()] = -0.0


CHANGES_BETWEEN_CALLS = {
    "reversed": reverse_in_place,
    "largest-made-smallest": set_largest_to_smallest,
    "nan": set_nan,
    "negative-zero": set_negative_zero,
}


@pytest.mark.parametrize("layout", ["contiguous", "strided"])
@pytest.mark.parametrize("change", sorted(CHANGES_BETWEEN_CALLS))
def test_criteria_changed_between_calls_are_read_again(both, patch_both, recorder, make_individual, change, layout):
    prune = patch_both("prune_model", lambda: recorder(returns=MODEL))
    patch_both("test_model_fvcore", lambda: recorder(returns=95.0))
    rng = np.random.default_rng(11)
    storage = [rng.random(2 * 40), rng.random(2 * 60)]
    gates = [values if layout == "contiguous" else values[::2] for values in storage]
    criteria_label = criteria_label_of(gates)
    individual = make_individual([15, 25])
    fitness = lambda m: m.eval_max_gates_with_performance_penalty(  # noqa: E731
        individual, criteria_label, MODEL, INFO, latency_type="mac", speed_restriction=100.0
    )
    got, _ = both(fitness)
    before = got.value
    for values in gates:
        CHANGES_BETWEEN_CALLS[change](values)
    got, _ = both(fitness)
    labels_before, labels_after = (dict(kwargs)["prune_labels"] for _, kwargs in prune[0].calls)
    assert bits(got.value[0]) != bits(before[0]) or labels_after != labels_before
    # the same values in new arrays, then the changed arrays again
    criteria_label_again = criteria_label_of([values.copy() for values in gates])
    both(lambda m: m.eval_max_gates_with_performance_penalty(
        individual, criteria_label_again, MODEL, INFO, latency_type="mac", speed_restriction=100.0
    ))
    both(fitness)


@pytest.mark.parametrize(
    "row_dtype", [np.int64, np.int32, np.int8, np.uint16, np.float64, bool]
)
def test_individual_dtypes(both, patch_both, recorder, monkeypatch, gs, ref, row_dtype, make_criteria):
    patch_both("prune_model", lambda: recorder(returns=MODEL))
    patch_both("test_model_fvcore", lambda: recorder(returns=90.0))
    criteria_label = make_criteria([30, 50])
    individual = np.array([[3, 7]]).astype(row_dtype)
    both(
        lambda m: m.eval_max_gates_with_performance_penalty(
            individual, criteria_label, MODEL, INFO, latency_type="mac", speed_restriction=100.0
        )
    )


# ---------------------------------------------------------------------------
# The legacy generator: the same draws, the same generator state


GATE_SIZES = [18, 19, 20, 31, 32, 33, 63, 64, 65, 100, 255, 256, 257, 1000, 4096, 65537, 2**22 + 3]


def test_random_configuration_draws_what_numpy_draws(both, numpy_binding, make_criteria):
    criteria_label = {f"g{i}": {"criteria": np.empty(n)} for i, n in enumerate(GATE_SIZES * 3)}
    for seed in range(20):
        got, _ = both(lambda m: m.initialize_pruning_configuration(criteria_label), seed=seed)
        assert got.np_consumed


@pytest.mark.parametrize(
    "number, fraction",
    [(16, 0.25), (8, 0.5), (np.int64(16), 0.25), (16, np.float64(0.25)), (16.0, 0.25), (True, 0.25), (0, 0.0), (16, float("nan"))],
)
def test_random_configuration_with_rebound_constants(both, gs, ref, monkeypatch, number, fraction):
    for module in (gs, ref):
        monkeypatch.setattr(module, "_MIN_CHANNELS_NUMBER", number)
        monkeypatch.setattr(module, "_MIN_CHANNELS_FRACTION", fraction)
    criteria_label = {f"g{i}": {"criteria": np.empty(n)} for i, n in enumerate([40, 64, 300])}
    both(lambda m: m.initialize_pruning_configuration(criteria_label), seed=4)


def test_a_gate_too_small_raises_numpys_error_after_the_earlier_draws(both):
    criteria_label = {f"g{i}": {"criteria": np.empty(n)} for i, n in enumerate([100, 300, 17, 50])}
    got, _ = both(lambda m: m.initialize_pruning_configuration(criteria_label))
    assert isinstance(got.error, ValueError) and got.np_consumed


@pytest.mark.parametrize("proba", [0.0, 1.0, 0.5, 0.3, 1e-300, np.float64(0.5), 1, 1.5, -0.1, float("nan")])
@pytest.mark.parametrize("row_dtype", [np.int64, np.int32])
def test_mutation_draws_what_numpy_draws(both, same, numpy_binding, make_individual, proba, row_dtype):
    criteria_label = {f"g{i}": {"criteria": np.empty(n)} for i, n in enumerate(GATE_SIZES)}
    start = np.array([1 + i for i in range(len(GATE_SIZES))])
    for seed in range(5):
        got, expected = both(
            lambda m: m.mutate_individual(make_individual(start.astype(row_dtype)), criteria_label, proba), seed=seed
        )
        if got.error is None:
            assert got.np_consumed


def test_a_rebound_numpy_function_is_called(gs, monkeypatch):
    calls = []
    real_randint = np.random.randint

    def counting_randint(*args):
        calls.append(args)
        return real_randint(*args)

    monkeypatch.setattr(np.random, "randint", counting_randint)
    gs.initialize_pruning_configuration({"g": {"criteria": np.empty(40)}, "h": {"criteria": np.empty(70)}})
    assert [args[0] for args in calls] == [1, 1] and [int(args[1]) for args in calls] == [24, 52]

    sums = []
    real_sum = np.sum
    monkeypatch.setattr(np, "sum", lambda *args: sums.append(args) or real_sum(*args))
    monkeypatch.setattr(gs, "prune_network_and_measure_speed", lambda *a, **kw: 1.0)
    individual = np.array([[1, 2]])
    gs.eval_max_gates_with_performance_penalty(
        individual, {"g": {"criteria": np.ones(4)}, "h": {"criteria": np.ones(5)}}, MODEL, INFO,
        latency_type="mac", speed_restriction=1.0,
    )
    assert len(sums) == 3  # one per gate, then the total


def python_functions_called(call):
    called = []

    def profile(frame, event, arg):
        if event == "call":
            called.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return called


def test_the_native_path_is_the_one_taken_on_plain_arrays(gs, monkeypatch, make_criteria, make_individual):
    monkeypatch.setattr(gs, "prune_model", lambda **kw: MODEL)
    monkeypatch.setattr(gs, "test_model_fvcore", lambda model, size, bs: 90.0)
    criteria_label, individual = make_criteria([30, 50, 70]), make_individual([3, 7, 11])
    fitness = lambda: gs.eval_max_gates_with_performance_penalty(  # noqa: E731
        individual, criteria_label, MODEL, INFO, latency_type="mac", speed_restriction=100.0
    )
    assert not {"sort", "argsort", "sum"} & set(python_functions_called(fitness))

    copy = types.ModuleType("numpy")
    copy.__dict__.update(np.__dict__)
    monkeypatch.setattr(gs, "np", copy)
    assert {"sort", "argsort", "sum"} <= set(python_functions_called(fitness))


def test_a_nested_call_sees_criteria_changed_in_between(both, monkeypatch, make_individual):
    individual = make_individual([10, 25])

    def run(module):
        criteria_label = criteria_label_of([np.random.default_rng(1).random(40), np.random.default_rng(2).random(60)])
        pruned_with = []

        def prune(**kwargs):
            pruned_with.append(list(kwargs["prune_labels"]))
            return MODEL

        def measure(pruned, size, bs):
            if len(pruned_with) == 1:  # reorder the criteria in place, then prune again from inside
                for cl in criteria_label.values():
                    cl["criteria"][:] = cl["criteria"][::-1].copy()
                module.prune_network_and_measure_speed(individual, criteria_label, MODEL, INFO)
            return 90.0

        monkeypatch.setattr(module, "prune_model", prune)
        monkeypatch.setattr(module, "test_model_fvcore", measure)
        module.eval_max_gates_with_performance_penalty(
            individual, criteria_label, MODEL, INFO, latency_type="mac", speed_restriction=100.0
        )
        return pruned_with

    got, _ = both(run)
    assert len(got.value) == 2 and got.value[0] != got.value[1]
