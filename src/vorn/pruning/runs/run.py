"""One channel search on a model, from the unpruned model to the files a user keeps.

Used by the ``vorn-prune`` command and the demo: with the options of
:class:`~vorn.pruning.options.SearchOptions`, it finds the equal pruning
rate that reaches the FLOP target, runs ``genetic_selection`` seeded with it
(progress on standard error; the search's own report, unchanged, to
``search.log`` and, with ``verbose`` or a stream given, to standard output
or that stream as well), then prunes the model with the labels found and
writes, in the output folder, the criteria (``info.yaml``, by the search),
the configuration, the pruned model and the charts: all into a staging
folder first, moved in together once the run has them all
(:mod:`vorn.pruning.outputs.staging`).
"""

import contextlib
import dataclasses
import os
import random
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, List, Optional, Sequence, TextIO, Tuple, cast

import numpy as np
import torch
from torch import nn

from vorn.pruning.base.atomic_files import open_whole
from vorn.pruning.base.devices import resolve_device
from vorn.pruning.counting.fast import FastFlopCounter
from vorn.pruning.counting.from_channels import ConfigFlopCounter
from vorn.pruning.counting.rates import (
    equal_rate_counts, equal_rate_for, kept_channels, kept_importance, labels_for_counts, mflops, most_pruned_labels,
)
from vorn.pruning.counting.shapes import example_of, input_cost_on, is_square_rgb, measured_on
from vorn.pruning.engine import bounds, native
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.errors import VornError
from vorn.pruning.guided.data import read_batches
from vorn.pruning.guided.search import GuidedSearch, passes_here
from vorn.pruning.options import COUNTS as COUNTS, CRITERIA as CRITERIA, SearchOptions, Shape
from vorn.pruning.outputs.checks import check_output_folder, check_target
from vorn.pruning.outputs.files import write_configuration
from vorn.pruning.outputs.folder_lock import folder_lock
from vorn.pruning.outputs.latency import Latency, compare_latency, measure_latency
from vorn.pruning.outputs.report import Copies, LogBookReader, Progress
from vorn.pruning.outputs.results import SearchResult
from vorn.pruning.outputs.staging import Staging, staged
from vorn.pruning.pools.pool import evaluation_pool
from vorn.pruning.processes.cores import available_cores, cores_for
from vorn.pruning.prune import prune_model, save_pruned
from vorn.pruning.pruning_info import Label, ModelPruningInfo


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
    ignore: Tuple[str, ...] = ()  # what the analysis was given
    criterion: str = "magnitude"
    unpruned_latency: Optional[Latency] = None  # measured once for every search on it, where measured

    @property
    def size(self) -> int:
        """The module's size: the input's height."""
        return self.shape[1]

    @property
    def key(self) -> Tuple[Shape, str, Tuple[str, ...], str]:
        """What a run's options must match to search with it."""
        return self.shape, self.count, self.ignore, self.criterion

    def hooks(self) -> Hooks:
        """What the run counts with: the prepared counter's hooks, on the input's shape."""
        counting = self.counter.hooks() if self.counter is not None else Hooks()
        return dataclasses.replace(counting, input_cost=input_cost_on(self.shape))


def analysed(model: nn.Module, options: SearchOptions, batches: Optional[Sequence[Any]] = None) -> ModelPruningInfo:
    """The model's pruning info on one input of the options' shape, with
    their ``ignore`` and criterion (``run_criterion``: on ``batches`` for
    all but "magnitude", their labels too where they carry them);
    NothingToPrune without gates, SearchBoundsError where the search's
    bounds do not fit them."""
    criterion = options.run_criterion
    calibration = None if criterion == "magnitude" or batches is None else list(batches)
    # a criterion's pass over the data on this machine's share of cores (its
    # result does not depend on how many threads compute it)
    with passes_here(local_workers(options)) if calibration is not None else contextlib.nullcontext():
        info = ModelPruningInfo.from_model(model, example_of(options.shape), options.ignore, calibration,
                                           criterion=criterion)
    if not info.gates:
        reasons = "; ".join(f"{name}: {why}" for name, why in list(info.excluded.items())[:3])
        raise NothingToPrune(f"the model has no channels the search can prune ({reasons or 'no conv or linear layers'})")
    info.check_search_bounds()
    return info


def prepare_count(model: nn.Module, info: ModelPruningInfo, options: SearchOptions) -> PreparedModel:
    """The options' count of ``model``'s copies, prepared on their ``workers``
    processes, and the unpruned model's latency where the options measure it."""
    shape, count = options.shape, options.count
    inputs = torch.zeros(1, *shape)
    counter: Any = None
    workers = local_workers(options)
    with measured_on(shape):
        if count == "fast":
            counter = FastFlopCounter(model, info, inputs, workers=workers)
        elif count == "config":
            counter = ConfigFlopCounter(model, info, inputs, workers=workers)
    prepared = PreparedModel(model, info, shape, count, counter, options.ignore, options.run_criterion)
    if options.latency:
        prepared.unpruned_latency = measure_latency(model, shape, (1, options.latency_batch_size))
    return prepared


def local_workers(options: SearchOptions) -> int:
    """The processes of this machine that work for a run: its workers, on
    Ray as many of them as this machine has cores (for what runs here)."""
    if options.engine == "process":
        return options.workers or available_cores()
    return cores_for(options.workers)


@contextlib.contextmanager
def engine_session(options: SearchOptions) -> Iterator[Any]:
    """For the Ray engine, the run's one connection to Ray (a
    :class:`~vorn.pruning.pools.ray_actors.RaySession`: its cluster, or a
    local instance started for the run); None for worker processes."""
    if options.engine != "ray":
        yield None
        return
    from vorn.pruning.pools.ray_actors import ray_session

    with ray_session(options.ray_address or "local") as session:
        yield session


def check_engine(options: SearchOptions) -> None:
    """For the Ray engine, Ray installed and a cluster answering at the
    options' address (RayMissing, RayUnavailable), before anything slow."""
    if options.engine == "ray":
        from vorn.pruning.pools.ray_actors import check_address, import_ray

        import_ray()
        check_address(options.ray_address or "local")


def seed_generators(seed: int) -> None:
    """Seeds Python's, NumPy's and PyTorch's global generators: the search
    draws from the first two, model factories often from the third."""
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def run_search(
    model: nn.Module,
    options: Optional[SearchOptions] = None,
    /, *,
    prepared: Optional[PreparedModel] = None,
    before_search: Optional[Callable[[], None]] = None,
    report: Optional[TextIO] = None,
    **overrides: Any,
) -> SearchResult:
    """Runs one search on ``model`` with ``options`` (:class:`~vorn.pruning.options.SearchOptions`,
    the defaults if None) and ``overrides`` of them, and writes its files;
    returns a SearchResult. ``model`` is not changed.

    The target is ``target_mflops``, or the unpruned cost times ``1 -
    flops_ratio``. ``count`` is "config" (candidates counted from their
    channel counts, none built), "fast" (every candidate built, counted
    without tracing) or "fvcore", all giving fvcore's numbers; ``workers``
    above 1 evaluates on that many worker processes. With ``data`` the
    configuration is chosen by its score on the data (see
    :mod:`vorn.pruning.guided.search` and the options' fields).

    ``before_search`` is called once the model is known to have gates and
    the target to be within reach, before the count is prepared.
    ``prepared`` (from :func:`prepare_count`, for this model, input, count,
    ``ignore`` and ``criterion``) skips the analysis and the count's
    preparation. The search's own report (its log book, population and
    hall of fame) goes to ``search.log`` in the output folder, and as well
    to ``report`` if given, else to standard output with ``verbose``.

    The files are put in the output folder together once the run has them
    all; a run that fails or is interrupted leaves the folder's files as
    they were, and the KeyboardInterrupt (or SIGTERM's Terminated) that
    interrupted it carries a note that says so.

    ``engine="ray"`` runs the evaluations and the data phase on a Ray
    cluster's actors (``ray_address``; without it a local instance started
    for the run), ``workers`` of them (None: one per CPU of the cluster).

    Refused before anything slow: options that cannot be used (ValueError),
    Ray missing or not answering at the address (RayMissing, RayUnavailable),
    an output that is not a folder taking new files (UnusableInput), a
    model without gates (NothingToPrune), data that cannot be used
    (DataError), a target outside the search's reach (UnreachableTarget,
    giving the range); a second run on the same output folder (in any
    process), or on any folder while this one runs in this process
    (FolderInUse, SearchRunning).
    """
    options = SearchOptions.given(options, overrides)
    options.check()
    resolve_device(options.device)  # one that is not there, before anything slow
    check_engine(options)
    options = options.resolved()
    check_output_folder(options.output)  # before the lock makes the folder
    with contextlib.ExitStack() as holding:
        holding.enter_context(native.installed())  # this thread holds the module, then the folder
        holding.enter_context(folder_lock(options.output))
        staging = holding.enter_context(staged(Path(options.output), options.pruned_model_file))
        if report is None and options.verbose:
            report = sys.stdout
        return _run(model, options, prepared, before_search or (lambda: None), report, staging)


def _run(
    model: nn.Module, options: SearchOptions, prepared: Optional[PreparedModel], before_search: Callable[[], None],
    report: Optional[TextIO], staging: Staging,
) -> SearchResult:
    shape, count, workers = options.shape, options.count, options.workers
    size = shape[1]  # the module's size: the height, which the measurement on the shape ignores
    if prepared is not None and (prepared.model is not model or prepared.key != (shape, count, options.ignore,
                                                                                 options.run_criterion)):
        raise ValueError("prepared is for another model, input shape, count, ignore or criterion")
    # one thread is fastest for passes this small, and far faster on a busy machine
    torch.set_num_threads(1)
    seed_generators(options.seed)
    batches = None if options.data is None else read_batches(options.data, shape)
    info = prepared.info if prepared is not None else analysed(model, options, batches)
    # two counts by fvcore, before the count is prepared: a target out of reach is told at once
    most_pruned = _Measured(model, info, shape)
    with measured_on(shape):
        unpruned = most_pruned.mflops(model)
        target_mflops, flops_ratio = _target(options, unpruned)
        check_target(target_mflops, unpruned, lambda: most_pruned.cost(most_pruned_labels(info)), ratio=flops_ratio)
    guided = None
    if batches is not None:
        recovery_batches = None if options.recover_data is None else read_batches(
            options.recover_data, shape, what="recover_data")
        guided = GuidedSearch(model, info, batches, evaluate=options.evaluate, reestimate=options.reestimate,
                              recover_steps=options.recover_steps, budget=options.candidates, seed=options.seed,
                              workers=workers, engine=options.engine, device=options.device, refit=options.refit,
                              recover_lr=options.recover_lr, recovery_batches=recovery_batches)
    before_search()
    # prepared at once, on as many processes as will evaluate
    prepared = prepared or prepare_count(model, info, options)
    # Ray joined once the count's preparation has forked what it forks
    with engine_session(options) as session, native.installed(prepared.hooks()), \
            open_whole(staging.folder / "search.log", "w") as log:
        # info.yaml in the staging folder, the report to search.log and where asked
        place = Hooks(folder=staging.folder, output=cast(TextIO, Copies(log, report)))
        measured = _Measured(model, info, shape, prepared.counter)
        rate = equal_rate_for(info, target_mflops, measured.cost)
        outcome = None
        with open(os.devnull, "w") if not options.progress else contextlib.nullcontext(sys.stderr) as stream:
            if guided is None:
                labels, course, seconds = _evolve(measured, rate, target_mflops, options, stream, place)
            else:
                labels, course, seconds, outcome = _guided(guided, measured, rate, target_mflops, options, stream,
                                                           place)
        found_labels = sorted(set(labels))
        equal_labels = labels_for_counts(info, equal_rate_counts(info, rate))
        if guided is None or outcome is None:
            found = prune_model(model=model, pruning_info=info, prune_labels=found_labels, inplace=False)
        else:
            found = guided.chosen_model(outcome, sys.stderr if options.progress else None)
        result = SearchResult(
            model_name=options.model_name or type(model).__name__, size=size, count=count,
            workers=workers or session.cpus,  # None only on Ray, whose session knows the cluster's CPUs
            engine=options.engine, nodes=None if session is None else len(session.nodes),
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
    if options.latency:
        result.latency = compare_latency(model, found, shape, (1, options.latency_batch_size),
                                         prepared.unpruned_latency)
    _write_files(result, info, found, staging, options.pruned_model_file, options.charts)
    return result


def _target(options: SearchOptions, unpruned: float) -> Tuple[float, Optional[float]]:
    """The target in MFLOPs, and the ratio it was given as (None where given in MFLOPs)."""
    if options.target_mflops is not None:
        return options.target_mflops, None
    ratio = 0.5 if options.flops_ratio is None else options.flops_ratio
    return unpruned * (1.0 - ratio), ratio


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
    measured: _Measured, rate: float, target: float, options: SearchOptions, stream: TextIO, place: Hooks,
    serial: bool = False,
) -> Tuple[Sequence[Label], "LogBookReader", float]:
    """The search itself, with the hooks of ``place`` (its folder, where it
    writes info.yaml; its report's stream, which its report passes through
    to while its log book is read)."""
    counter = Progress(native.current().prune or prune_model, bounds.EXPECTED_EVALUATIONS, stream)
    log = LogBookReader(place.output or sys.stdout, counter.generation_done)
    start = time.monotonic()
    with contextlib.ExitStack() as stack:
        # in this process every evaluation prunes once, counted here; with
        # workers they evaluate, and the log book tells how far they are
        pool = None if serial or options.workers == 1 else stack.enter_context(
            evaluation_pool(measured.model, measured.info, workers=options.workers, engine=options.engine))
        stack.enter_context(native.installed(dataclasses.replace(
            place, prune=counter if pool is None else None, map=pool, output=cast(TextIO, log),
            open=open_whole,  # info.yaml, written whole or not at all
        )))
        labels = native.search(measured.model, measured.info, rate, target, measured.size)
    counter.draw(time.monotonic(), final=True)
    return labels, log, time.monotonic() - start


def _guided(
    guided: GuidedSearch, measured: "_Measured", rate: float, target: float, options: SearchOptions,
    stream: TextIO, place: Hooks,
) -> Tuple[Sequence[Label], "LogBookReader", float, Any]:
    """The search as without data, on a count from channel counts where it
    is exact, then the choice among the candidates on the data."""
    start = time.monotonic()
    count = guided.fit_count(measured.cost)
    if count is not None:
        place = dataclasses.replace(place, measurement=count.measure)
    labels, course, _ = _evolve(measured, rate, target, options, stream, place, serial=count is not None)
    outcome = guided.choose(labels, rate=rate, target=target, size=measured.size, mflops_of=measured.cost, report=stream)
    return outcome.labels, course, time.monotonic() - start, outcome


def _write_files(
    result: SearchResult, info: ModelPruningInfo, found: nn.Module, staging: Staging, pruned_model_file: str,
    charts: bool,
) -> None:
    """The run's files, written into the staging folder; ``result.files`` names them where they will be."""
    folder = staging.folder
    result.files["criteria"] = staging.final("info.yaml")
    write_configuration(result, info, folder / "configuration.yaml")
    result.files["configuration"] = staging.final("configuration.yaml")
    save_pruned(found, folder / pruned_model_file, info, sorted(set(result.labels)))
    result.files["pruned model"] = staging.final(pruned_model_file)
    if charts:
        from vorn.pruning.outputs.charts import channels_chart, search_chart

        channels_chart(result, folder / "channels.png")
        result.files["channels chart"] = staging.final("channels.png")
        search_chart(result, folder / "search.png")
        result.files["search chart"] = staging.final("search.png")
    result.files["search report"] = staging.final("search.log")


