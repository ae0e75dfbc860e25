"""fvcore's FLOP count of a search's candidates, from their channel counts alone.

Every candidate of a search is the unpruned model without some units of
each gate, and a pruned copy's module sizes follow how many units of each
kind it lost: the units of one gate that lay out alike in every layer of
the gate (a *column*: one per gate in most models, more where parts of a
gate differ) change every size by the same amount. The fast count
(:mod:`vorn.pruning.counting.fast`) has learned, for one input shape, every
shape fvcore reads as an affine map of a few module sizes (its pivots);
:class:`ConfigFlopCounter` learns the pivots as integer multiples of the
units removed per column, from the same probe prunings, and checks the
result on prunings it did not learn from. It then counts a candidate with
no pruned copy built and no tensor touched: units per column, pivots, every
shape, fvcore's own operator handles on them, summed as fvcore sums.

In a search it stands in for two of the module's parts
(:func:`config_flop_count`, :meth:`ConfigFlopCounter.hooks`): its pruning
returns a :class:`Candidate` carrying the channel counts, and its count
counts a candidate from them (and a real model as the fast count does). Anything else done
with a candidate (a forward pass, the latency estimator's hooks) goes to its
pruned copy, built on first use; so the latency measurement still builds
and times a real copy.

Where it cannot vouch for a count it says so once, while preparing, with a
:class:`ConfigCountFallbackWarning` naming the layer or gate, and builds the
copies concerned for the fast count to count: a gate whose units of one
kind no probe could remove, or a layer whose sizes do not follow the
channel counts. Labels that ``prune_model`` would refuse, or that are not
plain integers, go to ``prune_model`` itself, which raises as it would.
"""

import contextlib
import warnings
from typing import Any, Dict, Iterator, List, Optional, Sequence, Set, Tuple

import numpy as np
from fvcore.nn.flop_count import FlopCountAnalysis
from torch import nn

from vorn.pruning.engine import bounds
from vorn.pruning.counting.fast import (
    FastFlopCounter,
    FlopCountFallbackWarning,
    _channel_classes,
    _Count,
    _input_key,
    _Prepared,
    _read_model,
    _Unusable,
)
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.errors import VornError
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import Label, ModelPruningInfo

__all__ = ["Candidate", "ConfigCountFallbackWarning", "ConfigFlopCounter", "CountMismatchError", "config_flop_count"]

_CHECKS = 2  # search-like prunings it checks what it learned on, beside the fast count's own
_SEED = 20240602


class ConfigCountFallbackWarning(FlopCountFallbackWarning):
    """Some candidates cannot be counted from their channel counts: their pruned copies are built and counted."""


class CountMismatchError(VornError, RuntimeError):
    """A pruned model's FLOPs, counted by fvcore, differ from what its channel counts gave."""


class _Columns:
    """Every label's column: its gate and kind of unit. A candidate's channel
    counts are the units it removes per column."""

    def __init__(self, info: ModelPruningInfo) -> None:
        self.gate_names: List[str] = []
        self.gate_sizes = np.asarray([gate.size for gate in info.gates], dtype=np.int64)
        gate_of: List[int] = []
        by_importance: List[np.ndarray] = []
        labels = np.concatenate([gate.labels for gate in info.gates]) if info.gates else np.zeros(0, np.int64)
        self.dense = labels.dtype.kind in "iu" and np.array_equal(np.sort(labels), np.arange(len(labels)))
        self.of_label = np.zeros(len(labels), dtype=np.int64)
        for index, gate in enumerate(info.gates):
            for units in _channel_classes(gate):
                if self.dense:
                    self.of_label[gate.labels[units].astype(np.int64)] = len(gate_of)
                gate_of.append(index)
                by_importance.append(gate.labels[units[np.argsort(gate.criteria[units], kind="stable")]])
            self.gate_names.append(gate.name)
        self.gate_of = np.asarray(gate_of, dtype=np.int64)
        self.units_by_importance = by_importance  # per column, its labels from the least important
        # per layer that only some labels of its gate touch, those labels: prune_model refuses to remove them all
        self.partial = [gate.labels[touching].astype(np.int64) for index, gate in enumerate(info.gates)
                        for _, touching in info._partial_layers[index]] if self.dense else []

    def __len__(self) -> int:
        return len(self.gate_of)

    def counts(self, labels: Sequence[Label]) -> Optional[np.ndarray]:
        """Units removed per column, or None where ``prune_model`` should see the labels
        itself: labels it refuses, or that are not plain integers."""
        if not self.dense or not isinstance(labels, (list, tuple, np.ndarray)):
            return None
        if not len(labels):
            return np.zeros(len(self), dtype=np.int64)
        array = np.asarray(labels)
        if array.ndim != 1 or array.dtype.kind not in "iu" or array.min() < 0 or array.max() >= len(self.of_label):
            return None
        removed = np.zeros(len(self.of_label), dtype=bool)
        removed[array] = True
        counts = np.bincount(self.of_label[removed], minlength=len(self))
        per_gate = np.bincount(self.gate_of, weights=counts, minlength=len(self.gate_sizes))
        if (per_gate >= self.gate_sizes).any() or any(removed[touching].all() for touching in self.partial):
            return None
        return counts


class _ChannelMap:
    """A prepared fast count's pivots as integer multiples of the units removed per column.

    ``known[c]`` says whether column ``c`` was learned; a candidate removing
    units of an unknown column is counted on its copy.
    """

    def __init__(self, prepared: _Prepared, coefficients: np.ndarray, known: np.ndarray) -> None:
        self.prepared, self.coefficients, self.known = prepared, coefficients, known
        self.base = prepared.base[prepared.pivots]

    def pivots(self, counts: np.ndarray) -> np.ndarray:
        return self.base + self.coefficients @ counts

    def total(self, counts: np.ndarray) -> Optional[Any]:
        """fvcore's total for the candidate, or None if it must be counted on its copy."""
        if counts[~self.known].any():
            return None
        integers, whole = self.prepared.from_pivots(self.pivots(counts))
        return self.prepared.total(integers) if whole else None


class _Learning:
    """Learns a :class:`_ChannelMap` from the fast count's probe prunings, probes the
    columns those left out, and checks the map on prunings it did not learn from."""

    def __init__(self, counter: "ConfigFlopCounter", prepared: _Prepared) -> None:
        self.counter, self.prepared, self.columns = counter, prepared, counter.columns
        self.base = prepared.base[prepared.pivots]
        self.coefficients = np.zeros((len(prepared.pivots), len(self.columns)), dtype=np.int64)
        self.known = np.zeros(len(self.columns), dtype=bool)
        self.rng = np.random.default_rng(_SEED)  # private: the search's generators stay untouched

    def run(self, prunings: List[Tuple[List[Any], np.ndarray]]) -> Tuple[Any, List[str]]:
        """The map (or why there is none) and a line for each gate whose candidates get built."""
        checks = []
        for labels, module_integers in prunings:
            counts = self.columns.counts(labels)
            if counts is None:
                return _Unusable("the probe prunings' labels cannot be read as channel counts"), []
            touched = np.flatnonzero(counts)
            if len(touched) == 1 and not self.known[touched[0]]:
                reason = self.learn(int(touched[0]), int(counts[touched[0]]), module_integers)
                if reason is not None:
                    return _Unusable(reason), []
            elif len(touched):
                checks.append((counts, module_integers))
        unprobed: Set[str] = set()
        for column in np.flatnonzero(~self.known):
            removed = self.columns.units_by_importance[column][:1].tolist()
            probed = self.probe(removed)
            if probed is not None:
                self.learn(int(column), 1, probed)
            elif self.columns.counts(removed) is not None:  # not one prune_model refuses
                unprobed.add(self.columns.gate_names[self.columns.gate_of[column]])
        for reason in map(self.check, checks + self.search_like_prunings()):
            if reason is not None:
                return _Unusable(reason), []
        notes = [f"counting the candidates that prune gate {name!r} on their pruned copies: "
                 "no probe pruning of some of its units runs" for name in sorted(unprobed)]
        return _ChannelMap(self.prepared, self.coefficients, self.known), notes

    def learn(self, column: int, removed: int, module_integers: np.ndarray) -> Optional[str]:
        change = module_integers[self.prepared.pivots] - self.base
        if (change % removed).any():
            return self.not_following(np.flatnonzero(change % removed))
        self.coefficients[:, column] = change // removed
        self.known[column] = True
        return None

    def check(self, pruning: Tuple[np.ndarray, np.ndarray]) -> Optional[str]:
        counts, module_integers = pruning
        if counts[~self.known].any():
            return None  # counted on its copy anyway
        wrong = np.flatnonzero(_ChannelMap(self.prepared, self.coefficients, self.known).pivots(counts)
                               != module_integers[self.prepared.pivots])
        if len(wrong):
            return self.not_following(wrong)
        if self.prepared.predict(module_integers.tolist()) is None:
            changed = self.prepared.first_disagreeing_module(module_integers.tolist())
            return f"the sizes of module {changed!r} do not follow the channel counts"
        return None

    def not_following(self, pivot_indices: np.ndarray) -> str:
        position = int(self.prepared.pivots[pivot_indices[0]])
        name = self.prepared.names[int(np.searchsorted(self.prepared.starts, position, side="right")) - 1]
        return f"the sizes of module {name!r} do not follow the channel counts"

    def probe(self, labels: List[Label]) -> Optional[np.ndarray]:
        """The module integers of the pruning of ``labels``, or None if it does not run."""
        try:
            copy = prune_model(model=self.counter.model, pruning_info=self.counter.pruning_info,
                               prune_labels=sorted(labels), inplace=False)
            return np.asarray(_read_model(copy)[2], dtype=np.int64)
        except Exception:  # a pruning the model cannot take: that column stays unknown
            return None

    def search_like_prunings(self) -> List[Tuple[np.ndarray, np.ndarray]]:
        """Prunings as the search draws them: per gate a count within its bounds, its least important units."""
        prunings = []
        for _ in range(_CHECKS):
            labels = []
            for gate in self.counter.pruning_info.gates:
                count = int(self.rng.integers(0, bounds.most_removed(gate.size) + 1))
                labels.extend(gate.labels[np.argsort(gate.criteria, kind="stable")[:count]].tolist())
            counts, module_integers = self.columns.counts(labels), self.probe(labels)
            if counts is not None and module_integers is not None:
                prunings.append((counts, module_integers))
        return prunings


class Candidate:
    """What the search's ``prune_model`` returns inside :func:`config_flop_count`:
    a candidate's labels and channel counts, standing in for its pruned copy.

    ``eval()`` returns the candidate itself, as a module's returns the
    module; the counter counts it from its channel counts. Any other use
    (calling it, reading an attribute) goes to its pruned copy, built with
    ``prune_model`` on first use (``built()``).
    """

    __slots__ = ("counter", "labels", "counts", "_copy", "_evaluated")

    def __init__(self, counter: "ConfigFlopCounter", labels: Sequence[Label], counts: np.ndarray) -> None:
        self.counter, self.labels, self.counts = counter, labels, counts
        self._copy: Optional[nn.Module] = None
        self._evaluated = False

    def eval(self) -> "Candidate":
        self._evaluated = True
        if self._copy is not None:
            self._copy.eval()
        return self

    def built(self) -> nn.Module:
        """The pruned copy this candidate stands for."""
        if self._copy is None:
            self._copy = self.counter.build(self.labels)
            if self._evaluated:
                self._copy.eval()
        return self._copy

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or name in Candidate.__slots__:
            raise AttributeError(name)  # protocols and unset slots, never the copy
        return getattr(self.built(), name)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.built()(*args, **kwargs)

    def __repr__(self) -> str:
        return f"<candidate removing {len(self.labels)} labels>"


class ConfigFlopCounter:
    """fvcore's FLOP count of the search's candidates from their channel counts.

    ``ConfigFlopCounter(model, pruning_info)`` gives, through
    :meth:`candidate` (a stand-in for ``prune_model``) and ``__call__`` (a
    stand-in for fvcore's ``FlopCountAnalysis``), exactly
    ``FlopCountAnalysis(prune_model(model, pruning_info, labels), inputs).total()``
    for the candidates of a search, without building them. A real model
    passed to ``__call__`` is counted by the fast count (``fast``, a
    :class:`~vorn.pruning.counting.fast.FastFlopCounter`).

    It prepares for each input shape the first time it counts one (pass
    ``inputs`` to prepare at once): the fast count's preparation, on
    ``workers`` processes as that takes them, then a few prunings of its
    own. It pickles with what it learned, like the fast count. ``model``
    must stay as it is while the counter is in use.
    """

    def __init__(
        self, model: nn.Module, pruning_info: ModelPruningInfo, inputs: Optional[Any] = None, workers: Optional[int] = None
    ) -> None:
        self.fast = FastFlopCounter(model, pruning_info, workers=workers)  # checks the arguments
        self.model, self.pruning_info = model, pruning_info
        self.columns = _Columns(pruning_info)
        self._maps: Dict[Any, Any] = {}
        self._warned: set = set()
        if inputs is not None:
            self.prepare(inputs)

    def prepare(self, inputs: Any) -> "ConfigFlopCounter":
        """Learns the counts for inputs like ``inputs`` now (if not done already)."""
        self._map(inputs)
        return self

    @property
    def prepared_inputs(self) -> List[Any]:
        """The input keys it counts from channel counts (see FastFlopCounter.prepared_inputs)."""
        return [key for key, learned in self._maps.items() if isinstance(learned, _ChannelMap)]

    def candidate(
        self, model: nn.Module, pruning_info: ModelPruningInfo, prune_labels: Sequence[Label], inplace: bool = False
    ) -> Any:
        """``prune_model``'s stand-in: a :class:`Candidate` for a copy of this
        counter's model, else what ``prune_model`` itself returns."""
        if model is self.model and pruning_info is self.pruning_info and not inplace:
            counts = self.columns.counts(prune_labels)
            if counts is not None:
                return Candidate(self, prune_labels, counts)
        return prune_model(model=model, pruning_info=pruning_info, prune_labels=prune_labels, inplace=inplace)

    def build(self, labels: Sequence[Label]) -> nn.Module:
        return prune_model(model=self.model, pruning_info=self.pruning_info, prune_labels=labels, inplace=False)

    def __call__(self, model: Any, inputs: Any) -> Any:
        learned = self._map(inputs)  # first, so that the fast count prepares once, with what this count learns from
        if type(model) is not Candidate or model.counter is not self:
            return self.fast(model=model, inputs=inputs)
        if isinstance(learned, _ChannelMap):
            total = learned.total(model.counts)
            if total is not None:
                return _Count(total, learned.prepared)
        return self.fast(model=model.built(), inputs=inputs)

    def count(self, labels: Sequence[Label], inputs: Any) -> Any:
        """fvcore's total for the copy pruned of ``labels``, with fvcore's log messages off."""
        analysis = self(model=self.candidate(self.model, self.pruning_info, labels), inputs=inputs)
        return analysis.unsupported_ops_warnings(False).uncalled_modules_warnings(False).total()

    def check_built(self, copy: nn.Module, labels: Sequence[Label], inputs: Any) -> Any:
        """fvcore's own total for ``copy``, the model pruned of ``labels``;
        :class:`CountMismatchError` if the channel counts gave another."""
        traced = FlopCountAnalysis(copy, inputs).unsupported_ops_warnings(False).uncalled_modules_warnings(False).total()
        counted = self.count(labels, inputs)
        if traced != counted:
            raise CountMismatchError(
                f"the pruned model has {traced} FLOPs as fvcore counts them, its channel counts gave {counted}"
            )
        return traced

    def hooks(self) -> Hooks:
        """What a search prunes and counts with: candidates in place of pruned copies, counted here."""
        return Hooks(prune=self.candidate, count=self)

    @contextlib.contextmanager
    def searching(self) -> Iterator["ConfigFlopCounter"]:
        """Inside the block the search prunes and counts with this counter (its :meth:`hooks`)."""
        from vorn.pruning.engine import native  # imports the module, which this file's importers need not

        with native.installed(self.hooks()):
            yield self

    def _map(self, inputs: Any) -> Any:
        key = _input_key(inputs)
        if key is None:
            return _Unusable("its inputs are not plain tensors")  # the fast count says so on the copy
        if key not in self._maps:
            self._maps[key] = self._learned(inputs)
        return self._maps[key]

    def _learned(self, inputs: Any) -> Any:
        if not self.columns.dense:
            return self._unusable("the labels are not the integers from 0 to the number of channels")
        prepared, prunings = self.fast.prepare_with_prunings(inputs)
        if not isinstance(prepared, _Prepared):
            return prepared  # the fast count says why when it meets a copy
        learned, notes = _Learning(self, prepared).run(prunings)
        if isinstance(learned, _Unusable):
            return self._unusable(learned.reason)
        for note in notes:
            self._say(note)
        return learned

    def _unusable(self, reason: str) -> _Unusable:
        self._say(f"counting every candidate on its pruned copy: {reason}")
        return _Unusable(reason)

    def _say(self, message: str) -> None:
        if message not in self._warned:
            self._warned.add(message)
            warnings.warn(message, ConfigCountFallbackWarning, stacklevel=2)

    def __getstate__(self) -> Dict[str, Any]:
        return {name: value for name, value in self.__dict__.items() if name != "_warned"}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._warned = set()


@contextlib.contextmanager
def config_flop_count(
    model: nn.Module, pruning_info: ModelPruningInfo, inputs: Optional[Any] = None, workers: Optional[int] = None
) -> Iterator[ConfigFlopCounter]:
    """Counts the FLOPs of the search's candidates from their channel counts
    with a :class:`ConfigFlopCounter` (``inputs`` and ``workers`` as it takes them).

    For the duration of the block, the search prunes with the counter's
    ``candidate`` and counts with the counter (:meth:`ConfigFlopCounter.hooks`);
    its own are back afterwards, also on error. Yields the counter. A FLOP search's results are unchanged; a
    latency search still builds and times every copy.
    """
    counter = ConfigFlopCounter(model, pruning_info, inputs, workers)
    with counter.searching():
        yield counter
