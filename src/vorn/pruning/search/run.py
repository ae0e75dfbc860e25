"""One channel search on a model, from the unpruned model to the files a user keeps.

Used by the ``vorn-prune`` command and the demo: it finds the equal pruning
rate that reaches the FLOP target, runs ``genetic_selection`` seeded with it
(progress on standard error, the search's own report left on standard output
unchanged), then prunes the model with the labels found and writes, in the
output folder, the criteria (``info.yaml``, by the search), the configuration,
the pruned model and the charts.
"""

import contextlib
import os
import random
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, ContextManager, List, Optional, Sequence, TextIO, Tuple, Union

import numpy as np
import torch
from torch import nn

import vorn.pruning.genetic_selection as gs
from vorn.pruning.base import bounds
from vorn.pruning.base.atomic_files import open_whole
from vorn.pruning.base.batches import batch_input
from vorn.pruning.base.rebinding import rebound
from vorn.pruning.counting.fast import FastFlopCounter
from vorn.pruning.counting.from_channels import ConfigFlopCounter
from vorn.pruning.prune import prune_model, save_pruned
from vorn.pruning.pruning_info import Label, ModelPruningInfo
from vorn.pruning.search.checks import check_target
from vorn.pruning.search.data import DataSource, read_batches
from vorn.pruning.search.exclusive import one_run_per_folder_and_process
from vorn.pruning.search.files import working_directory, write_configuration
from vorn.pruning.search.guided import DEFAULT_CANDIDATES, GuidedSearch
from vorn.pruning.search.pool import parallel_evaluation
from vorn.pruning.search.rates import mflops, equal_rate_counts, equal_rate_for, kept_channels, kept_importance, labels_for_counts
from vorn.pruning.search.rates import most_pruned_labels
from vorn.pruning.search.report import LogBookReader, Progress
from vorn.pruning.search.result import SearchResult
from vorn.pruning.search.shapes import example_of, is_square_rgb, measured_on, sample_shape
from vorn.pruning.errors import VornError

COUNTS = ("config", "fast", "fvcore")
CRITERIA = ("magnitude", "activation")
Shape = Tuple[int, ...]


class NothingToPrune(VornError, ValueError):
    """The model has no gate: there is nothing to search."""


@dataclass
class PreparedModel:
    """A model analysed and its FLOP count prepared once, for several searches on it (a sweep)."""

    model: nn.Module
    info: ModelPruningInfo
    shape: Shape  # of one input, (C, H, W)
    count: str
    counter: Any  # a FastFlopCounter, a ConfigFlopCounter, or None for fvcore's own count

    @property
    def size(self) -> int:
        """The module's size: the input's height."""
        return self.shape[1]


def analysed(
    model: nn.Module, size: int, *, shape: Optional[Shape] = None, ignore: Sequence[str] = (),
    calibration: Optional[List[torch.Tensor]] = None,
) -> ModelPruningInfo:
    """The model's pruning info on one input of ``shape`` (``(3, size, size)``
    if left out); NothingToPrune without gates, SearchBoundsError where the
    search's bounds do not fit them."""
    info = ModelPruningInfo.from_model(model, example_of(shape or (3, size, size)), ignore, calibration)
    if not info.gates:
        reasons = "; ".join(f"{name}: {why}" for name, why in list(info.excluded.items())[:3])
        raise NothingToPrune(f"the model has no channels the search can prune ({reasons or 'no conv or linear layers'})")
    info.check_search_bounds()
    return info


def prepare_count(
    model: nn.Module, info: ModelPruningInfo, size: int, count: str, workers: int, shape: Optional[Shape] = None
) -> PreparedModel:
    """The count ``count`` of ``model``'s copies, prepared on ``workers`` processes."""
    shape = shape or (3, size, size)
    inputs = torch.zeros(1, *shape)
    counter: Any = None
    with measured_on(shape):
        if count == "fast":
            counter = FastFlopCounter(model, info, inputs, workers=workers)
        elif count == "config":
            counter = ConfigFlopCounter(model, info, inputs, workers=workers)
    return PreparedModel(model, info, shape, count, counter)


def counting(prepared: PreparedModel) -> ContextManager[Any]:
    """The search counts with the prepared counter inside the block."""
    if isinstance(prepared.counter, ConfigFlopCounter):
        return prepared.counter.searching()
    if isinstance(prepared.counter, FastFlopCounter):
        return rebound(gs, "FlopCountAnalysis", prepared.counter)
    return contextlib.nullcontext()


def seed_generators(seed: int) -> None:
    """Seeds Python's, NumPy's and PyTorch's global generators: the search
    draws from the first two, model factories often from the third."""
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


@one_run_per_folder_and_process
def run_search(
    model: nn.Module,
    *,
    model_name: str,
    size: Optional[int] = None,
    target_mflops: Optional[float] = None,
    flops_ratio: Optional[float] = None,
    seed: int = 0,
    output: Union[str, "os.PathLike[str]"] = ".",
    count: str = "config",
    workers: int = 1,
    progress: bool = True,
    charts: bool = True,
    pruned_model_file: str = "pruned_model.pt",
    before_search: Callable[[], None] = lambda: None,
    prepared: Optional[PreparedModel] = None,
    data: Optional[DataSource] = None,
    evaluate: Optional[Callable[[nn.Module], Any]] = None,
    candidates: int = DEFAULT_CANDIDATES,
    reestimate: bool = True,
    criterion: str = "magnitude",
    recover_steps: int = 0,
    ignore: Sequence[str] = (),
    input_shape: Optional[Sequence[int]] = None,
) -> SearchResult:
    """Runs one search on ``model`` and writes its files; returns a SearchResult.

    The target is ``target_mflops``, or the unpruned cost times
    ``1 - flops_ratio``. ``count`` is "config" (vorn.pruning.counting.from_channels:
    candidates counted from their channel counts, none built), "fast"
    (vorn.pruning.counting.fast: every candidate built, counted without
    tracing) or "fvcore", all giving fvcore's numbers; ``workers`` above 1
    evaluates on that many worker processes. ``before_search`` is called
    once the model is known to have gates and the target to be within
    reach, before the count is prepared. ``prepared`` (from
    :func:`prepare_count`, for this model, input and count) skips the
    analysis and the count's preparation. ``model`` is not changed.

    Before the model is analysed, ``output`` must be a folder that takes new
    files or one that can be made (:class:`~vorn.pruning.search.checks.UnusableInput`
    otherwise); before the search starts, the target must lie between the
    unpruned cost and the least the search can reach, every gate at its most
    pruned within the module's bounds as bound now
    (:class:`~vorn.pruning.search.checks.UnreachableTarget`, giving the range).
    A second run on the same output folder (in any process), or on any
    folder while this one runs in this process, is refused at once
    (vorn.pruning.search.exclusive).

    With ``data`` (an iterable of batches, or a callable returning one; a
    batch is a tensor or a tuple, list or dict holding the input, see
    :mod:`vorn.pruning.base.batches`) the configuration is chosen by its
    score on the data (:mod:`vorn.pruning.search.guided`): ``evaluate(model)
    -> float`` if given (higher is better), else the agreement with the
    unpruned model on the batches; ``candidates`` configurations are
    screened; every pruned model scored or saved has its batch norms
    re-estimated on the batches unless ``reestimate`` is false; the saved
    one is distilled for ``recover_steps`` steps. ``criterion`` is the
    channels' importance ("activation" needs data), ``ignore`` names
    modules whose output channels are never pruned. Data that cannot be
    used raises :class:`~vorn.pruning.search.data.DataError` before
    anything is searched. ``input_shape`` ``(C, H, W)`` measures the model
    on that input in place of ``(3, size, size)``.
    """
    if count not in COUNTS:
        raise ValueError(f"count must be one of {COUNTS}, not {count!r}")
    _check_data_options(data, evaluate, candidates, reestimate, criterion, recover_steps)
    shape = sample_shape(size, input_shape)
    size = shape[1]  # the module's size: the height, which a rebound measurement ignores
    if prepared is not None:
        if prepared.model is not model or (prepared.shape, prepared.count) != (shape, count):
            raise ValueError("prepared is for another model, input shape or count")
        if ignore or criterion != "magnitude":
            raise ValueError("prepared holds its own analysis: give ignore and criterion to prepare_count's analysis")
    # one thread is fastest for passes this small, and far faster on a busy machine
    torch.set_num_threads(1)
    seed_generators(seed)
    batches = None if data is None else read_batches(data, shape)
    calibration = None if criterion == "magnitude" or batches is None else [batch_input(b) for b in batches]
    info = prepared.info if prepared is not None else analysed(
        model, size, shape=shape, ignore=ignore, calibration=calibration)
    # two counts by fvcore, before the count is prepared: a target out of reach is told at once
    most_pruned = _Measured(model, info, shape)
    with measured_on(shape):
        unpruned = most_pruned.mflops(model)
        if target_mflops is None:
            flops_ratio = 0.5 if flops_ratio is None else flops_ratio
            target_mflops = unpruned * (1.0 - flops_ratio)
        else:
            flops_ratio = None
        check_target(target_mflops, unpruned, lambda: most_pruned.cost(most_pruned_labels(info)), ratio=flops_ratio)
    guided = None
    if batches is not None:
        guided = GuidedSearch(model, info, batches, evaluate=evaluate, reestimate=reestimate,
                              recover_steps=recover_steps, budget=candidates, seed=seed, workers=workers)
    before_search()
    output = Path(output)
    output.mkdir(parents=True, exist_ok=True)
    with contextlib.ExitStack() as stack:
        stack.enter_context(measured_on(shape))
        # prepared at once, on as many processes as will evaluate
        prepared = prepared or prepare_count(model, info, size, count, workers, shape)
        stack.enter_context(counting(prepared))
        measured = _Measured(model, info, shape, prepared.counter)
        rate = equal_rate_for(info, target_mflops, measured.cost)
        outcome = None
        with open(os.devnull, "w") if not progress else contextlib.nullcontext(sys.stderr) as stream:
            if guided is None:
                labels, course, seconds = _evolve(measured, rate, target_mflops, output, workers, stream)
            else:
                labels, course, seconds, outcome = _guided(guided, measured, rate, target_mflops, output, workers, stream)
        found_labels = sorted(set(labels))
        equal_labels = labels_for_counts(info, equal_rate_counts(info, rate))
        if guided is None or outcome is None:
            found = prune_model(model=model, pruning_info=info, prune_labels=found_labels, inplace=False)
        else:
            found = guided.chosen_model(outcome)
        result = SearchResult(
            model_name=model_name, size=size, count=count, workers=workers,
            unpruned_mflops=unpruned, target_mflops=target_mflops,
            found_mflops=measured.built(found, found_labels), equal_rate=rate,
            equal_rate_mflops=measured.cost(equal_labels),
            gates=list(info.gate_names), channels=[gate.size for gate in info.gates],
            found_channels=kept_channels(info, found_labels), equal_rate_channels=kept_channels(info, equal_labels),
            found_importance=kept_importance(info, found_labels),
            equal_rate_importance=kept_importance(info, equal_labels),
            labels=labels, generations=course.generations,
            evaluations=sum(g.evaluations for g in course.generations), seconds=seconds, guided=outcome,
            input_shape=None if is_square_rgb(shape) else shape,
        )
    _write_files(result, info, found, output, pruned_model_file, charts)
    return result


class _Measured:
    """FLOP counts of ``model`` and of its pruned copies, as the search measures them;
    with a ConfigFlopCounter, the copies' from their channel counts."""

    def __init__(self, model: nn.Module, info: ModelPruningInfo, shape: Shape, counter: Any = None) -> None:
        self.model, self.info, self.shape, self.counter = model, info, shape, counter
        self.size = shape[1]

    def mflops(self, model: nn.Module) -> float:
        return mflops(model, self.size)

    def cost(self, labels: List[Label]) -> float:
        if isinstance(self.counter, ConfigFlopCounter):
            return self.counter.count(labels, self.inputs()) / 1e6
        return self.mflops(prune_model(model=self.model, pruning_info=self.info, prune_labels=labels, inplace=False))

    def built(self, copy: nn.Module, labels: List[Label]) -> float:
        """The MFLOPs of ``copy``, pruned of ``labels``: counted by fvcore and
        checked against the channel counts where the search counted those."""
        if isinstance(self.counter, ConfigFlopCounter):
            return self.counter.check_built(copy, labels, self.inputs()) / 1e6
        return self.mflops(copy)

    def inputs(self) -> torch.Tensor:
        return torch.zeros(1, *self.shape)


def _evolve(
    measured: _Measured, rate: float, target: float, output: Path, workers: int, stream: TextIO
) -> Tuple[Sequence[Label], "LogBookReader", float]:
    """The search itself, in ``output`` (where it writes info.yaml); its
    report passes through to standard output and its log book is read."""
    counter = Progress(gs.prune_model, bounds.EXPECTED_EVALUATIONS, stream)  # type: ignore[attr-defined]
    log = LogBookReader(sys.stdout, counter.generation_done)
    start = time.monotonic()
    with contextlib.ExitStack() as stack:
        if workers == 1:
            # The stub leaves out the module's prune_model global, which the
            # search looks up on every evaluation and which is counted here.
            stack.enter_context(rebound(gs, "prune_model", counter))
        else:
            # the workers evaluate; the log book tells how far they are
            stack.enter_context(parallel_evaluation(measured.model, measured.info, workers=workers))
        stack.enter_context(rebound(gs, "open", open_whole))  # info.yaml, written whole or not at all
        stack.enter_context(working_directory(output))
        stack.enter_context(contextlib.redirect_stdout(log))
        labels = gs.genetic_selection(
            measured.model, measured.info, rate, latency_type="mac", speed_restriction=target, size=measured.size
        )
    counter.draw(time.monotonic(), final=True)
    return labels, log, time.monotonic() - start


def _check_data_options(
    data: Optional[DataSource], evaluate: Any, candidates: int, reestimate: bool, criterion: str, recover_steps: int
) -> None:
    if criterion not in CRITERIA:
        raise ValueError(f"criterion must be one of {CRITERIA}, not {criterion!r}")
    if candidates < 1 or recover_steps < 0:
        raise ValueError(f"candidates must be positive and recover_steps not negative, not {candidates} and {recover_steps}")
    if data is None:
        needing = [name for name, given in (
            ("evaluate", evaluate is not None), ("reestimate=False", not reestimate),
            ("criterion='activation'", criterion == "activation"), ("recover_steps", recover_steps > 0),
            ("candidates", candidates != DEFAULT_CANDIDATES),
        ) if given]
        if needing:
            raise ValueError(f"{', '.join(needing)} needs data: the candidates are scored and re-estimated on it")


def _guided(
    guided: GuidedSearch, measured: "_Measured", rate: float, target: float, output: Path, workers: int, stream: TextIO
) -> Tuple[Sequence[Label], "LogBookReader", float, Any]:
    """The search as without data, on a count from channel counts where it
    is exact, then the choice among the candidates on the data."""
    start = time.monotonic()
    count = guided.fit_count(measured.cost)
    with rebound(gs, "prune_network_and_measure_speed", count.measure) if count else contextlib.nullcontext():
        labels, course, _ = _evolve(measured, rate, target, output, 1 if count else workers, stream)
    outcome = guided.choose(labels, rate=rate, target=target, size=measured.size, mflops_of=measured.cost, report=stream)
    return outcome.labels, course, time.monotonic() - start, outcome


def _write_files(
    result: SearchResult, info: ModelPruningInfo, found: nn.Module, output: Path, pruned_model_file: str, charts: bool
) -> None:
    result.files["criteria"] = output / "info.yaml"
    result.files["configuration"] = write_configuration(result, info, output / "configuration.yaml")
    result.files["pruned model"] = output / pruned_model_file
    save_pruned(found, result.files["pruned model"], info, sorted(set(result.labels)))
    if charts:
        from vorn.pruning.search.charts import channels_chart, search_chart

        result.files["channels chart"] = channels_chart(result, output / "channels.png")
        result.files["search chart"] = search_chart(result, output / "search.png")


