"""Callers that fight back: Python code that runs in the middle of a call
(garbage-collector finalizers, a dict key's __eq__, another thread), inputs
at the edge of what the C++ can represent, and Python's own semantics where
a native function is easily different (the recursion limit, the built-ins a
function sees, NumPy's floating-point error state, writable function
attributes).

Whatever such a caller does, the plain-Python rendering raises a Python
exception or works; the native module must do the same, never crash, and
keep nothing large once the call is over. The scenarios that could crash run
in a child interpreter, so that a crash is one failed test with its report.
"""
import ctypes
import functools
import gc
import importlib
import inspect
import os
import subprocess
import sys
import threading
import time
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

import support
from support import PrunedModel, build_criteria_label, build_individual

HERE = Path(__file__).resolve().parent
MODULE = "vorn.pruning.genetic_selection"
SANITIZED = support.SANITIZED


class Analysis(support.QuietAnalysis):
    def total(self):
        return 30e6


def with_fakes(module, monkeypatch=None):
    """Installs a pruning fake (recording the labels it is handed) and a
    FLOP counter fake on `module` (for the test only, given monkeypatch);
    returns the list the labels go to."""
    handed = []

    def prune_model(**kwargs):
        handed.append(kwargs["prune_labels"])
        return PrunedModel()

    install = monkeypatch.setattr if monkeypatch else setattr
    install(module, "prune_model", prune_model)
    install(module, "FlopCountAnalysis", Analysis)
    return handed


def both_modules():
    """The native module and a fresh plain-Python rendering, in a child."""
    gs = importlib.import_module(MODULE)
    ref = support.load_reference("_reference_genetic_selection")
    return gs, ref


def outcome(call):
    try:
        return ("result", call())
    except Exception as error:  # compared by the caller
        return ("error", error)


# ---------------------------------------------------------------------------
# Running a scenario in a child interpreter

CHILD = "import sys; sys.path.insert(0, {here!r}); import test_hostile_callers as t; t.{name}()"


def run_scenario(name, logs=None, timeout=300):
    """Runs the module function `name` of this file in a child interpreter;
    fails the test if the child crashed or raised. With `logs` (a folder),
    the child's sanitizer reports go there, and only warnings are allowed
    (an allocation NumPy is refused is one: NumPy raises MemoryError)."""
    env = support.sanitizer_logs_to(logs) if logs else dict(os.environ)
    child = subprocess.run(
        [sys.executable, "-c", CHILD.format(here=str(HERE), name=name)],
        capture_output=True, text=True, timeout=timeout, cwd=HERE, env={**env, "PYTHONFAULTHANDLER": "1"},
    )
    if child.returncode < 0:
        pytest.fail(f"{name}: the child crashed with signal {-child.returncode}\n{child.stderr[-6000:]}")
    assert child.returncode == 0, f"{name}: exit status {child.returncode}\n{child.stderr[-6000:]}"
    assert child.stdout.strip().splitlines()[-1] == "done", child.stdout[-2000:]
    if logs:
        reports = "".join(path.read_text() for path in sorted(Path(logs).glob("*san.*")))
        assert not [line for line in reports.splitlines() if "WARNING" not in line and line.strip()], reports[-6000:]


class generator_lock_held:
    """Another thread holds numpy.random's generator lock when the body
    starts, so that the body's first draw waits for it (letting go of the
    GIL); meanwhile that thread runs `action()`, then lets go of the lock."""

    def __init__(self, action, delay=0.3):
        self.action, self.delay = action, delay
        self.held = threading.Event()

    def hold(self):
        lock = np.random.mtrand._rand._bit_generator.lock  # the lock only, not its generator
        with lock:
            self.held.set()
            time.sleep(self.delay)
            self.action()

    def __enter__(self):
        self.thread = threading.Thread(target=self.hold)
        self.thread.start()
        self.held.wait()

    def __exit__(self, *exc):
        self.thread.join()


# ---------------------------------------------------------------------------
# 1. Borrowed references and cached sizes across Python code


def resize_during_mutation():
    """The individual shrinks while mutate_individual waits for the generator."""
    gs, ref = both_modules()
    gates = 100_000
    criteria_label = build_criteria_label([40] * gates)
    results = {}
    for module in (ref, gs):
        # a fixed fresh configuration: the mutation's draw is the call's only one
        module.initialize_pruning_configuration = lambda criteria_label: np.full(gates, 5, dtype=np.intp)
        individual = np.full((1, gates), 3, dtype=np.intp)  # owns its data, so it can be resized
        with generator_lock_held(lambda: individual.resize((1, 1), refcheck=False)):
            result = outcome(lambda: module.mutate_individual(individual, criteria_label, 1.0))
        results[module] = (result[0], type(result[1]), str(result[1]), individual.tolist())
    assert results[ref][1] is IndexError, results[ref]
    assert results[gs] == results[ref], (results[gs], results[ref])
    print("done")


class ReplacesCriteria:
    """A key whose hash is that of "label" and whose __eq__ swaps the gate's
    criteria for a new array: a lookup of "label" drops the old criteria."""

    def __init__(self, gate, n):
        self.gate, self.n = gate, n

    def __hash__(self):
        return hash("label")

    def __eq__(self, other):
        self.gate["criteria"] = np.linspace(0.0, 1.0, self.n)
        return False


def hostile_gate(n, offset, key_class):
    gate = {"criteria": np.random.default_rng(n).random(n)}
    gate[key_class(gate, n)] = None  # before "label", so the lookup of "label" meets it first
    gate["label"] = np.arange(offset, offset + n)
    return gate


def criteria_swapped_by_a_key():
    """The criteria a lookup of "label" frees must not be read afterwards."""
    gs, ref = both_modules()
    results = {}
    for module in (ref, gs):
        handed = with_fakes(module)
        criteria_label = {f"g{i}": hostile_gate(30 + i, 100 * i, ReplacesCriteria) for i in range(3)}
        module.prune_network_and_measure_speed(build_individual([5, 6, 7]), criteria_label, None, None, size=2)
        results[module] = [int(label) for label in handed[-1]]
    assert results[gs] == results[ref], (results[gs], results[ref])
    print("done")


@pytest.mark.slow
@pytest.mark.parametrize("scenario", ["resize_during_mutation",
                                      "criteria_swapped_by_a_key"])
def test_objects_changed_by_python_code_during_a_call(scenario):
    run_scenario(scenario)


# ---------------------------------------------------------------------------
# 2. The bit generator replaced while a draw holds it


def bit_generator_replaced_during_draws():
    """numpy.random's generator is replaced, and its old one freed, while a
    draw waits for the old one's lock: NumPy then draws from the new one."""
    gs, ref = both_modules()
    criteria_label = build_criteria_label([40] * 50)
    drawn = {}
    for module in (ref, gs):
        np.random.set_bit_generator(np.random.MT19937(1))  # nothing else holds it
        with generator_lock_held(lambda: np.random.set_bit_generator(np.random.MT19937(5))):
            drawn[module] = outcome(lambda: module.initialize_pruning_configuration(criteria_label).tolist())
        drawn[module] += (np.random.randint(0, 2**31),)  # and the new one was used as NumPy would use it
    assert drawn[gs] == drawn[ref], (drawn[gs], drawn[ref])
    print("done")


@pytest.mark.slow
def test_bit_generator_replaced_during_draws():
    run_scenario("bit_generator_replaced_during_draws")


def test_draws_follow_a_swapped_bit_generator(both, make_criteria):
    # numpy.random's legacy functions draw from whatever bit generator the
    # global RandomState holds: the native draws must too.
    criteria_label = make_criteria([40, 60, 80, 100])

    def call(module):
        original = np.random.mtrand._rand._bit_generator
        np.random.set_bit_generator(np.random.PCG64(7))
        try:
            individual = build_individual([3, 4, 5, 6])
            module.mutate_individual(individual, criteria_label, 0.5)
            return module.initialize_pruning_configuration(criteria_label), individual
        finally:
            np.random.set_bit_generator(original)

    both(call)


# ---------------------------------------------------------------------------
# 3. Native calls of native functions count toward the recursion limit


def recursion_through_rebound_len():
    gs, ref = both_modules()
    results = {}
    for module in (ref, gs):
        module.len = module.initialize_pruning_configuration
        looped = {"g": {}}
        looped["g"]["criteria"] = looped
        results[module] = outcome(lambda: module.initialize_pruning_configuration(looped))
    assert results[ref][0] == "error" and isinstance(results[ref][1], RecursionError), results[ref]
    assert type(results[gs][1]) is RecursionError, results[gs]
    print("done")


@pytest.mark.slow
def test_native_recursion_raises_recursion_error():
    run_scenario("recursion_through_rebound_len")


# ---------------------------------------------------------------------------
# 4. What C++ cannot represent ends as Python would end it


def huge_zero_stride_inputs():
    gs, ref = both_modules()
    # 2**62 counts of one int8, all one element in memory: zip() reads only
    # as many as there are gates
    row = np.lib.stride_tricks.as_strided(np.array([[3]], dtype=np.int8), shape=(1, 2**62), strides=(0, 0))
    individual = row.view(support.individual_class())
    huge_criteria = np.lib.stride_tricks.as_strided(np.array([0.5]), shape=(2**59,), strides=(0,))
    calls = {
        "labels": lambda m: m.prune_network_and_measure_speed(individual, build_criteria_label([30, 40]), None, None,
                                                              size=2),
        "kept criteria": lambda m: m.eval_max_gates_with_performance_penalty(
            individual, build_criteria_label([30, 40]), None, None, latency_type="mac", speed_restriction=20.0, size=2),
        "sorting huge criteria": lambda m: m.eval_max_gates_with_performance_penalty(
            build_individual([3]), {"g": {"criteria": huge_criteria, "label": np.arange(3)}}, None, None,
            latency_type="mac", speed_restriction=20.0, size=2),
        "arg-sorting huge criteria": lambda m: m.prune_network_and_measure_speed(
            build_individual([3]), {"g": {"criteria": huge_criteria, "label": np.arange(3)}}, None, None, size=2),
    }
    for name, call in calls.items():
        handed = {m: with_fakes(m) for m in (gs, ref)}
        expected, got = outcome(lambda: call(ref)), outcome(lambda: call(gs))
        assert got[0] == expected[0], (name, got, expected)
        if expected[0] == "error":
            assert type(got[1]) is type(expected[1]) and str(got[1]) == str(expected[1]), (name, got, expected)
        else:
            assert [list(map(int, h)) for h in handed[gs]] == [list(map(int, h)) for h in handed[ref]], name
            assert float(np.asarray(got[1]).ravel()[0]) == float(np.asarray(expected[1]).ravel()[0]), name
    print("done")


@pytest.mark.slow
def test_inputs_too_large_for_a_copy_end_as_in_python(tmp_path):
    run_scenario("huge_zero_stride_inputs", logs=tmp_path)


# ---------------------------------------------------------------------------
# 5. What stays allocated between calls


def heap_in_use():
    """Bytes the C allocator has handed out and not taken back."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        process.__sanitizer_get_current_allocated_bytes.restype = ctypes.c_size_t
        return process.__sanitizer_get_current_allocated_bytes()

    class mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    process.mallinfo2.restype = mallinfo2
    info = process.mallinfo2()
    return info.uordblks + info.hblkhd


HELD_LIMIT = 24 << 20  # what a call may leave allocated once its inputs are gone


def held_after(call, *large):
    """What call(*large) leaves allocated once its arguments are freed (after
    a first call on small ones, for whatever NumPy sets up once)."""
    call(*(max(1, n >> 14) for n in large))
    gc.collect()
    before = heap_in_use()
    call(*large)
    gc.collect()
    return heap_in_use() - before


@pytest.mark.slow
@pytest.mark.parametrize("function", ["eval_max_gates_with_performance_penalty", "prune_network_and_measure_speed"])
def test_large_criteria_are_not_kept_after_the_call(gs, function, monkeypatch):
    with_fakes(gs, monkeypatch)
    monkeypatch.setattr(gs, "prune_model", lambda **kwargs: PrunedModel())  # keeps none of the labels

    def call(channels):
        criteria_label = build_criteria_label([channels] * 4)
        individual = build_individual([channels // 2] * 4)
        getattr(gs, function)(individual, criteria_label, None, None, latency_type="mac", speed_restriction=20.0,
                              size=2)

    assert held_after(call, 1 << 21) < HELD_LIMIT


def test_a_long_zero_stride_row_is_not_kept_after_the_call(gs, monkeypatch):
    with_fakes(gs, monkeypatch)

    def call(length):
        row = np.lib.stride_tricks.as_strided(np.array([[3]]), shape=(1, length), strides=(0, 0))
        criteria_label = build_criteria_label([30, 40, 50])
        for function in (gs.eval_max_gates_with_performance_penalty, gs.prune_network_and_measure_speed):
            function(row.view(support.individual_class()), criteria_label, None, None, latency_type="mac",
                     speed_restriction=20.0, size=2)

    assert held_after(call, 1 << 24) < HELD_LIMIT


# ---------------------------------------------------------------------------
# 6. Criteria rewritten by another thread while the labels are chosen


@pytest.mark.slow
def test_exactly_k_labels_while_another_thread_rewrites_the_criteria(gs, monkeypatch):
    handed = with_fakes(gs, monkeypatch)
    n, k = 200_000, 70_000
    criteria = np.random.default_rng(0).random(n)
    criteria_label = {"g": {"criteria": criteria, "label": np.arange(n)}}
    individual = build_individual([k])
    running = threading.Event()
    running.set()

    def rewrite():  # NumPy lets go of the GIL inside both loops
        while running.is_set():
            np.negative(criteria, out=criteria)
            criteria.sort()

    writer = threading.Thread(target=rewrite)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    writer.start()
    try:
        for _ in range(150):
            gs.prune_network_and_measure_speed(individual, criteria_label, None, None, size=2)
    finally:
        running.clear()
        writer.join()
        sys.setswitchinterval(interval)
    counts = [len(labels) for labels in handed]
    assert counts == [k] * len(counts), sorted(set(counts))


# ---------------------------------------------------------------------------
# 7. The built-ins are the module's, not the calling frame's


def test_builtins_come_from_the_module_not_the_caller(gs, ref, monkeypatch):
    criteria_label = build_criteria_label([40, 60])
    caller_builtins = {"len": lambda o: 0}  # and no zip, no sorted, no set at all
    results = {}
    for module in (ref, gs):
        handed = with_fakes(module, monkeypatch)
        code = ("result = (module.initialize_pruning_configuration(criteria_label), "
                "module.prune_network_and_measure_speed(individual, criteria_label, None, None, size=2))")
        scope = {"__builtins__": caller_builtins, "module": module, "criteria_label": criteria_label,
                 "individual": build_individual([5, 6])}
        np.random.seed(3)
        exec(code, scope)
        results[module] = (scope["result"][0].tolist(), scope["result"][1], [list(map(int, h)) for h in handed])
    assert results[gs] == results[ref]


# ---------------------------------------------------------------------------
# 8. NumPy's floating-point error state


@pytest.mark.parametrize("mode", ["raise", "warn", "call", "print", "ignore"])
def test_overflowing_criteria_sum_honours_numpys_error_state(gs, ref, mode, capfd, monkeypatch):
    criteria_label = build_criteria_label({"g0": [1e308] * 20, "g1": [1.0] * 20})
    seen = {}
    for module in (ref, gs):
        with_fakes(module, monkeypatch)
        calls = []
        with warnings.catch_warnings(record=True) as caught, np.errstate(all=mode):
            warnings.simplefilter("always")
            previous = np.seterrcall(lambda kind, flag: calls.append(kind))
            try:
                result = outcome(lambda: module.eval_max_gates_with_performance_penalty(
                    build_individual([3, 3]), criteria_label, None, None, latency_type="mac", speed_restriction=30.0,
                    size=2))
            finally:
                np.seterrcall(previous)
        seen[module] = (result[0], type(result[1]), str(result[1]), [(w.category, str(w.message)) for w in caught],
                        calls, capfd.readouterr().out)
    assert seen[gs] == seen[ref]
    if mode == "raise":
        assert seen[ref][1] is FloatingPointError


# ---------------------------------------------------------------------------
# 9. Function attributes are writable as a Python function's


WRITES = [
    ("__doc__", "Documented."), ("__doc__", None), ("__doc__", 3),
    ("__name__", "renamed"), ("__name__", 3),
    ("__qualname__", "Outer.renamed"), ("__qualname__", None),
    ("__module__", "elsewhere"), ("__module__", None),
    ("__defaults__", (1, 2)), ("__defaults__", None), ("__defaults__", [1]),
    ("__kwdefaults__", {"x": 1}), ("__kwdefaults__", None), ("__kwdefaults__", 1),
    ("__annotations__", {"x": int}), ("__annotations__", None), ("__annotations__", 1),
    ("__dict__", {"extra": 1}), ("__dict__", 1),
]


def attribute_after(function, name, value, delete=False):
    """What reading `name` gives after writing `value` (or deleting it), or the write's error."""
    try:
        if delete:
            delattr(function, name)
        else:
            setattr(function, name, value)
    except Exception as error:
        return ("error", type(error), str(error))
    return ("read", getattr(function, name))


@pytest.mark.parametrize("name,value", WRITES)
def test_function_attribute_writes_and_deletions(gs, ref, monkeypatch, name, value):
    native, plain = gs.test_model_fvcore, ref.test_model_fvcore
    saved = {m: {a: getattr(f, a) for a, _ in WRITES} for m, f in ((gs, native), (ref, plain))}
    try:
        assert attribute_after(native, name, value) == attribute_after(plain, name, value)
        assert attribute_after(native, name, None, delete=True) == attribute_after(plain, name, None, delete=True)
    finally:
        for module, function in ((gs, native), (ref, plain)):
            for attribute, original in saved[module].items():
                setattr(function, attribute, original)


def test_written_attributes_change_calls_and_introspection(gs, ref, monkeypatch):
    native, plain = gs.test_model_fvcore, ref.test_model_fvcore
    sizes = {}
    for module, function in ((gs, native), (ref, plain)):
        saved = function.__defaults__, function.__qualname__, function.__annotations__
        seen = []
        monkeypatch.setattr(module, "FlopCountAnalysis", lambda model, inputs: seen.append(inputs.shape) or Analysis(
            model, inputs))
        try:
            function.__defaults__ = (4, 2)
            function.__qualname__ = "measured"
            function.__annotations__ = {"model": int}
            function(PrunedModel())
            function.__defaults__ = (9, 3, 1, 0)  # longer than the parameters: the last ones count
            function(PrunedModel())
            with pytest.raises(TypeError) as too_many:
                function(1, 2, 3, 4)
            function.__defaults__ = None
            with pytest.raises(TypeError) as missing:
                function()
            sizes[module] = (seen, str(too_many.value), str(missing.value), repr(function).split(" at ")[0],
                             str(inspect.signature(function)))
        finally:
            function.__defaults__, function.__qualname__, function.__annotations__ = saved
    assert sizes[gs] == sizes[ref]


def test_functools_wraps_onto_and_from_a_native_function(gs, ref):
    def documented(criteria, label, prune_channels_num):
        """Chooses the least useful channels."""

    for module in (gs, ref):
        function = module.select_most_useless
        saved = {a: getattr(function, a) for a in functools.WRAPPER_ASSIGNMENTS}
        try:
            wrapped = functools.update_wrapper(function, documented)
            assert wrapped.__doc__ == "Chooses the least useful channels."
            assert wrapped.__name__ == "documented" and wrapped.__wrapped__ is documented
        finally:
            for attribute, value in saved.items():
                setattr(function, attribute, value)
            del function.__wrapped__


def test_defaults_replaced_during_the_call_stay_alive(gs, ref, monkeypatch):
    # The defaults a call was bound with are the call's until it returns.
    results = {}
    for module in (ref, gs):
        function = module.test_model_fvcore
        saved = function.__defaults__

        class Replacing(support.QuietAnalysis):
            def __init__(self, model, inputs):
                function.__defaults__ = (1, 1)
                gc.collect()
                self.shape = tuple(inputs.shape)

            def total(self):
                return float(sum(self.shape))

        monkeypatch.setattr(module, "FlopCountAnalysis", Replacing)
        try:
            function.__defaults__ = (int("7"), int("2"))  # new int objects, held by the tuple alone
            results[module] = (function(PrunedModel()), function(PrunedModel()))
        finally:
            function.__defaults__ = saved
    assert results[gs] == results[ref]


# ---------------------------------------------------------------------------
# 10. A fast path that gives up has run nothing twice


class CountingKey:
    """A key with the hash of `collides_with`; once armed, __eq__ counts its
    calls and then does what `then` says."""

    def __init__(self, collides_with, then, calls):
        self.collides_with, self.then, self.calls = collides_with, then, calls
        self.armed = False

    def __hash__(self):
        return hash(self.collides_with)

    def __eq__(self, other):
        if not self.armed:
            return False
        self.calls.append(other)
        if self.then == "raise":
            raise LookupError("refused")
        return False


@pytest.mark.parametrize("collides_with", ["criteria", "label"])
@pytest.mark.parametrize("then", ["false", "raise"])
def test_colliding_keys_are_compared_as_often_as_in_python(gs, ref, collides_with, then, monkeypatch):
    seen = {}
    for module in (ref, gs):
        handed = with_fakes(module, monkeypatch)
        calls = []
        criteria_label = {}
        for i, n in enumerate((30, 40)):
            key = CountingKey(collides_with, then, calls)
            gate = {key: None, "criteria": np.random.default_rng(n).random(n), "label": np.arange(100 * i, 100 * i + n)}
            key.armed = True
            criteria_label[f"g{i}"] = gate
        result = outcome(lambda: module.prune_network_and_measure_speed(build_individual([5, 6]), criteria_label,
                                                                        None, None, size=2))
        seen[module] = (result[0], type(result[1]) if result[0] == "error" else None, list(calls),
                        [list(map(int, h)) for h in handed])
    assert seen[gs] == seen[ref]
