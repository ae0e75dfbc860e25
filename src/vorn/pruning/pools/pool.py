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
import copyreg
import functools
import importlib
import io
import itertools
import multiprocessing
import os
import pickle
import random
import sys
import traceback
import types
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import connection
from typing import Any, Callable, Dict, Iterable, Iterator, List, NoReturn, Optional, Sequence, Tuple

import numpy as np
import torch
from deap import creator  # type: ignore[import-untyped]

from vorn.pruning.counting import fast as fast_count
from vorn.pruning.engine import native
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.processes.cores import available_cores, check_workers
from vorn.pruning.processes.forked import (
    WAKE_EVERY,
    ctrl_c_held,
    ctrl_c_kept,
    default_start_method,
    multi_threaded_fork_allowed,
)
from vorn.pruning.processes.signals import start_as_worker, terminated_as_exit
from vorn.pruning.errors import VornError

__all__ = ["parallel_evaluation", "ParallelEvaluation", "BrokenProcessPool", "WorkerTraceback"]

ENGINES = ("process", "ray")

# What deap.creator builds a class deriving from np.ndarray on, as the search's individuals are
_DEAP_ARRAY = creator.class_replacers[np.ndarray]

# A generation's evaluations go out in batches that shrink as they run out
# (guided scheduling): a batch is the evaluations not yet handed out divided
# by this many per worker, so that early batches are large (few messages)
# and the last ones single evaluations, which keeps every worker busy up to
# the generation's end, where the search waits for all of them.
_BATCHES_PER_WORKER = 2

# Batches handed to a worker before its first reply: the next one waits at
# the worker while it evaluates, so that it never waits for this process to
# read a reply and send more (this process may wait for a core itself).
_IN_FLIGHT = 2


class ParallelEvaluation:
    """What `parallel_evaluation` yields: the pool's toolbox `map` and its state.

    `workers` is the number of workers (for Ray with workers=None, known
    once the pool started), `starts` how many times a pool was started and
    `evaluations` how many evaluations the pools finished. Set `progress` to
    a callable to have it called here with `evaluations` whenever a batch
    comes back (a progress bar; counting calls of a rebound `prune_model`
    would count in the workers)."""

    def __init__(self, model: Any, pruning_info: Any, engine: "_Engine") -> None:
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
        payload = _dump_payload(evaluate, current)
        self.engine.stop()
        with _generators_kept():  # starting a pool must not shift the search's draws
            self.engine.start(payload)
        self._evaluate, self._globals = evaluate, current
        self.starts += 1


@contextlib.contextmanager
def _generators_kept() -> Iterator[None]:
    """Python's, NumPy's and PyTorch's global generators are after the block
    as before it (Ray, for one, draws from Python's as it starts and shuts
    down a local instance)."""
    python_state, numpy_state, torch_state = random.getstate(), np.random.get_state(), torch.random.get_rng_state()
    try:
        yield
    finally:
        random.setstate(python_state)
        np.random.set_state(numpy_state)
        torch.random.set_rng_state(torch_state)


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
        pool_engine: _Engine = _ProcessEngine(workers, **engine_options)
    elif engine == "ray":
        pool_engine = _RayEngine(workers, engine_options)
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


# ---------------------------------------------------------------------------
# What a worker receives


def _same_values(a: Dict[str, Any], b: Dict[str, Any]) -> bool:
    return a.keys() == b.keys() and all(a[name] is b[name] for name in a)


def _reduce_module(module: types.ModuleType) -> Tuple[Callable[[str], types.ModuleType], Tuple[str]]:
    return importlib.import_module, (module.__name__,)


def _dumps(value: Any) -> bytes:
    """pickle.dumps that sends modules by name: the worker imports its own."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL)
    pickler.dispatch_table = {**copyreg.dispatch_table, types.ModuleType: _reduce_module}
    pickler.dump(value)
    return buffer.getvalue()


def _dump_payload(evaluate: Callable[..., Any], module_globals: Dict[str, Any]) -> bytes:
    # One pickle for both, so that objects they share (an override prepared
    # from the model, say) stay shared in the worker.
    try:
        return _dumps((module_globals, evaluate))
    except Exception as error:
        culprit = "the search's evaluation (its model, pruning info or options)"
        for name, value in module_globals.items():
            try:
                _dumps(value)
            except Exception:
                culprit = f"{native.NAME}.{name} ({type(value).__name__})"
                break
        raise TypeError(f"cannot send {culprit} to the workers: {error}") from error


def _prepare_worker(payload: bytes) -> Callable[..., Any]:
    """In a worker: installs the module's globals and returns the evaluation."""
    import torch
    from deap import base, creator  # type: ignore[import-untyped]

    torch.set_num_threads(1)
    module_globals, evaluate = pickle.loads(payload)
    native.adopt_in_worker(module_globals)
    # the individuals arrive as instances of the classes the search creates
    if not hasattr(creator, "NetworkChannelsConfiguration"):
        creator.create("FitnessMax", base.Fitness, weights=(1.0,))
        creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)
    return evaluate  # type: ignore[no-any-return]


class WorkerTraceback(VornError, Exception):
    """The cause attached to a worker's error: the worker's traceback."""

    def __str__(self) -> str:
        return "\n" + str(self.args[0])


def _pickled_error(error: BaseException) -> Optional[bytes]:
    try:
        pickled = _dumps(error)
        pickle.loads(pickled)  # some errors pickle but do not unpickle
        return pickled
    except Exception:
        return None


def _failure(error: BaseException) -> bytes:
    text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    kind = f"{type(error).__module__}.{type(error).__qualname__}"
    return _dumps((False, (_pickled_error(error), kind, str(error), text)))


def _evaluate_batch(evaluate: Optional[Callable[..., Any]], batch: bytes, setup_error: Optional[bytes]) -> bytes:
    if setup_error is not None:
        return setup_error
    try:
        return _dumps((True, [evaluate(individual) for individual in _load_individuals(batch)]))  # type: ignore[misc]
    except BaseException as error:  # sent to the parent, which raises it
        return _failure(error)


def _dump_individuals(individuals: Sequence[Any]) -> bytes:
    """A batch of individuals as sent to a worker. The search's individuals
    (DEAP's numpy arrays, not yet evaluated) travel as their class and one
    block of their values, which costs a fraction of pickling each array with
    its fitness; the worker builds them again as DEAP's unpickling would.
    Anything else is pickled as it is."""
    kind, first = type(individuals[0]), individuals[0]
    if issubclass(kind, _DEAP_ARRAY) and isinstance(first, np.ndarray) and first.dtype.kind in "biuf" and all(
        _unevaluated(individual, kind, first) for individual in individuals
    ):
        return _dumps((kind, np.stack([np.asarray(individual) for individual in individuals])))
    return _dumps((None, list(individuals)))


def _unevaluated(individual: Any, kind: Any, first: np.ndarray) -> bool:
    state = vars(individual)
    return (
        type(individual) is kind and individual.shape == first.shape and individual.dtype == first.dtype
        and state.keys() == {"fitness"} and getattr(state["fitness"], "valid", None) is False
    )


def _load_individuals(batch: bytes) -> List[Any]:
    kind, individuals = pickle.loads(batch)
    if kind is None:
        return individuals  # type: ignore[no-any-return]
    return [kind(values) for values in individuals]  # a new, unset fitness, as the sender's


def _load_reply(reply: bytes) -> List[Any]:
    ok, value = pickle.loads(reply)
    if ok:
        return value  # type: ignore[no-any-return]
    pickled, type_name, message, text = value
    error = pickle.loads(pickled) if pickled is not None else RuntimeError(f"a worker failed with {type_name}: {message}")
    error.__cause__ = WorkerTraceback(text)
    raise error


def _batches(count: int, workers: int) -> Iterator[Tuple[int, int]]:
    """(start, stop) of each batch of `count` evaluations, in order (see _BATCHES_PER_WORKER)."""
    start = 0
    while start < count:
        stop = start + max(1, (count - start) // (workers * _BATCHES_PER_WORKER))
        yield start, stop
        start = stop


# ---------------------------------------------------------------------------
# Engines


class _Engine:
    """A set of workers that each hold the search's evaluation. A subclass
    starts and stops them and hands one batch to one worker (`_submit`)."""

    size: Optional[int]
    # processes this one may fork to prepare the fast count before the workers start
    preparing_workers = 1

    def __init__(self, size: Optional[int]) -> None:
        self.size = size

    @property
    def running(self) -> bool:
        return bool(self._workers())

    def map(self, individuals: List[Any], finished: Callable[[int], None]) -> List[Any]:
        """The fitness of each individual; `finished(n)` after each batch of n."""
        try:
            with ctrl_c_kept() as interrupted:
                return self._map(individuals, finished, interrupted)
        except BaseException:
            self.stop(abort=True)
            raise

    def _map(
        self, individuals: List[Any], finished: Callable[[int], None], interrupted: List[BaseException]
    ) -> List[Any]:
        workers = self._workers()
        batches = _batches(len(individuals), len(workers))
        results: Dict[int, List[Any]] = {}
        pending: Dict[Any, Tuple[Any, int]] = {}

        def feed(worker: Any) -> None:
            batch = next(batches, None)
            if batch is not None:
                start, stop = batch
                pending[self._submit(worker, _dump_individuals(individuals[start:stop]))] = (worker, start)

        for _ in range(_IN_FLIGHT):
            for worker in workers:
                feed(worker)
        while pending:
            for handle, reply in self._wait(list(pending)):
                worker, start = pending.pop(handle)
                results[start] = _load_reply(reply)
                finished(len(results[start]))
                feed(worker)
            if interrupted:  # a Ctrl-C whose KeyboardInterrupt Python dropped (see ctrl_c_kept)
                raise interrupted[0]
        return list(itertools.chain.from_iterable(results[start] for start in sorted(results)))

    def close(self, abort: bool = False) -> None:
        self.stop(abort=abort)

    # for the subclasses
    def start(self, payload: bytes) -> None:
        raise NotImplementedError

    def stop(self, abort: bool = False) -> None:
        raise NotImplementedError

    def _workers(self) -> List[Any]:
        raise NotImplementedError

    def _submit(self, worker: Any, batch: bytes) -> Any:
        raise NotImplementedError

    def _wait(self, handles: List[Any]) -> List[Tuple[Any, bytes]]:
        """Replies of the handles that are ready, or none after about WAKE_EVERY."""
        raise NotImplementedError


def _process_worker(
    conn: connection.Connection, payload: Optional[bytes], inherited: Sequence[int] = (), parent: Optional[int] = None
) -> None:
    """A worker process: the payload (unless it came with a forked process,
    which reads the parent's copy in the memory it shares with it), then
    batches until told to stop (an empty message) or until the parent is gone
    (its end of the pipe closed, or the parent itself dead, killed even)."""
    start_as_worker(parent)  # Ctrl-C is the parent's to handle
    # A forked worker holds copies of the parent's ends of the workers started
    # before it; closed, so that each worker sees its parent go.
    for fd in inherited:
        with contextlib.suppress(OSError):
            os.close(fd)
    evaluate, setup_error = None, None
    try:
        evaluate = _prepare_worker(conn.recv_bytes() if payload is None else payload)
    except EOFError:
        return
    except BaseException as error:  # reported with the first batch
        setup_error = _failure(error)
    while True:
        try:
            batch = conn.recv_bytes()
        except EOFError:
            return
        if not batch:
            return
        conn.send_bytes(_evaluate_batch(evaluate, batch, setup_error))


class _ProcessEngine(_Engine):
    def __init__(self, workers: Optional[int], start_method: Optional[str] = None) -> None:
        size = workers or available_cores()
        super().__init__(size)
        if (start_method or default_start_method()) == "fork":
            self.preparing_workers = size
        if start_method is not None:
            multiprocessing.get_context(start_method)  # an unknown method fails here
        self._start_method = start_method
        self._processes: List[Any] = []
        self._conns: List[connection.Connection] = []
        self._sent: List[int] = []  # batches sent to each worker

    def start(self, payload: bytes) -> None:
        context: Any = multiprocessing.get_context(self._start_method or default_start_method())
        forking = context.get_start_method() == "fork"
        try:
            with ctrl_c_held():  # the workers never see it
                for _ in range(self.size or 1):
                    self._start_one(context, forking, payload)
        except BaseException:
            self.stop(abort=True)
            raise
        if not forking:
            try:
                for conn in self._conns:
                    conn.send_bytes(payload)
            except BaseException:
                self.stop(abort=True)
                raise

    def _start_one(self, context: Any, forking: bool, payload: bytes) -> None:
        ours, theirs = context.Pipe()
        # only a forked worker holds copies of our ends; a spawned one
        # has descriptors of its own under those numbers
        inherited = [conn.fileno() for conn in self._conns] if forking else []
        try:
            sent_along = payload if forking else None
            # A fork server's children are not ours, but the server ends with us.
            # The kernel ties a worker's life to the thread that starts it: the
            # search's, for which alone the pool runs.
            parent = None if context.get_start_method() == "forkserver" else os.getpid()
            process = context.Process(
                target=_process_worker, args=(theirs, sent_along, inherited, parent), daemon=True
            )
            with multi_threaded_fork_allowed():
                process.start()
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        # recorded once started: stop() joins every process it knows
        self._processes.append(process)
        self._conns.append(ours)
        self._sent.append(0)

    def stop(self, abort: bool = False) -> None:
        processes, conns = self._processes, self._conns
        self._processes, self._conns, self._sent = [], [], []
        if not abort:
            for conn in conns:
                with contextlib.suppress(OSError):
                    conn.send_bytes(b"")
            for process in processes:
                process.join(timeout=5)
        for process in processes:
            if process.is_alive():
                process.kill()
        for process in processes:
            process.join()
            process.close()
        for conn in conns:
            conn.close()

    def _workers(self) -> List[Any]:
        return list(range(len(self._conns)))

    def _submit(self, worker: int, batch: bytes) -> Tuple[int, int]:
        try:
            self._conns[worker].send_bytes(batch)
        except OSError:  # the worker is gone
            self._ended(worker)
        self._sent[worker] += 1
        return worker, self._sent[worker]  # a worker replies in the order it was sent batches

    def _wait(self, handles: List[Tuple[int, int]]) -> List[Tuple[Tuple[int, int], bytes]]:
        oldest: Dict[int, Tuple[int, int]] = {}
        for handle in sorted(handles):
            oldest.setdefault(handle[0], handle)
        by_object: Dict[Any, int] = {}
        for worker in oldest:
            by_object[self._conns[worker]] = worker
            by_object[self._processes[worker].sentinel] = worker
        done: List[Tuple[Tuple[int, int], bytes]] = []
        for ready in connection.wait(list(by_object), timeout=WAKE_EVERY):
            worker = by_object[ready]
            conn = self._conns[worker]
            if any(handle == oldest[worker] for handle, _ in done):
                continue
            try:
                if ready is conn or conn.poll():
                    done.append((oldest[worker], conn.recv_bytes()))
                    continue
            except (EOFError, OSError):  # OSError: it ended before reading a batch sent to it
                pass
            self._ended(worker)
        return done

    def _ended(self, worker: int) -> NoReturn:
        process = self._processes[worker]
        process.join(timeout=1)
        raise BrokenProcessPool(
            f"a worker process (pid {process.pid}) ended during the search, exit code {process.exitcode}"
        )


class _RayEvaluator:
    """A Ray actor holding the search's evaluation."""

    def __init__(self, payload: bytes) -> None:
        self._evaluate, self._setup_error = None, None
        try:
            self._evaluate = _prepare_worker(payload)
        except BaseException as error:  # an actor that fails to start would lose the error's type
            self._setup_error = _failure(error)

    def evaluate(self, batch: bytes) -> bytes:
        return _evaluate_batch(self._evaluate, batch, self._setup_error)

    def pid(self) -> int:
        return os.getpid()


class _RayEngine(_Engine):
    def __init__(self, workers: Optional[int], options: Dict[str, Any]) -> None:
        try:
            import ray
        except ImportError as error:
            raise ImportError("engine='ray' needs Ray: pip install 'vorn[ray]'") from error
        super().__init__(workers)
        self._ray, self._options = ray, options
        self._started_ray = False
        self.actors: List[Any] = []

    def start(self, payload: bytes) -> None:
        ray = self._ray
        if not ray.is_initialized():
            ray.init(**self._options)
            self._started_ray = True
        if self.size is None:
            self.size = max(1, int(ray.cluster_resources().get("CPU", 1)))
        try:
            actor = ray.remote(num_cpus=1, max_restarts=0)(_RayEvaluator)
            shared = ray.put(payload)  # each actor fetches it once from the object store
            self.actors = [actor.remote(shared) for _ in range(self.size)]
        except BaseException:
            self.stop(abort=True)
            raise

    def stop(self, abort: bool = False) -> None:
        actors, self.actors = self.actors, []
        for actor in actors:
            with contextlib.suppress(Exception):
                self._ray.kill(actor, no_restart=True)

    def close(self, abort: bool = False) -> None:
        self.stop(abort=abort)
        if self._started_ray:
            self._started_ray = False
            with _generators_kept():
                self._ray.shutdown()

    def _workers(self) -> List[Any]:
        return self.actors

    def _submit(self, worker: Any, batch: bytes) -> Any:
        return worker.evaluate.remote(batch)

    def _wait(self, handles: List[Any]) -> List[Tuple[Any, bytes]]:
        ray = self._ray
        ready, _ = ray.wait(handles, num_returns=1, timeout=WAKE_EVERY)
        done = []
        for handle in ready:
            try:
                done.append((handle, ray.get(handle)))
            except ray.exceptions.RayTaskError as error:
                raise (error.cause if isinstance(error.cause, BaseException) else error) from None
            except ray.exceptions.RayActorError as error:  # the actor's process is gone
                raise BrokenProcessPool(f"a Ray worker ended during the search: {error}") from error
        return done
