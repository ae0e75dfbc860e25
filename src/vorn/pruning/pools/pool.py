"""The genetic search with its evaluations spread over worker processes.

    with parallel_evaluation(model, info, workers=8):
        labels = genetic_selection(model, info, 0.3, latency_type="mac", speed_restriction=target, size=224)

A search spends nearly all its time in its roughly 9,300 evaluations, each of
which prunes a copy of the model and measures it. Inside the block the
module's own `genetic_selection` runs them on a pool: the block installs the
pool's `map` as the search's map (`vorn.pruning.engine.native`), which the
module's toolbox then evaluates with, DEAP's way of evaluating in parallel. Everything that draws random numbers (the population,
crossover, mutation, selection) stays in this process in its usual order, and
an evaluation draws none, so the search finds what a serial one finds and
prints the same; the generators end in the same states.

The pool starts at the search's first batch of evaluations, whose first
evaluation runs in this process: what the module's globals prepare on first
use (the fast count, `vorn.pruning.counting.fast.fast_flop_count`, for an input
shape) is prepared once, here (the fast count on as many processes forked
from this one as the pool has workers, where the pool forks). Each worker then receives, once, the search's
evaluation (with the model, the pruning info and the search's options bound)
and the module's globals as they are then, so that a rebound
count or another hook counts in the workers too; after that only
individuals and fitness values travel. The parts only the driver uses
(`algorithms`, `yaml`, `open`, ...) stay behind. A later search in the
same block, or one after the module's globals changed, starts the pool
afresh.

Engines: "process" (worker processes on this machine: on Linux forked from
this one, so they start at once; elsewhere, or once this process has used
CUDA, started fresh with "spawn", for which a script needs the usual
``if __name__ == "__main__":`` guard) and "ray" (actors on a Ray cluster, ``pip install vorn[ray]``; the
engine's options go to `ray.init`, for example ``address="auto"``, unless this
process is already connected; a Ray instance the block started is shut down
when it ends). Workers run PyTorch with one thread.

A worker's error ends the search with that error (its type and message; the
worker's traceback is attached as the cause); a worker that dies ends it with
`BrokenProcessPool`. Ctrl-C ends it at once, and so does SIGTERM, as
`vorn.pruning.processes.signals.Terminated` (a SystemExit with the code
128 + 15) where the program left SIGTERM's default in place. When the block
ends, however it ends, its workers are gone and the module's globals are as
before; should this process be killed outright, its workers die with it.
"""
import contextlib
import functools
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Dict, Iterable, Iterator, Optional

from vorn.pruning.counting import fast as fast_count
from vorn.pruning.engine import native
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.options import ENGINES
from vorn.pruning.pools.engines import Engine, ProcessEngine, generators_kept
from vorn.pruning.pools.payload import WorkerTraceback, dump_payload
from vorn.pruning.pools.ray_actors import RayEngine
from vorn.pruning.processes.cores import check_workers
from vorn.pruning.processes.signals import terminated_as_exit

__all__ = ["ENGINES", "parallel_evaluation", "ParallelEvaluation", "BrokenProcessPool", "WorkerTraceback"]



class ParallelEvaluation:
    """What `parallel_evaluation` yields: the pool's toolbox `map` and its state.

    `workers` is the number of workers (for Ray with workers=None, known
    once the pool started), `starts` how many times a pool was started and
    `evaluations` how many evaluations the pools finished. Set `progress` to
    a callable to have it called here with `evaluations` whenever a batch
    comes back (a progress bar; counting calls of a rebound `prune_model`
    would count in the workers)."""

    def __init__(self, model: Any, pruning_info: Any, engine: "Engine") -> None:
        self.model, self.pruning_info, self.engine = model, pruning_info, engine
        self.starts = self.evaluations = 0
        self.progress: Optional[Callable[[int], Any]] = None
        self._evaluate: Any = None
        self._globals: Dict[str, Any] = {}

    @property
    def workers(self) -> Optional[int]:
        return self.engine.size

    def __call__(self, function: Callable[..., Any], *iterables: Iterable[Any]) -> Any:
        """The toolbox's map: the search's evaluations go to the pool, any
        other function runs here, as with the built-in map."""
        if not isinstance(function, functools.partial) or "model_for_pruning" not in function.keywords:
            return map(function, *iterables)
        keywords = function.keywords
        if keywords["model_for_pruning"] is not self.model or keywords.get("pruning_info") is not self.pruning_info:
            raise ValueError(
                "the search evaluates another model or pruning info than the ones parallel_evaluation was given"
            )
        (individuals,) = iterables
        individuals = list(individuals)
        fitnesses = []
        if individuals and self._needs_start(function):
            # A new pool's first evaluation runs here: what the module's globals
            # prepare on first use (the fast count, for an input shape) is then
            # prepared once (the fast count on as many forked processes as the
            # pool has), and reaches the workers so.
            with fast_count.preparing_on(self.engine.preparing_workers):
                fitnesses.append(function(individuals.pop(0)))
            self._finished(1)
            self._start(function)
        return fitnesses + self.engine.map(individuals, self._finished)

    def _finished(self, evaluations: int) -> None:
        self.evaluations += evaluations
        if self.progress is not None:
            self.progress(self.evaluations)

    def _needs_start(self, evaluate: Callable[..., Any]) -> bool:
        running = self.engine.running and evaluate is self._evaluate
        return not (running and _same_values(native.worker_globals(), self._globals))

    def _start(self, evaluate: Callable[..., Any]) -> None:
        current = native.worker_globals()
        payload = dump_payload(evaluate, current)
        self.engine.stop()
        with generators_kept():  # starting a pool must not shift the search's draws
            self.engine.start(payload)
        self._evaluate, self._globals = evaluate, current
        self.starts += 1


@contextlib.contextmanager
def parallel_evaluation(
    model: Any, pruning_info: Any, *, workers: Optional[int] = None, engine: str = "process", **engine_options: Any
) -> Iterator[ParallelEvaluation]:
    """Runs the evaluations of `genetic_selection` searches on `model` and
    `pruning_info` inside the block on a pool of `workers` (None: all cores
    of this machine, or of the Ray cluster). `engine` is "process" or "ray";
    `engine_options` go to the engine: for "process" `start_method` (a
    multiprocessing start method; by default "fork" on Linux, see above,
    else "spawn"), for "ray" the keywords of `ray.init`."""
    with evaluation_pool(model, pruning_info, workers=workers, engine=engine, **engine_options) as evaluation:
        with native.installed(Hooks(map=evaluation)):
            yield evaluation


@contextlib.contextmanager
def evaluation_pool(
    model: Any, pruning_info: Any, *, workers: Optional[int] = None, engine: str = "process", **engine_options: Any
) -> Iterator[ParallelEvaluation]:
    """The pool of `parallel_evaluation`, gone when the block ends, however
    it ends; it installs nothing: its map goes in the hooks of a search."""
    check_workers(workers)
    if engine == "process":
        pool_engine: Engine = ProcessEngine(workers, **engine_options)
    elif engine == "ray":
        pool_engine = RayEngine(workers, engine_options)
    else:
        raise ValueError(f"engine must be one of {', '.join(map(repr, ENGINES))}, not {engine!r}")
    evaluation = ParallelEvaluation(model, pruning_info, pool_engine)
    with terminated_as_exit():
        try:
            yield evaluation
        except BaseException:
            pool_engine.close(abort=True)
            raise
        else:
            pool_engine.close()


def _same_values(a: Dict[str, Any], b: Dict[str, Any]) -> bool:
    return a.keys() == b.keys() and all(a[name] is b[name] for name in a)
