"""Arbitrary junk handed to every function: None, numbers of every kind (NaN,
infinities, huge ints), strings, arrays of every dtype, shape and layout
(empty, huge, strided, unaligned, read-only, byte-swapped), dicts with
missing or junk entries or keys that collide with the names looked up, and
objects whose `__len__`, `__index__`, `__float__`, `__iter__`, `__eq__` ...
raise or lie; and hostile actors that run in the middle of a call (a
finalizer that drops the labels, rewrites the criteria or swaps
numpy.random's bit generator; another thread rewriting the criteria), with
another bit generator behind numpy.random now and then.

Every call must end in a result or a Python exception, never a crash, and
the two renderings must agree: the native module raises an exception of the
type the plain-Python rendering raises for the same call (or both return
equal results), with the global generators left in the same state.

The functions with native fast paths (the NumPy C API reads arrays there)
and the search run in a child interpreter, so that a crash is reported as a
crash with the example that caused it instead of taking pytest down.
"""
import importlib
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import types
import warnings
from collections import namedtuple
from contextlib import contextmanager, redirect_stdout
from pathlib import Path

import numpy as np
import pytest
import torch
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import support

HERE = Path(__file__).resolve().parent
MODULE = support.MODULE
SANITIZED = support.SANITIZED
TRIED = {}  # function name -> junk calls made in this process
OWN = {}  # module -> its own functions that fakes stand in for while the checks run


# ---------------------------------------------------------------------------
# Junk, described by plain values so that each module gets its own, equal,
# freshly built objects (a deep copy would lose an array's layout).

A = namedtuple("A", "dtype shape layout seed special")  # an ndarray
H = namedtuple("H", "kind")  # a hostile object
C = namedtuple("C", "kind items")  # a container: dict, list, tuple, an individual
R = namedtuple("R", "values dtype layout")  # a 1 x G individual holding these counts


class Hostile(Exception):
    """Raised by the hostile objects' methods."""


def _raise(*args):
    raise Hostile("hostile")


class LenRaises:
    __len__ = _raise


class LenNegative:
    def __len__(self):
        return -1


class LenHuge:
    def __len__(self):
        return 2**70


class IndexRaises:
    __index__ = _raise


class IndexSmall:
    def __index__(self):
        return 3


class FloatRaises:
    __float__ = _raise


class FloatSubclassRaises(float):
    __float__ = _raise


class IntSubclassIndexRaises(int):
    __index__ = _raise


class IterRaises:
    __iter__ = _raise


class IterJunk:
    def __iter__(self):
        return iter([None, "x", 3])


class GetitemRaises:
    __getitem__ = _raise

    def __len__(self):
        return 3


class EqRaises:
    __eq__ = _raise
    __hash__ = object.__hash__


class BoolRaises:
    __bool__ = _raise


class Unhashable:
    __hash__ = None


class ValuesRaises(dict):
    values = _raise


class ValuesJunk(dict):
    def values(self):
        return [None, 3, {"criteria": None}]


class Text(str):
    pass


class Colliding:
    """A dict key with the hash of `name` ("criteria" or "label"): every
    lookup of that name compares it, through __eq__, first."""

    def __init__(self, name, raises):
        self.name, self.raises = name, raises

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.raises:
            raise Hostile("hostile")
        return False


class ArrayGetitemRaises(np.ndarray):
    __getitem__ = _raise


class ArraySubclass(np.ndarray):
    pass


HOSTILE = {
    "len-raises": LenRaises, "len-negative": LenNegative, "len-huge": LenHuge,
    "index-raises": IndexRaises, "index-small": IndexSmall, "float-raises": FloatRaises,
    "float-subclass-raises": lambda: FloatSubclassRaises(0.5), "int-subclass-index-raises": lambda: IntSubclassIndexRaises(2),
    "iter-raises": IterRaises, "iter-junk": IterJunk, "getitem-raises": GetitemRaises, "eq-raises": EqRaises,
    "bool-raises": BoolRaises, "unhashable": Unhashable, "values-raises": lambda: ValuesRaises(g={"criteria": 1}),
    "values-junk": ValuesJunk, "text-mac": lambda: Text("mac"),
    "array-getitem-raises": lambda: np.arange(6).reshape(1, 6).view(ArrayGetitemRaises),
    "array-subclass": lambda: np.arange(6).reshape(1, 6).view(ArraySubclass),
    "like-criteria": lambda: Colliding("criteria", False), "like-label": lambda: Colliding("label", False),
    "like-label-raises": lambda: Colliding("label", True),
}
COLLIDING = ["like-criteria", "like-label", "like-label-raises"]

# The hostile objects that compare by identity, equal nothing (a Colliding
# key, not even itself) or refuse to compare at all.
OPAQUE = tuple({type(factory()) for factory in HOSTILE.values()}
               - {ArrayGetitemRaises, ArraySubclass, Text, FloatSubclassRaises, IntSubclassIndexRaises,
                  ValuesRaises, ValuesJunk})


def holds_opaque(value):
    if isinstance(value, OPAQUE):
        return True
    if isinstance(value, dict):
        value = list(value.values())
    elif isinstance(value, np.ndarray) and value.dtype == object:
        value = list(value.flat)
    return isinstance(value, (tuple, list)) and any(holds_opaque(item) for item in value)


DTYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint64", "float16", "float32", "float64", ">f8",
          ">i8", "complex128", "U3", "object", "datetime64[s]"]


def make_array(spec):
    rng = np.random.default_rng(spec.seed)
    size = int(np.prod(spec.shape))
    values = rng.standard_normal(size) * 40
    if spec.special == "ties":
        values[:] = 1.0
    elif spec.special == "nan":
        values[:: 3] = np.nan
    elif spec.special == "inf":
        values[:: 2] = np.inf
        values[1:: 4] = -np.inf
    elif spec.special == "negative-zero":
        values[:: 2] = -0.0
    elif spec.special == "range":
        values = np.arange(size, dtype=float)
    elif spec.special == "labels":  # distinct, from an offset, as the toolkit numbers channels
        values = np.arange(size, dtype=float) + 100 * spec.seed
    elif spec.special == "counts":
        values = rng.integers(0, 30, size).astype(float)
    dtype = np.dtype(spec.dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype.kind in "iub":
            values = np.nan_to_num(values, posinf=1e9, neginf=-1e9)
        if dtype.kind == "M":
            array = np.nan_to_num(values).astype(np.int64).astype(dtype)
        elif dtype.kind == "O":
            array = np.array(list(values), dtype=object)
        else:
            array = values.astype(dtype)
    return with_layout(array.reshape(spec.shape), spec.layout)


def with_layout(array, layout):
    if layout == "strided" and array.ndim:
        array = np.stack([array, array], axis=-1)[..., 0]
    elif layout == "unaligned" and array.dtype.itemsize > 1 and array.dtype.kind != "O":
        buffer = np.zeros(array.nbytes + 1, dtype=np.uint8)
        view = buffer[1:].view(array.dtype).reshape(array.shape)
        view[...] = array
        array = view
    elif layout == "readonly":
        array.setflags(write=False)
    elif layout == "fortran":
        array = np.asfortranarray(array)
    return array


def make(spec):
    """The object a junk description stands for, built afresh."""
    if isinstance(spec, A):
        return make_array(spec)
    if isinstance(spec, H):
        return HOSTILE[spec.kind]()
    if isinstance(spec, R):
        row = with_layout(np.array([spec.values], dtype=spec.dtype), spec.layout)
        if spec.layout != "plain":
            return row.view(support.individual_class())
        owning = np.ndarray.__new__(support.individual_class(), row.shape, row.dtype)  # resizable
        owning[...] = row
        return owning
    if isinstance(spec, C):
        if spec.kind == "dict":
            return {make(key): make(value) for key, value in spec.items}
        if spec.kind == "list":
            return [make(value) for value in spec.items]
        if spec.kind == "tuple":
            return tuple(make(value) for value in spec.items)
        if spec.kind == "individual":  # a DEAP individual around any array
            return np.asarray(make(spec.items)).view(support.individual_class())
    return spec


# Numbers kept small where a function loops or allocates by them.
small_ints = st.integers(-3, 40)
ints = st.one_of(small_ints, st.sampled_from([2**31, 2**63, -(2**63) - 1, 2**70]), st.builds(np.int64, small_ints))
floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0.0, -0.0, 0.5, 1.0, 1.5]),
                   st.builds(np.float64, st.floats(-2, 2)), st.builds(np.float32, st.floats(-2, 2)))
leaves = st.one_of(st.none(), st.booleans(), ints, floats, st.text(max_size=3), st.binary(max_size=3),
                   st.just("mac"), st.complex_numbers(max_magnitude=5))
hostile = st.builds(H, st.sampled_from(sorted(HOSTILE)))
specials = st.sampled_from([None, None, "ties", "nan", "inf", "negative-zero", "range"])
layouts = st.sampled_from(["plain", "plain", "strided", "unaligned", "readonly", "fortran"])
shapes = st.one_of(st.tuples(st.integers(0, 60)), st.just(()), st.tuples(st.integers(0, 3), st.integers(0, 40)),
                   st.tuples(st.integers(0, 2), st.integers(0, 3), st.integers(0, 3)), st.just((100_000,)))
arrays = st.builds(A, st.sampled_from(DTYPES), shapes, layouts, st.integers(0, 9), specials)


def arrays_of(dtypes, shapes=shapes):
    return st.builds(A, st.sampled_from(dtypes), shapes, layouts, st.integers(0, 9), specials)


junk = st.recursive(
    st.one_of(leaves, hostile, arrays),
    lambda inner: st.one_of(
        st.builds(C, st.just("list"), st.lists(inner, max_size=3)),
        st.builds(C, st.just("tuple"), st.lists(inner, max_size=3)),
        st.builds(C, st.just("dict"), st.lists(st.tuples(st.text(max_size=2), inner), max_size=3)),
    ),
    max_leaves=6,
)

# Plausible inputs first (a search's criteria and individuals, with a junk
# array or an odd dtype, layout or length here and there), so that the calls
# get past their first statements, then junk.
seeds = st.integers(0, 9)


@st.composite
def plausible_gate(draw, fewest=0):
    n = draw(st.one_of(st.integers(18, 60), st.integers(fewest, 60)))
    criteria = A(draw(st.sampled_from(["float64"] * 4 + ["float32", ">f8", "int64", "float16", "object"])), (n,),
                 draw(layouts), draw(seeds), draw(specials))
    length = draw(st.sampled_from([n, n, n, max(n - 1, 0), n + 2]))
    label = A(draw(st.sampled_from(["int64"] * 4 + ["int32", "int8", "uint64", ">i8", "float64", "U3", "object"])),
              (length,), draw(layouts), draw(seeds), draw(st.sampled_from(["labels", "labels", "ties", None])))
    # now and then a key that every lookup of "criteria" or "label" compares first
    colliding = draw(st.sampled_from([None] * 6 + COLLIDING))
    ahead = [(H(colliding), None)] if colliding else []
    return C("dict", ahead + [("criteria", criteria), ("label", label)])


criteria_arrays = st.one_of(arrays_of(["float64"], st.tuples(st.integers(0, 60))), arrays)
label_arrays = st.one_of(arrays_of(["int64"], st.tuples(st.integers(0, 60))), arrays)
gates = st.one_of(
    plausible_gate(), plausible_gate(), plausible_gate(),
    st.builds(lambda c, l: C("dict", [("label", l), ("criteria", c)]), st.one_of(criteria_arrays, junk), st.one_of(label_arrays, junk)),
    st.builds(lambda c: C("dict", [("criteria", c)]), criteria_arrays),
    st.builds(lambda l: C("dict", [("label", l)]), label_arrays),
    junk,
)


def gate_dicts(gate_strategy, min_size=0):
    return st.builds(lambda items: C("dict", items), st.lists(st.tuples(st.text(max_size=2), gate_strategy),
                                                              min_size=min_size, max_size=4, unique_by=lambda kv: kv[0]))


criteria_labels = st.one_of(gate_dicts(plausible_gate(), 1), gate_dicts(plausible_gate(), 1), gate_dicts(gates),
                            hostile, junk)
counts = st.one_of(st.integers(0, 30), st.integers(0, 30), ints, floats, junk)
rows = st.one_of(
    st.builds(C, st.just("individual"), st.builds(A, st.just("int64"), st.tuples(st.just(1), st.integers(2, 5)),
                                                   layouts, seeds, st.just("counts"))),
    st.builds(C, st.just("individual"), st.builds(A, st.just("int64"), st.tuples(st.just(1), st.integers(0, 5)),
                                                   layouts, seeds, st.just("counts"))),
    st.builds(C, st.just("individual"), arrays_of(["int64", "int32", "int8", "uint64", "float64", "bool", ">i8"],
                                                   st.tuples(st.integers(0, 3), st.integers(0, 6)))),
    st.builds(C, st.just("individual"), st.builds(C, st.just("list"), st.lists(
        st.builds(C, st.just("tuple"), st.lists(counts, max_size=5)), min_size=1, max_size=2))),
    junk,
)


@st.composite
def matched(draw, fewest=0):
    """Criteria and an individual that fit them: one count per gate (give or
    take one gate), each below the gate's channel count (give or take two)."""
    drawn_gates = draw(st.lists(plausible_gate(fewest), min_size=1, max_size=4))
    criteria_label = C("dict", [(f"g{i}", gate) for i, gate in enumerate(drawn_gates)])
    channels = [dict(gate.items)["criteria"].shape[0] for gate in drawn_gates]
    length = max(len(channels) + draw(st.sampled_from([0, 0, 0, -1, 1])), 0)
    values = tuple(draw(st.integers(0, (channels[i] if i < len(channels) else 30) + 2)) for i in range(length))
    dtype = draw(st.sampled_from(["int64"] * 3 + ["int32", "int8", "uint8", ">i8", "float64"]))
    return criteria_label, R(values, dtype, draw(layouts))


states = st.one_of(matched(), matched(), st.tuples(criteria_labels, rows))
probabilities = st.one_of(st.floats(-0.5, 1.5), st.sampled_from([0.0, 0.5, 1.0]), floats, junk)


# ---------------------------------------------------------------------------
# Fakes, the same on both modules; what they return is part of the example.

class Pruned:
    """What the pruning fake returns: a model that only switches to eval mode."""

    def eval(self):
        return self


def install_fakes(module, box):
    """Cheap stand-ins for the toolkit and the measurements that hand back
    `box`'s drawn values."""

    class Analysis(support.QuietAnalysis):
        def total(self):
            return make(box["total"])

    class Estimator:
        def __init__(self, model, latency_type):
            self._registered_hooks = make(box["hooks"])

        def record_item(self, bs):
            pass

        def get_latencies(self):
            return make(box["latencies"])

    class Moved:
        def __init__(self, tensor):
            self.tensor = tensor

        def cuda(self):
            return self.tensor

    module.prune_model = lambda **kwargs: Pruned()
    module.FlopCountAnalysis = Analysis
    module.PytorchLatencyEstimator = Estimator
    module.torch = types.SimpleNamespace(ones=lambda *shape: Moved(torch.ones(*shape)), zeros=torch.zeros,
                                         no_grad=torch.no_grad, nn=torch.nn)
    module.get_criteria_label_dict = lambda info: make(box["criteria_label"])


# ---------------------------------------------------------------------------
# Hostile actors: Python code that runs in the middle of a call, from a
# garbage-collection finalizer or another thread. Where and when it runs
# differs between the renderings, so with an actor only "a result or a
# Python exception, never a crash" is asked, of the native module: NumPy
# itself is not safe against all of them (a finalizer that swaps the bit
# generator while numpy.random.set_bit_generator runs ends the process, so
# does one that resizes an array NumPy is indexing; the individual is
# resized only by another thread, in test_hostile_callers.py).

ACTORS = ["drop-labels", "swap-generator", "rewrite-criteria", "writer-thread"]
actors = st.one_of(st.just(None), st.just(None), st.tuples(st.sampled_from(ACTORS), st.integers(1, 30)))


def gate_records(criteria_label):
    values = criteria_label.values() if isinstance(criteria_label, dict) else ()
    return [gate for gate in values if isinstance(gate, dict)]


def float_criteria(criteria_label):
    return [gate["criteria"] for gate in gate_records(criteria_label)
            if isinstance(gate.get("criteria"), np.ndarray) and gate["criteria"].dtype.kind == "f"
            and gate["criteria"].flags.writeable]


def hostile_action(kind, criteria_label):
    def drop_labels():
        for gate in gate_records(criteria_label):
            gate["label"] = None

    def swap_generator():
        np.random.set_bit_generator(np.random.MT19937(7))

    def rewrite_criteria():
        for criteria in float_criteria(criteria_label):
            criteria[...] = criteria[::-1].copy()

    return {"drop-labels": drop_labels, "swap-generator": swap_generator, "rewrite-criteria": rewrite_criteria}[kind]


@contextmanager
def acting(actor, criteria_label):
    """The actor at work around the body (nothing for None)."""
    if actor is None:
        yield
        return
    kind, at = actor
    generator = np.random.mtrand._rand._bit_generator
    try:
        if kind == "writer-thread":
            with writing(float_criteria(criteria_label)):
                yield
        else:
            action = hostile_action(kind, criteria_label)

            def guarded():
                try:
                    action()
                except Exception:  # an actor that cannot act does nothing
                    pass

            with support.on_collections(guarded, at, times=1 if kind == "swap-generator" else 3):
                yield
    finally:
        np.random.set_bit_generator(generator)


def acted(actor, criteria_label, call):
    with acting(actor, criteria_label):
        return call()


@contextmanager
def writing(arrays):
    """Another thread negating the arrays in place (NumPy lets go of the GIL) while the body runs."""
    running = threading.Event()
    running.set()

    def rewrite():
        while running.is_set():
            for array in arrays:
                np.negative(array, out=array)

    thread = threading.Thread(target=rewrite)
    thread.start()
    try:
        yield
    finally:
        running.clear()
        thread.join()


def survives(gs, ref, call, seed=0):
    """With an actor: the native module ends in a result or a Python exception."""
    outcome_of(gs, call, seed)


def outcome_of(module, call, seed):
    with warnings.catch_warnings(), redirect_stdout(io.StringIO()) as out:
        warnings.simplefilter("ignore")
        result = support.Outcome(seed, call, module)
    result.out = out.getvalue()
    return result


def assert_agree(gs, ref, call, seed=0):
    """call(module) on both; same error type or equal results, same draws."""
    expected = outcome_of(ref, call, seed)
    got = outcome_of(gs, call, seed)
    if expected.error is not None or got.error is not None:
        assert type(got.error) is type(expected.error), (
            f"native: {got.error!r}, plain Python: {expected.error!r}"
        )
    elif holds_opaque(expected.value):
        # each rendering got its own hostile object back: equal in type only
        assert type(got.value) is type(expected.value)
    else:
        same_result(got.value, expected.value)
    assert got.py_after == expected.py_after, "Python's random generator was used differently"
    assert support._same_np_state(got.np_after, expected.np_after), "NumPy's generator was used differently"
    assert got.out == expected.out


def same_result(got, expected):
    """support.assert_same, with NaN equal to NaN inside object arrays too."""
    if isinstance(expected, np.ndarray) and expected.dtype == object:
        assert support._same_type(got, expected) and got.dtype == expected.dtype and got.shape == expected.shape
        assert all(g == e or (g != g and e != e) for g, e in zip(got.flat, expected.flat)), f"{got!r} != {expected!r}"
    elif isinstance(expected, (tuple, list)):
        assert support._same_type(got, expected) and len(got) == len(expected), f"{got!r} != {expected!r}"
        for g, e in zip(got, expected):
            same_result(g, e)
    else:
        support.assert_same(got, expected)


def counted(name):
    TRIED[name] = TRIED.get(name, 0) + 1


# ---------------------------------------------------------------------------
# The checks, one per function: hypothesis draws the arguments.

# Under the sanitizers every example is many times slower. The draws, the
# example database and the deadline are the profile's (tests/support.py).
EXAMPLES = 40 if SANITIZED else settings.default.max_examples
JUNK_SETTINGS = settings(max_examples=EXAMPLES, suppress_health_check=list(HealthCheck))


def check_select_most_useless(gs, ref, box):
    @JUNK_SETTINGS
    @given(criteria=st.one_of(criteria_arrays, junk), label=st.one_of(label_arrays, junk), count=counts)
    def check(criteria, label, count):
        counted("select_most_useless")
        assert_agree(gs, ref, lambda m: m.select_most_useless(make(criteria), make(label), make(count)))

    check()


def check_eval_max_gates(gs, ref, box):
    @JUNK_SETTINGS
    @given(individual=st.one_of(arrays_of(["int64", "bool", "float64", "int8"]), rows, junk), criteria_label=criteria_labels)
    def check(individual, criteria_label):
        counted("eval_max_gates")
        assert_agree(gs, ref, lambda m: m.eval_max_gates(make(individual), make(criteria_label)))

    check()


def check_each_layer_same_pruning_rate_individual(gs, ref, box):
    # NaN criteria beside complex ones: a complex NaN on both renderings
    nan_and_complex = C("dict", [("0", C("dict", [("criteria", A("float64", (1,), "plain", 0, "nan"))])),
                                 ("1", C("dict", [("criteria", A("complex128", (3,), "plain", 0, None))]))])

    @JUNK_SETTINGS
    @given(criteria_label=criteria_labels, ratio=st.one_of(floats, ints, junk))
    @example(criteria_label=nan_and_complex, ratio=0.0)
    def check(criteria_label, ratio):
        counted("each_layer_same_pruning_rate_individual")
        assert_agree(gs, ref, lambda m: m.each_layer_same_pruning_rate_individual(make(criteria_label), make(ratio)))

    check()


def check_cx_two_point_copy(gs, ref, box):
    @JUNK_SETTINGS
    @given(ind1=rows, ind2=rows, seed=st.integers(0, 3))
    def check(ind1, ind2, seed):
        counted("cxTwoPointCopy")

        def call(m):
            a, b = make(ind1), make(ind2)
            result = m.cxTwoPointCopy(a, b)
            return result, a, b

        assert_agree(gs, ref, call, seed)

    check()


def check_test_model_fvcore(gs, ref, box):
    @JUNK_SETTINGS
    @given(evaluated=junk, size=st.one_of(st.integers(-2, 4), st.integers(0, 4), junk),
           bs=st.one_of(st.integers(-1, 3), st.integers(0, 3), junk),
           total=st.one_of(ints, floats, junk))
    def check(evaluated, size, bs, total):
        counted("test_model_fvcore")
        box["total"] = total

        def call(m):
            model = types.SimpleNamespace(eval=lambda: make(evaluated))
            return OWN[m]["test_model_fvcore"](model, make(size), make(bs))

        assert_agree(gs, ref, call)

    check()


def check_test_model_latency_estimator(gs, ref, box):
    class Model:
        def eval(self):
            return self

        def __call__(self, inputs):
            return inputs

    @JUNK_SETTINGS
    @given(bs=st.one_of(st.integers(0, 2), st.integers(0, 2), junk), size=st.one_of(st.integers(0, 3), st.integers(0, 3), junk),
           runs=st.one_of(st.integers(-2, 4), st.integers(0, 4), st.just(H("index-small")),
                          st.sampled_from([None, "3", 1.5, H("index-raises")])),
           latency_type=junk,
           latencies=st.one_of(st.tuples(floats, leaves).map(lambda t: C("tuple", list(t))),
                               st.tuples(floats, leaves).map(lambda t: C("list", list(t))), junk),
           hooks=st.one_of(st.just(C("list", [])), st.just(C("list", [])), junk))
    def check(bs, size, runs, latency_type, latencies, hooks):
        counted("test_model_latency_estimator")
        box.update(latencies=latencies, hooks=hooks)
        assert_agree(gs, ref, lambda m: OWN[m]["test_model_latency_estimator"](
            Model(), make(bs), make(size), make(runs), make(latency_type)))

    check()


SPEEDS = st.one_of(st.floats(0.5, 100), st.floats(0.5, 100), floats, ints, junk)


def check_prune_network_and_measure_speed(gs, ref, box):
    latency_types = st.one_of(st.sampled_from(["mac", "cuda", None]), st.just("mac"), st.just("mac"), junk)

    # a measured speed that is a Colliding key, handed back as it came
    one_gate = (C("dict", [("g0", C("dict", [("criteria", A("float64", (18,), "plain", 0, None)),
                                              ("label", A("int64", (18,), "plain", 0, "labels"))]))]),
                R((3,), "int64", "plain"))

    @JUNK_SETTINGS
    @given(state=states, latency_type=latency_types,
           options=st.dictionaries(st.sampled_from(["size", "bs", "other"]), junk, max_size=3),
           speed=SPEEDS, actor=actors)
    @example(state=one_gate, latency_type="mac", options={}, speed=H("like-label-raises"), actor=None)
    @example(state=one_gate, latency_type="mac", options={}, speed=H("like-criteria"), actor=None)
    def check(state, latency_type, options, speed, actor):
        counted("prune_network_and_measure_speed")
        criteria_label, individual = state
        box.update(speed=speed)

        def call(m):
            ind, cl = make(individual), make(criteria_label)
            with acting(actor, cl):
                return m.prune_network_and_measure_speed(ind, cl, None, None, make(latency_type),
                                                         **{k: make(v) for k, v in options.items()})

        (survives if actor else assert_agree)(gs, ref, call)

    check()


def check_eval_max_gates_with_performance_penalty(gs, ref, box):
    restrictions = st.one_of(st.floats(0.5, 100), st.floats(0.5, 100), floats, ints, junk)
    options = st.one_of(
        st.fixed_dictionaries({"latency_type": st.just("mac"), "speed_restriction": restrictions,
                               "size": st.sampled_from([1, 2, 2, 2, None, "2", -1])},
                              optional={"bs": st.one_of(st.integers(0, 2), junk), "other": junk, "individual": junk}),
        st.dictionaries(st.sampled_from(["latency_type", "speed_restriction", "size", "bs"]),
                        st.one_of(st.just("mac"), floats, junk), max_size=4),
    )

    @JUNK_SETTINGS
    @given(state=states, options=options, total=SPEEDS, own_pruning=st.booleans(), actor=actors)
    def check(state, options, total, own_pruning, actor):
        counted("eval_max_gates_with_performance_penalty")
        criteria_label, individual = state
        box.update(total=total, speed=total)

        def call(m):
            # through the module's own pruning and FLOP functions (the native
            # hand-over of sorted criteria), or a stand-in for the pruning
            m.test_model_fvcore = OWN[m]["test_model_fvcore"]
            m.prune_network_and_measure_speed = (OWN[m]["prune_network_and_measure_speed"] if own_pruning
                                                 else (lambda *a, **k: make(total)))
            ind, cl = make(individual), make(criteria_label)
            with acting(actor, cl):
                return m.eval_max_gates_with_performance_penalty(ind, cl, None, None,
                                                                 **{k: make(v) for k, v in options.items()})

        (survives if actor else assert_agree)(gs, ref, call)

    check()


# numpy.random's global RandomState with another bit generator swapped in
generators = st.sampled_from([None, None, "PCG64", "Philox", "SFC64", "MT19937"])


def drawing_from(generator, seed, call):
    """call() with `generator` (seeded by seed) behind numpy.random; the
    result and that generator's state after the call."""
    if generator is None:
        return call()
    original = np.random.mtrand._rand._bit_generator
    swapped = getattr(np.random, generator)(seed)
    np.random.set_bit_generator(swapped)
    try:
        return call(), swapped.state
    finally:
        np.random.set_bit_generator(original)


def check_initialize_pruning_configuration(gs, ref, box):
    @JUNK_SETTINGS
    @given(criteria_label=criteria_labels, seed=st.integers(0, 3), generator=generators, actor=actors)
    def check(criteria_label, seed, generator, actor):
        counted("initialize_pruning_configuration")

        def call(m):
            cl = make(criteria_label)
            return drawing_from(generator, seed, lambda: acted(actor, cl, lambda: m.initialize_pruning_configuration(cl)))

        (survives if actor else assert_agree)(gs, ref, call, seed)

    check()


def check_mutate_individual(gs, ref, box):
    @JUNK_SETTINGS
    @given(state=st.one_of(matched(fewest=18), matched(fewest=18), states),
           proba=st.one_of(st.floats(0, 1), st.floats(0, 1), probabilities), seed=st.integers(0, 3),
           generator=generators, actor=actors)
    def check(state, proba, seed, generator, actor):
        counted("mutate_individual")
        criteria_label, individual = state

        def call(m):
            ind, cl = make(individual), make(criteria_label)
            return drawing_from(generator, seed, lambda: acted(actor, cl, lambda: (m.mutate_individual(ind, cl, make(proba)), ind)))

        (survives if actor else assert_agree)(gs, ref, call, seed)

    check()


def check_genetic_selection(gs, ref, box):
    workdir = Path(tempfile.mkdtemp())

    options = st.one_of(
        st.fixed_dictionaries({"latency_type": st.just("mac"), "speed_restriction": st.one_of(st.floats(1, 100), junk),
                               "size": st.sampled_from([2, 2, None])},
                              optional={"bs": st.one_of(st.just(1), junk), "x": junk}),
        st.dictionaries(st.sampled_from(["latency_type", "speed_restriction", "size", "criteria_label", "x"]),
                        st.one_of(st.just("mac"), floats, junk), max_size=4),
    )
    ratios = st.one_of(st.floats(0, 1), st.floats(0, 1), st.floats(0, 1), floats, ints,
                       st.just(H("float-subclass-raises")), junk)

    @settings(JUNK_SETTINGS, max_examples=EXAMPLES // 2)
    @given(criteria_label=st.one_of(gate_dicts(plausible_gate(18), 2), gate_dicts(plausible_gate(18), 2), criteria_labels),
           ratio=ratios,
           options=options, total=SPEEDS)
    def check(criteria_label, ratio, options, total):
        counted("genetic_selection")
        box.update(criteria_label=criteria_label, total=total, speed=total)
        files = {}

        def call(m):
            os.chdir(workdir)
            if os.path.exists("info.yaml"):
                os.remove("info.yaml")
            try:
                return m.genetic_selection(None, None, make(ratio), **{k: make(v) for k, v in options.items()})
            finally:
                files[m] = Path("info.yaml").read_bytes() if os.path.exists("info.yaml") else None

        assert_agree(gs, ref, call)
        assert files[gs] == files[ref]

    check()


IN_PROCESS = {
    "select_most_useless": check_select_most_useless,
    "eval_max_gates": check_eval_max_gates,
    "each_layer_same_pruning_rate_individual": check_each_layer_same_pruning_rate_individual,
    "cxTwoPointCopy": check_cx_two_point_copy,
    "test_model_fvcore": check_test_model_fvcore,
    "test_model_latency_estimator": check_test_model_latency_estimator,
}
IN_CHILD = {
    "prune_network_and_measure_speed": check_prune_network_and_measure_speed,
    "eval_max_gates_with_performance_penalty": check_eval_max_gates_with_performance_penalty,
    "initialize_pruning_configuration": check_initialize_pruning_configuration,
    "mutate_individual": check_mutate_individual,
    "genetic_selection": check_genetic_selection,
}


def prepare(gs, ref, box):
    """Installs the fakes on both modules (the caller undoes them)."""
    for module in (gs, ref):
        OWN[module] = {name: getattr(module, name) for name in
                       ("test_model_fvcore", "test_model_latency_estimator", "prune_network_and_measure_speed")}
        module.algorithms = support.light_algorithms()
        install_fakes(module, box)
        module.test_model_fvcore = lambda model, size, bs: make(box["speed"])
        module.test_model_latency_estimator = lambda model, size, latency_type, bs: make(box["speed"])


# ---------------------------------------------------------------------------
# In this process


@pytest.fixture(scope="module", autouse=True)
def junk_figures(request):
    """Reports, at the end of the module, how many junk calls were made."""
    yield
    capture = request.config.pluginmanager.getplugin("capturemanager")
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    if TRIED and reporter is not None and capture is not None:
        with capture.global_and_fixture_disabled():
            reporter.write_line("")
            reporter.write_line(f"junk inputs: {sum(TRIED.values())} examples for {len(TRIED)} functions, each run on both "
                                f"renderings ({', '.join(f'{name} {n}' for name, n in sorted(TRIED.items()))})")


@pytest.fixture
def junk_modules(gs, ref):
    saved = [dict(vars(m)) for m in (gs, ref)]
    yield gs, ref
    for module, names in zip((gs, ref), saved):
        for name in set(vars(module)) - set(names):
            delattr(module, name)
        for name, value in names.items():
            if vars(module).get(name) is not value:
                setattr(module, name, value)


@pytest.mark.slow
@pytest.mark.parametrize("name", sorted(IN_PROCESS))
def test_junk_in_process(junk_modules, name):
    gs, ref = junk_modules
    box = {}  # what the fakes hand back, drawn by the check for every example
    prepare(gs, ref, box)
    IN_PROCESS[name](gs, ref, box)
    assert TRIED.get(name, 0) > 0


class OwnFloat(float):
    """A float whose float() is another number, as float subclasses may be."""

    def __float__(self):
        return 0.25


def test_pruning_ratio_is_converted_as_a_c_double(gs, ref, monkeypatch, tmp_path, capsys):
    # As for a C double argument, a float subclass gives its stored value: its
    # own __float__ is not called (PyFloat_AsDouble).
    monkeypatch.chdir(tmp_path)
    out = {}
    for module in (ref, gs):
        monkeypatch.setattr(module, "get_criteria_label_dict", lambda info: support.build_criteria_label([40]))
        for ratio in (OwnFloat(0.5), FloatSubclassRaises(0.5)):
            with pytest.raises(KeyError):  # no options: the first evaluation fails
                module.genetic_selection(None, None, ratio)
        out[module] = capsys.readouterr().out
    assert out[ref].count("Equal pruning config: (20,)") == 2
    assert out[gs] == out[ref]


def unaligned_calls_agree():
    """The fast paths on arrays that sit one byte off their alignment, against
    the plain-Python rendering; the number of calls that agreed."""
    gs = importlib.import_module(MODULE)
    ref = support.load_reference("_reference_genetic_selection")
    box = {"total": 30e6, "speed": 30.0}
    prepare(gs, ref, box)
    for module in (gs, ref):  # the module's own pruning and FLOP count
        module.test_model_fvcore = OWN[module]["test_model_fvcore"]
        module.prune_network_and_measure_speed = OWN[module]["prune_network_and_measure_speed"]
    gates = [A("float64", (n,), "unaligned", n, None) for n in (24, 30, 40)]
    labels = [A("int64", (n,), "unaligned", n, "labels") for n in (24, 30, 40)]
    criteria_label = C("dict", [(f"g{i}", C("dict", [("criteria", c), ("label", l)]))
                                for i, (c, l) in enumerate(zip(gates, labels))])
    options = {"latency_type": "mac", "speed_restriction": 20.0, "size": 2}
    calls = [
        lambda m: m.eval_max_gates_with_performance_penalty(make(R((3, 4, 5), "int32", "unaligned")),
                                                            make(criteria_label), None, None, **options),
        lambda m: m.prune_network_and_measure_speed(make(R((3, 4, 5), "int64", "unaligned")), make(criteria_label),
                                                    None, None, size=2),
        lambda m: m.mutate_individual(make(R((3, 4, 5), "int64", "unaligned")), make(criteria_label), 0.5),
    ]
    for call in calls:
        assert_agree(gs, ref, call)
    return len(calls)


@pytest.mark.slow
def test_unaligned_arrays_take_no_unaligned_access(tmp_path):
    # Unaligned loads work on x86 and show only under UndefinedBehaviorSanitizer.
    child = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {str(HERE)!r}); import test_junk_inputs as t; "
                               "print(t.unaligned_calls_agree())"],
        capture_output=True, text=True, env=support.sanitizer_logs_to(tmp_path), cwd=tmp_path, timeout=600,
    )
    reports = "".join(path.read_text() for path in sorted(tmp_path.glob("*san.*")))
    assert not reports, reports[-6000:]
    assert child.returncode == 0, child.stderr[-6000:]
    assert child.stdout.split() == ["3"]


# ---------------------------------------------------------------------------
# In a child interpreter each

CHILD = """
import json, sys
sys.path.insert(0, {here!r})
import test_junk_inputs as t
print(json.dumps(t.run_in_child({name!r})))
"""


def run_in_child(name):
    """What the child runs: the check of `name` against the native module and
    the plain-Python rendering, with the fakes installed for the whole process."""
    gs = importlib.import_module(MODULE)
    ref = support.load_reference("_reference_genetic_selection")
    box = {}
    prepare(gs, ref, box)
    IN_CHILD[name](gs, ref, box)
    return {"tried": TRIED.get(name, 0)}


@pytest.fixture(scope="module")
def children():
    """Starts every child at once; {name: Popen}."""
    started = {}
    env = {**os.environ, "PYTHONFAULTHANDLER": "1"}
    for name in IN_CHILD:
        started[name] = subprocess.Popen(
            [sys.executable, "-c", CHILD.format(here=str(HERE), name=name)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=tempfile.mkdtemp(),
        )
    yield started
    for process in started.values():
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.slow
@pytest.mark.parametrize("name", sorted(IN_CHILD))
def test_junk_in_a_child_process(children, name):
    process = children[name]
    try:
        out, err = process.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"{name}: the child hung\n{err[-4000:]}")
    if process.returncode < 0:
        pytest.fail(f"{name}: the child crashed with signal {-process.returncode}\n{err[-6000:]}")
    assert process.returncode == 0, f"{name}:\n{err[-6000:]}"
    tried = json.loads(out.strip().splitlines()[-1])["tried"]
    TRIED[name] = tried
    assert tried > 0
