"""An exact FLOP count for pruned copies, without tracing them.

fvcore's ``FlopCountAnalysis`` traces the whole model for every count, which
is most of the cost of one evaluation of the channel search. Every candidate
of a search is a copy that ``prune_model`` made from one unpruned model, so
the copies differ only in their channel counts, and every shape in the
traced graph follows those counts linearly (concatenations add them, equal
splits and grouped layouts divide them, a flattened map feeding a linear
layer multiplies them by its area).

:class:`FastFlopCounter` learns those linear maps once: it traces the
unpruned model and one probe pruning per group of channels, with fvcore's
own tracer, and fits every integer it meets (each tensor dimension of every
counted operator, every integer attribute and tensor shape of every module)
as an affine function of a few module attributes that it reads off a copy
(pivots, such as the out_channels of the layers producing each gate). Random
joint prunings, not used for fitting, must then reproduce fvcore's total
exactly. To count a copy it reads the copy's module attributes, predicts
every shape and runs fvcore's own operator handles on them, summing the way
fvcore does, so the result is fvcore's integer for that copy.

When it cannot be sure it hands the copy to fvcore itself and says so once
with a :class:`FlopCountFallbackWarning`: a model with other modules than it
was prepared for, a module whose attributes or tensors do not follow the
learned maps (swapped or resized after preparing, or pruned in a way the
probes did not cover), a forward whose trace changes with the channel counts,
an operator whose count it cannot reproduce, or inputs it cannot key.
"""

import contextlib
import contextvars
import functools
import logging
import math
import numbers
import pickle
import warnings
from collections import Counter, OrderedDict
from fractions import Fraction
from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np
import torch
from fvcore.nn.flop_count import FlopCountAnalysis
from fvcore.nn.jit_analysis import _get_scoped_trace_graph
from torch import nn
from torch.jit import TracerWarning

from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.errors import VornError, VornWarning
from vorn.pruning.processes.cores import check_workers
from vorn.pruning.processes.forked import can_fork, forked_map
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo

__all__ = ["FastFlopCounter", "FlopCountFallbackWarning", "fast_flop_count"]

_VERIFICATION_PROBES = 2
_PROBE_ATTEMPTS = 4
_SEED = 20240601
_FVCORE_LOGGER = "fvcore.nn.jit_analysis"
_NODE_CACHE_LIMIT = 1024  # counts kept per operator, by its dimensions

# The workers of the process pool that is preparing a counter (see FastFlopCounter)
_pool_workers: contextvars.ContextVar[int] = contextvars.ContextVar("pool_workers", default=1)


class FlopCountFallbackWarning(VornWarning):
    """The fast count could not vouch for a copy and fvcore counted it."""


class _CannotPrepare(VornError, Exception):
    pass


# --- what a model looks like ---------------------------------------------------

_SIMPLE = (bool, float, complex, str, bytes, type(None), torch.dtype, torch.device)
_SIMPLE_TYPES = frozenset(_SIMPLE)


def _read_value(key, value, constants, integers):
    """Appends ``value`` to the model's description: ints to ``integers``, the rest to ``constants``."""
    kind = type(value)
    if kind is int:
        constants.append(key)
        integers.append(value)
    elif kind in _SIMPLE_TYPES or isinstance(value, _SIMPLE):
        constants.append((key, value))
    elif kind is tuple or kind is list or kind is torch.Size:
        constants.append((key, kind.__name__, len(value)))
        if all(type(item) is int for item in value):
            integers.extend(value)
        else:
            for item in value:
                _read_value(None, item, constants, integers)
    elif isinstance(value, torch.Tensor):
        constants.append((key, "tensor", value.dtype, value.dim()))
        integers.extend(value.shape)
    elif isinstance(value, dict):  # hook tables and the like: only how many
        constants.append((key, kind.__name__, len(value)))
    else:
        constants.append((key, kind.__module__, kind.__qualname__))


def _read_model(model):
    """(names, per-module constants, integers, where each module's integers start)."""
    names, constants, integers, starts = [], [], [], []
    for name, module in model.named_modules():
        names.append(name)
        starts.append(len(integers))
        described = [type(module).__module__, type(module).__qualname__]
        for key, value in module.__dict__.items():
            kind = type(value)  # the common kinds first, inline: this runs on every count
            if kind is int:
                described.append(key)
                integers.append(value)
            elif kind is bool:
                described.append((key, value))
            elif key == "_modules":
                described.append(tuple(value))
            elif key in ("_parameters", "_buffers"):
                for tensor_name, tensor in value.items():
                    _read_value((key, tensor_name), tensor, described, integers)
            elif kind is dict or kind is OrderedDict:
                described.append((key, len(value)))
            else:
                _read_value(key, value, described, integers)
        constants.append(tuple(described))
    return tuple(names), tuple(constants), integers, starts


# --- what fvcore sees ------------------------------------------------------------


def _default_analysis():
    """An analysis holding fvcore's default handles (it traces nothing until asked)."""
    return FlopCountAnalysis(nn.Module(), ())


def _node_kind(node):
    kind = node.kind()
    return kind + "." + node.pyname() if kind == "prim::PythonOp" else kind


def _scalar_type(value):
    try:
        return value.type().scalarType()
    except RuntimeError:
        return None


def _constant(value, integers):
    """What toIValue() gives, as (how it is kept, what is kept).

    Integers (a conv's groups, a list of sizes) may follow the channel counts,
    so they go to ``integers``; tensors and other objects are not kept.
    """
    constant = value.toIValue()
    if type(constant) is int:
        integers.append(constant)
        return "int", None
    if isinstance(constant, (list, tuple)) and constant and all(type(item) is int for item in constant):
        integers.extend(constant)
        return "ints", len(constant)
    if constant is None or isinstance(constant, _SIMPLE):
        return "constant", constant
    if isinstance(constant, (list, tuple)) and all(isinstance(item, _SIMPLE) for item in constant):
        return "constant", tuple(constant)
    return "constant", _Opaque(type(constant).__name__)


class _Opaque:
    """A constant the handles are not expected to read; reading it is an error."""

    def __init__(self, type_name):
        self.type_name = type_name

    def __eq__(self, other):
        return isinstance(other, _Opaque) and other.type_name == self.type_name

    def __hash__(self):
        return hash(self.type_name)

    def __repr__(self):
        return f"<{self.type_name}>"


def _describe_value(value, integers, with_producer):
    """A value's layout (hashable) and its dimensions appended to ``integers``."""
    complete = value.isCompleteTensor()
    if complete:
        sizes = value.type().sizes()
        integers.extend(sizes)
        layout = (True, len(sizes), str(_scalar_type(value)), None)
    else:
        layout = (False, str(value.type())) + _constant(value, integers)
    producer = None
    if with_producer:
        node = value.node()
        inputs = ()
        if node.kind() == "prim::ListConstruct":  # einsum reads its operands through the list
            inputs = tuple(_describe_value(item, integers, False) for item in node.inputs())
        producer = (node.kind(), inputs)
    return layout + (producer,)


class _Trace:
    """One traced graph as fvcore walks it: its shape, and every counted operator."""

    def __init__(self, model, inputs):
        analysis = FlopCountAnalysis(model, inputs)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", category=TracerWarning)
            graph = _get_scoped_trace_graph(model, inputs, analysis._aliases)
        handles = analysis._op_handles
        self.integers: List[int] = []
        self.spans, self.layouts, self.kinds, self.counts = [], [], [], []
        outline = []
        for node in graph.nodes():
            kind = _node_kind(node)
            outline.append((kind, node.inputsSize(), node.outputsSize()))
            if kind not in handles:
                continue
            start = len(self.integers)
            inputs, outputs = list(node.inputs()), list(node.outputs())
            layout = (
                tuple(_describe_value(v, self.integers, True) for v in inputs),
                tuple(_describe_value(v, self.integers, False) for v in outputs),
            )
            self.spans.append((start, len(self.integers)))
            self.layouts.append(layout)
            self.kinds.append(kind)
            self.counts.append(_as_counts(analysis, kind, handles[kind](inputs, outputs)))
        self.outline = (tuple(outline), tuple(self.kinds), tuple(self.layouts))


def _as_counts(analysis, kind, op_counts):
    """A handle's result as fvcore takes it: ((operator name, count), ...)."""
    if isinstance(op_counts, numbers.Number):  # what fvcore makes a Counter of one item
        items = ((analysis._simplify_op_name(kind), op_counts),)
    else:
        items = tuple(op_counts.items())
    for _, value in items:
        if not isinstance(value, (int, float, np.float64, np.int64)):
            raise _CannotPrepare(f"fvcore rejects the count type {type(value).__name__} of {kind}")
    return items


def _accumulated(op_counts):
    """The operators' counts added up in graph order as fvcore's Counter adds them
    (``+=`` keeps the positive counts only)."""
    totals: Counter = Counter()
    for counts in op_counts:
        for name, value in counts:
            totals[name] += value
        for name in [name for name, value in totals.items() if not value > 0]:
            del totals[name]
    return totals


def _total(op_counts):
    values = [value for counts in op_counts for _, value in counts]
    if all(type(value) is int and value >= 0 for value in values):
        return sum(values)  # what the accumulation gives: it drops nothing but zeros, and ints add up in any order
    return sum(_accumulated(op_counts).values())


# --- stand-ins for the graph values that fvcore's handles read -------------------


class _StandInValue:
    """A torch._C.Value as far as fvcore's handles use one: shape, constant, producer.

    ``recipe`` (from :func:`_value_recipes`) says where in ``dims.values`` its
    sizes or integer constant are; everything is read only when a handle asks.
    """

    __slots__ = ("_recipe", "_dims")

    def __init__(self, recipe, dims):
        self._recipe, self._dims = recipe, dims

    def isCompleteTensor(self):
        return self._recipe[0]

    def type(self):
        return self

    def sizes(self):
        complete, length, _, _, offset, _ = self._recipe
        if not complete:
            raise RuntimeError("not a complete tensor")
        return list(self._dims.values[offset : offset + length])

    def dim(self):
        return self._recipe[1] if self._recipe[0] else None

    def toIValue(self):
        complete, length, how, constant, offset, _ = self._recipe
        if complete:
            return None
        if how == "int":
            return self._dims.values[offset]
        if how == "ints":
            return list(self._dims.values[offset : offset + length])
        if isinstance(constant, _Opaque):
            raise RuntimeError(f"the constant {constant!r} is not kept")
        return list(constant) if isinstance(constant, tuple) else constant

    def node(self):
        producer = self._recipe[5]
        if producer is None:
            raise RuntimeError("producer not kept")
        return _StandInNode(producer[0], [_StandInValue(recipe, self._dims) for recipe in producer[1]])


class _StandInNode:
    __slots__ = ("_kind", "_inputs")

    def __init__(self, kind, inputs):
        self._kind, self._inputs = kind, inputs

    def kind(self):
        return self._kind

    def inputs(self):
        return iter(self._inputs)


def _value_recipes(layouts, position=0):
    """Recipes of stand-in values for the layouts, with the offsets of their integers, and the next offset.

    Walks the layouts in the order :func:`_describe_value` appended the integers.
    """
    recipes = []
    for layout in layouts:
        complete, _, how, payload, producer = layout
        offset = position
        if complete:
            length = layout[1]
            position += length
        elif how == "int":
            length, position = 1, position + 1
        elif how == "ints":
            length = payload
            position += length
        else:
            length = 0
        producer_recipe = None
        if producer is not None:
            inputs, position = _value_recipes(producer[1], position)
            producer_recipe = (producer[0], inputs)
        recipes.append((complete, length, how, payload, offset, producer_recipe))
    return tuple(recipes), position


def _node_recipes(inputs, outputs):
    input_recipes, position = _value_recipes(inputs)
    return input_recipes, _value_recipes(outputs, position)[0]


class _Dims:
    """The dimensions that the stand-ins of one operator read, set before each count."""

    __slots__ = ("values",)


def _stand_ins(recipes):
    """One operator's stand-in inputs and outputs, made once, and the dimensions they read."""
    dims = _Dims()
    inputs, outputs = recipes
    return dims, [_StandInValue(recipe, dims) for recipe in inputs], [_StandInValue(recipe, dims) for recipe in outputs]


def _stand_in_count(handle, stand_ins, dims):
    holder, inputs, outputs = stand_ins
    holder.values = dims
    return handle(list(inputs), list(outputs))  # lists of their own: a handle may change what it is given


# --- learning the shapes ----------------------------------------------------------


class _Observation:
    """A pruned copy's module description and trace."""

    def __init__(self, model, inputs):
        self.names, self.constants, module_integers, self.starts = _read_model(model)
        self.trace = _Trace(model, inputs)
        self.integers = np.asarray(module_integers + self.trace.integers, dtype=np.int64)
        self.module_count = len(module_integers)


class _Prepared:
    """The learned maps for one input shape, and the count they give.

    Every integer of a copy (module integers first, then the dimensions of
    the counted operators) is ``base + (weights @ (pivots - base[pivots])) / denominators``,
    computed over the integers that vary.
    """

    def __init__(self, base, probes, unsupported_ops, uncalled_modules):
        self.unsupported_ops, self.uncalled_modules = unsupported_ops, uncalled_modules  # what fvcore logs
        self.names, self.constants, self.starts = base.names, base.constants, base.starts
        self.module_count = base.module_count
        self.kinds, self.spans = base.trace.kinds, base.trace.spans
        self.recipes = [_node_recipes(inputs, outputs) for inputs, outputs in base.trace.layouts]
        self.base = base.integers
        self._fit(np.stack([probe.integers - base.integers for probe in probes]))
        self._node_cache: List[Dict[Tuple[int, ...], Tuple[Tuple[str, Any], ...]]] = [{} for _ in self.kinds]
        self._analysis: Optional[FlopCountAnalysis] = None
        self._stand_ins: List[Any] = []

    def _fit(self, deltas):
        varying = np.flatnonzero(deltas.any(axis=0))
        if not len(varying):  # nothing the probes could change
            self.pivots = np.zeros(0, dtype=np.int64)
            self.varying, self.column_of = varying, np.zeros(0, dtype=np.int64)
            self.numerators, self.denominators = np.zeros((0, 0), dtype=np.int64), np.ones(0, dtype=np.int64)
            return
        columns, inverse = np.unique(deltas[:, varying], axis=1, return_inverse=True)
        inverse = inverse.reshape(-1)
        is_module = np.zeros(columns.shape[1], dtype=bool)
        is_module[inverse[varying < self.module_count]] = True
        pivot_columns = _independent_columns(columns, np.flatnonzero(is_module))
        basis = columns[:, pivot_columns].astype(np.float64)
        solution = np.linalg.lstsq(basis, columns.astype(np.float64), rcond=None)[0]
        numerators, denominators = _rationalised(solution)
        exact = columns[:, pivot_columns] @ numerators
        if not np.array_equal(exact, columns * denominators):
            raise _CannotPrepare("some shapes of the traced operators do not follow the module attributes linearly")
        # the pivots, as positions among the integers (the first integer of each pivot column)
        first = {}
        for position, column in zip(varying, inverse):
            first.setdefault(column, position)
        self.pivots = np.asarray([first[c] for c in pivot_columns], dtype=np.int64)
        self.varying, self.column_of = varying, inverse
        self.numerators, self.denominators = numerators, denominators

    def predict(self, module_integers):
        """All integers of a copy from its module integers, or None if the module ones disagree."""
        if len(module_integers) != self.module_count:
            return None
        observed = np.asarray(module_integers, dtype=np.int64)
        predicted, whole = self._predicted(observed)
        if not whole or not np.array_equal(predicted[: self.module_count], observed):
            return None
        return predicted

    def difference(self, names, constants):
        """How a model described by ``names`` and ``constants`` differs from the prepared one."""
        if names != self.names or any(a[:2] != b[:2] for a, b in zip(constants, self.constants)):
            return "the model has other modules than the one it was prepared for"
        changed = next(name for name, a, b in zip(names, constants, self.constants) if a != b)
        return f"module {changed!r} differs from the model it was prepared for"

    def first_disagreeing_module(self, module_integers):
        observed = np.asarray(module_integers, dtype=np.int64)
        wrong = np.flatnonzero(self._predicted(observed)[0][: self.module_count] != observed)
        position = int(wrong[0]) if len(wrong) else 0
        return self.names[int(np.searchsorted(self.starts, position, side="right")) - 1]

    def _predicted(self, observed):
        """The integers the pivots of ``observed`` give, and whether every division was exact."""
        return self.from_pivots(observed[self.pivots])

    def from_pivots(self, pivot_values):
        """All integers of a copy whose pivots are ``pivot_values``, and whether every division was exact."""
        scaled = (pivot_values - self.base[self.pivots]) @ self.numerators
        predicted = self.base.copy()
        predicted[self.varying] += (scaled // self.denominators)[self.column_of]
        return predicted, not (scaled % self.denominators).any()

    def total(self, integers):
        """fvcore's total for a copy whose integers are ``integers``."""
        return _total(self.op_counts(integers))

    def op_counts(self, integers):
        """Every counted operator's counts, in graph order, as fvcore's handles give them."""
        if self._analysis is None:
            self._analysis = _default_analysis()
            self._stand_ins = [_stand_ins(recipes) for recipes in self.recipes]
        handles = self._analysis._op_handles
        values = integers[self.module_count :].tolist()
        op_counts = []
        for kind, (start, stop), stand_ins, cache in zip(self.kinds, self.spans, self._stand_ins, self._node_cache):
            dims = tuple(values[start:stop])
            counts = cache.get(dims)
            if counts is None:
                counts = _as_counts(self._analysis, kind, _stand_in_count(handles[kind], stand_ins, dims))
                if len(cache) >= _NODE_CACHE_LIMIT:
                    cache.clear()
                cache[dims] = counts
            op_counts.append(counts)
        return op_counts

    def __getstate__(self):
        state = dict(self.__dict__)
        del state["_node_cache"], state["_analysis"], state["_stand_ins"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._node_cache = [{} for _ in self.kinds]
        self._analysis, self._stand_ins = None, []  # fvcore's handles are closures: fetched again where it counts


def _independent_columns(columns, candidates):
    """A greedy basis, among ``candidates``, of the span of the candidate columns."""
    chosen, basis = [], []
    for index in candidates:
        residual = columns[:, index].astype(np.float64)
        for vector in basis:
            residual = residual - (vector @ residual) * vector
        norm = np.linalg.norm(residual)
        if norm > 1e-6 * max(1.0, np.linalg.norm(columns[:, index])):
            chosen.append(int(index))
            basis.append(residual / norm)
    return chosen


def _rationalised(solution, limit=1 << 12):
    """Integer numerators and one denominator per column for a float solution."""
    numerators = np.zeros(solution.shape, dtype=np.int64)
    denominators = np.ones(solution.shape[1], dtype=np.int64)
    for column in range(solution.shape[1]):
        fractions = [Fraction(float(x)).limit_denominator(limit) for x in solution[:, column]]
        denominator = math.lcm(*(f.denominator for f in fractions)) if fractions else 1
        denominators[column] = denominator
        numerators[:, column] = [int(f * denominator) for f in fractions]
    return numerators, denominators


class _Unusable:
    def __init__(self, reason):
        self.reason = reason


class _Observed:
    """What one probe pruning gave: its labels, its observation, and fvcore's own
    count of it where that is checked (plain values: it may come from a worker)."""

    def __init__(self, labels, observation, fvcore=None):
        self.labels, self.observation, self.fvcore = labels, observation, fvcore


class _FvcoreCount:
    error = None  # why fvcore could not count the copy

    def __init__(self, analysis):
        self.total, self.by_operator = analysis.total(), analysis.by_operator()
        self.unsupported_ops = dict(analysis.unsupported_ops())
        self.uncalled_modules = sorted(name for name in analysis.uncalled_modules() if analysis._has_forward(name))

    @classmethod
    def failed(cls, error):
        count = cls.__new__(cls)
        count.error = _failure(error)
        return count


def _failure(error):
    return f"preparing failed ({type(error).__name__}: {error})"


def _portable(warning):
    """``warnings.showwarning``'s arguments for a caught warning, as they pickle:
    the warning itself where it does, else its text and the nearest of its
    category's base classes that pickles."""
    if _pickles((warning.message, warning.category)):
        return warning.message, warning.category, warning.filename, warning.lineno
    category = next(base for base in warning.category.__mro__ if _pickles(base))
    return str(warning.message), category, warning.filename, warning.lineno


def _pickles(value):
    try:
        pickle.loads(pickle.dumps(value))
        return True
    except Exception:
        return False


class _Preparation:
    """Probe prunings of one model for one input shape.

    The probes are independent prunings and traces: all first attempts are
    drawn up front and observed together (on ``workers`` forked processes),
    then the rare retries one by one, so the draws, and what is learned,
    are the same for any number of workers.
    """

    def __init__(self, model, pruning_info, inputs, workers=1):
        self.model, self.info, self.inputs, self.workers = model, pruning_info, inputs, workers
        self.rng = np.random.default_rng(_SEED)  # private: the search's generators stay untouched
        # (labels, module integers) of every pruning it learned from or checked, the unpruned first
        self.prunings: List[Tuple[List[Any], np.ndarray]] = []

    def run(self):
        class_draws = list(self.class_probe_draws())
        first = [([], True)] + [(draw(), False) for draw in class_draws]
        first += [(self.draw_joint(), True) for _ in range(_VERIFICATION_PROBES)]
        observed = iter(self.observe_all(first))
        unpruned = next(observed)
        if unpruned is None:
            raise _CannotPrepare("the unpruned model cannot be traced")
        base = unpruned.observation
        self.check_against_fvcore(unpruned, "the unpruned model")
        self.keep(unpruned)
        probes = []
        for draw in class_draws:
            probe = self.retried(next(observed), draw)
            if probe is not None:
                self.check_same_trace(base, probe.observation)
                probes.append(probe.observation)
                self.keep(probe)
        prepared = _Prepared(base, probes or [base], unpruned.fvcore.unsupported_ops, unpruned.fvcore.uncalled_modules)
        for observation in [base] + probes:
            self.check_stand_ins(prepared, observation)
        for _ in range(_VERIFICATION_PROBES):
            verified = self.retried(next(observed), lambda attempt: self.draw_joint(), counted=True)
            self.verify(prepared, base, verified)
            self.keep(verified)
        return prepared

    def keep(self, observed):
        observation = observed.observation
        self.prunings.append((observed.labels, observation.integers[: observation.module_count]))

    def copy(self, labels):
        return prune_model(model=self.model, pruning_info=self.info, prune_labels=sorted(labels), inplace=False).eval()

    def observe(self, job):
        """The pruning of ``job``'s labels observed (and counted by fvcore if it says so),
        or None if that pruning does not run."""
        labels, counted = job
        try:
            copy = self.copy(labels)
            observation = _Observation(copy, self.inputs)
        except Exception:  # an illegal choice, or one the forward cannot run: draw another
            return None
        if not counted:
            return _Observed(labels, observation)
        try:
            analysis = FlopCountAnalysis(copy, self.inputs).unsupported_ops_warnings(False).uncalled_modules_warnings(False)
            fvcore = _FvcoreCount(analysis)
        except Exception as error:  # reported when the count is checked, in order, as preparing here would
            fvcore = _FvcoreCount.failed(error)
        return _Observed(labels, observation, fvcore)

    def observe_all(self, jobs):
        """What ``observe`` gives for each job: one at a time as they are taken (a check that
        fails stops the rest), or all at once on forked processes."""
        if self.workers <= 1 or len(jobs) <= 1 or not can_fork():
            return map(self.observe, jobs)
        replies = forked_map(self.observed_in_worker, jobs, self.workers)
        for observed, caught in replies:
            for warning in caught:  # what passed the worker's filters (this process's, forked)
                warnings.showwarning(*warning)
        return [observed for observed, _ in replies]

    def observed_in_worker(self, job):
        torch.set_num_threads(1)
        with warnings.catch_warnings(record=True) as caught:
            observed = self.observe(job)
        return observed, [_portable(w) for w in caught]

    def retried(self, observed, draw, counted=False):
        """``observed``, or, if that pruning did not run, the first of further draws that does."""
        for attempt in range(1, _PROBE_ATTEMPTS):
            if observed is not None:
                break
            observed = self.observe((draw(attempt), counted))
        return observed

    def class_probe_draws(self):
        """For every class of channels (the channels of a gate that every member lays out
        alike), how to draw, for an attempt, labels removing some of them; the last
        attempt removes the least important, as the search picks them."""
        for gate in self.info.gates:
            for channels in _channel_classes(gate):
                if len(channels) > 1:
                    yield functools.partial(self.draw_from, gate, channels)

    def draw_from(self, gate, channels, attempt=0):
        """Some of ``channels``: any of them, or, at the last attempt, the least important."""
        count = int(self.rng.integers(1, max(2, len(channels) // 2 + 1)))
        if attempt == _PROBE_ATTEMPTS - 1:
            return gate.labels[channels[np.argsort(gate.criteria[channels], kind="stable")[:count]]].tolist()
        return gate.labels[self.rng.choice(channels, size=count, replace=False)].tolist()

    def draw_joint(self):
        labels = []
        for gate in self.info.gates:
            count = int(self.rng.integers(1, max(2, gate.size * 3 // 4)))
            labels.extend(gate.labels[self.rng.choice(gate.size, size=count, replace=False)].tolist())
        return labels

    def check_same_trace(self, base, observation):
        if observation.names != base.names or observation.constants != base.constants:
            raise _CannotPrepare("pruning changes the model's modules beyond their sizes")
        if observation.trace.outline != base.trace.outline:
            raise _CannotPrepare("the traced graph changes with the channel counts (the forward depends on shapes)")

    def verify(self, prepared, base, observed):
        """A random pruning of every gate, not used for learning, must come out as fvcore counts it."""
        if observed is None:
            raise _CannotPrepare("no random pruning of all gates runs, to check the learned shapes on")
        observation = observed.observation
        self.check_same_trace(base, observation)
        predicted = prepared.predict(observation.integers[: observation.module_count].tolist())
        if predicted is None or not np.array_equal(predicted, observation.integers):
            raise _CannotPrepare("the shapes of a random pruning do not follow the probes linearly")
        self.check_against_fvcore(observed, "a random pruning")
        if prepared.total(predicted) != _total(observation.trace.counts):
            raise _CannotPrepare("the count from the learned shapes differs from fvcore's on a random pruning")

    def check_stand_ins(self, prepared, observation):
        """fvcore's handles on stand-ins must count what they count on the traced values."""
        try:
            ours = prepared.op_counts(observation.integers)
        except Exception as error:  # whatever a handle needs that a stand-in lacks
            raise _CannotPrepare(f"it cannot reproduce fvcore's count ({type(error).__name__}: {error})") from None
        for kind, got, expected in zip(prepared.kinds, ours, observation.trace.counts):
            if got != expected or [type(v) for _, v in got] != [type(v) for _, v in expected]:
                raise _CannotPrepare(f"it cannot reproduce fvcore's count of {kind}")

    def check_against_fvcore(self, observed, what):
        """Our per-operator walk of the trace must give fvcore's own numbers."""
        op_counts, fvcore = observed.observation.trace.counts, observed.fvcore
        if fvcore.error is not None:
            raise _CannotPrepare(fvcore.error)
        ours = _total(op_counts)
        if type(fvcore.total) is not type(ours) or fvcore.total != ours or fvcore.by_operator != _accumulated(op_counts):
            raise _CannotPrepare(f"the per-operator counts of {what} differ from fvcore's")


def _channel_classes(gate):
    """The gate's units (labels) grouped by how many slices of every member each of their
    channels owns: units alike in this prune alike."""
    slices = [np.bincount(member.channels, minlength=gate.width)[gate.parts] for member in gate.members]
    _, classes = np.unique(np.concatenate(slices), axis=1, return_inverse=True)
    classes = classes.reshape(-1)
    return [np.flatnonzero(classes == c) for c in range(classes.max() + 1)]


# --- the counter ---------------------------------------------------------------------


def _input_key(inputs):
    tensors = inputs if isinstance(inputs, tuple) else (inputs,)
    if not all(type(t) is torch.Tensor for t in tensors):
        return None
    return tuple((tuple(t.shape), t.dtype, t.device.type, t.requires_grad) for t in tensors)


class _Count:
    """The result of counting one copy, with the part of fvcore's interface the search uses.

    Like fvcore's analysis it logs, on the first ``total()`` and unless told
    not to, the operators it could not count and the modules never called
    (the same for every copy: their traces are alike).
    """

    def __init__(self, total, prepared):
        self._total, self._prepared, self._logged = total, prepared, False
        self._warn_unsupported = self._warn_uncalled = True

    def unsupported_ops_warnings(self, enabled):
        self._warn_unsupported = enabled
        return self

    def uncalled_modules_warnings(self, enabled):
        self._warn_uncalled = enabled
        return self

    def total(self):
        if not self._logged:
            self._logged = True
            self._log()
        return self._total

    def _log(self):
        logger = logging.getLogger(_FVCORE_LOGGER)  # fvcore's messages, from fvcore's logger
        if self._warn_unsupported:
            for op, freq in self._prepared.unsupported_ops.items():
                logger.warning("Unsupported operator {} encountered {} time(s)".format(op, freq))
        if self._warn_uncalled and self._prepared.uncalled_modules:
            logger.warning(
                "The following submodules of the model were never "
                "called during the trace of the graph. They may be "
                "unused, or they were accessed by direct calls to "
                ".forward() or via other python methods. In the latter "
                "case they will have zeros for statistics, though their "
                "statistics will still contribute to their parent calling "
                "module.\n" + ", ".join(self._prepared.uncalled_modules)
            )


class FastFlopCounter:
    """fvcore's FLOP count of pruned copies of one model, without tracing them.

    ``FastFlopCounter(model, pruning_info)`` stands in for fvcore's
    ``FlopCountAnalysis`` class: ``counter(model=copy, inputs=tensor)``
    returns an object whose ``total()`` is exactly
    ``FlopCountAnalysis(copy, tensor).total()`` for any copy that
    ``prune_model`` made from ``model`` and ``pruning_info``, and whose
    ``unsupported_ops_warnings`` and ``uncalled_modules_warnings`` switch
    fvcore's log messages and chain as fvcore's do.

    It prepares itself for each input shape (and dtype, device) the first
    time it is called with one: it traces the unpruned model and a bounded
    number of probe prunings (one per group of channels, plus
    two random prunings checked against fvcore). Pass ``inputs`` to prepare
    for that shape at once; a counter is picklable and carries what it
    learned, so prepare it before shipping it to worker processes. The
    pickle holds ``model`` and ``pruning_info`` too, so a worker can prepare
    for a shape that is new to it. ``model`` must stay as it is while the
    counter is in use.

    The probes are independent prunings and traces: with ``workers`` above 1
    they run on up to that many processes forked from this one (on Linux, outside
    a pool's worker; elsewhere one after another). ``workers=None`` takes the
    number of workers of the process pool of an enclosing
    :func:`vorn.pruning.pools.pool.parallel_evaluation` while that prepares
    it, else 1. What it learns is the same for any number.

    Copies it cannot vouch for are counted by fvcore itself (see the module
    documentation); it says so once per reason with a
    :class:`FlopCountFallbackWarning`.
    """

    def __init__(
        self, model: nn.Module, pruning_info: ModelPruningInfo, inputs: Optional[Any] = None, workers: Optional[int] = None
    ) -> None:
        if not isinstance(model, nn.Module):
            raise TypeError(f"model must be a torch.nn.Module, not {type(model).__name__}")
        if not isinstance(pruning_info, ModelPruningInfo):
            raise TypeError(f"pruning_info must be a ModelPruningInfo, not {type(pruning_info).__name__}")
        check_workers(workers)
        self.model, self.pruning_info, self.workers = model, pruning_info, workers
        self._prepared: Dict[Any, Any] = {}
        self._warned: set = set()
        if inputs is not None:
            self.prepare(inputs)

    def hooks(self) -> Hooks:
        """What a search counts with, this counter in place of fvcore's count."""
        return Hooks(count=self)

    def prepare(self, inputs: Any) -> "FastFlopCounter":
        """Learns the shapes for inputs like ``inputs`` now (if not done already)."""
        self._preparation(inputs)
        return self

    @property
    def prepared_inputs(self) -> List[Any]:
        """The input keys (shape, dtype, device, requires_grad per tensor) it counts fast."""
        return [key for key, prepared in self._prepared.items() if isinstance(prepared, _Prepared)]

    def __call__(self, model: nn.Module, inputs: Any) -> Any:
        prepared = self._preparation(inputs)
        if isinstance(prepared, _Unusable):
            return self._fallback(model, inputs, prepared.reason)
        try:
            names, constants, module_integers, _ = _read_model(model)
        except Exception:  # not a module as fvcore would see one: let fvcore report it
            return self._fallback(model, inputs, "the model cannot be read")
        if names != prepared.names or constants != prepared.constants:
            return self._fallback(model, inputs, prepared.difference(names, constants))
        integers = prepared.predict(module_integers)
        if integers is None:
            changed = prepared.first_disagreeing_module(module_integers)
            return self._fallback(model, inputs, f"the sizes of module {changed!r} do not follow the pruned channel counts")
        return _Count(prepared.total(integers), prepared)

    def prepare_with_prunings(self, inputs: Any) -> Tuple[Any, List[Tuple[List[Any], np.ndarray]]]:
        """Prepares for inputs like ``inputs`` anew; returns what it learned (a
        ``_Prepared``, or ``_Unusable`` with the reason) and the prunings it
        learned it from: (labels, module integers as ``_read_model`` lists
        them) for the unpruned model, each probe and each check."""
        key = _input_key(inputs)
        if key is None:
            return _Unusable("its inputs are not plain tensors"), []
        self._prepared[key], prunings = self._prepared_anew(inputs)
        return self._prepared[key], prunings

    def _preparation(self, inputs):
        key = _input_key(inputs)
        if key is None:
            return _Unusable("its inputs are not plain tensors")
        if key not in self._prepared:
            self._prepared[key], _ = self._prepared_anew(inputs)
        return self._prepared[key]

    def _prepared_anew(self, inputs):
        preparation = _Preparation(self.model, self.pruning_info, inputs, self.workers or _pool_workers.get())
        try:
            return preparation.run(), preparation.prunings
        except _CannotPrepare as error:
            return _Unusable(str(error)), []
        except Exception as error:  # the probes run user code; fvcore will meet the same fault
            return _Unusable(_failure(error)), []

    def _fallback(self, model, inputs, reason):
        if reason not in self._warned:
            self._warned.add(reason)
            warnings.warn(f"counting with fvcore instead: {reason}", FlopCountFallbackWarning, stacklevel=3)
        return FlopCountAnalysis(model=model, inputs=inputs)

    def __getstate__(self):
        # a counter sent to a worker prepares there on that worker alone
        return {"model": self.model, "pruning_info": self.pruning_info, "_prepared": self._prepared}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.workers = None
        self._warned = set()


@contextlib.contextmanager
def preparing_on(workers: int) -> Iterator[None]:
    """Inside the block, counters made with ``workers=None`` prepare on ``workers`` processes."""
    token = _pool_workers.set(workers)
    try:
        yield
    finally:
        _pool_workers.reset(token)


@contextlib.contextmanager
def fast_flop_count(
    model: nn.Module, pruning_info: ModelPruningInfo, inputs: Optional[Any] = None, workers: Optional[int] = None
) -> Iterator[FastFlopCounter]:
    """Counts FLOPs of the search's pruned copies with a :class:`FastFlopCounter`
    (``inputs`` and ``workers`` as it takes them).

    For the duration of the block, the search counts with the counter where
    it would use fvcore's count (its hooks, installed by
    :func:`vorn.pruning.engine.native.installed`); its own is back
    afterwards, also on error. Yields the counter. A search's results are
    unchanged, only faster.
    """
    from vorn.pruning.engine import native  # imports the module, which this file's importers need not

    counter = FastFlopCounter(model, pruning_info, inputs, workers)
    with native.installed(counter.hooks()):
        yield counter
