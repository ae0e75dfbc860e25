"""The data phase's passes on a pool's workers: the proposal searches, the
screening and the final ranking.

Each worker holds the phase's :class:`Passes` once, from the pool's start:
the proposer and the two scorers, and with them the model and the batches.
A forked worker finds them in the memory it inherits, so nothing of them is
pickled (a score function that does not pickle still works); a spawned
process or a Ray actor receives them pickled once. After that only tasks
travel, a kind and a configuration (or a proposal's weights and seed), and
the replies, a configuration's channel counts or a score. Whatever the
scorers compute, the workers compute by calling them: they are the objects
the caller made.

A worker runs PyTorch with one thread, as this process does when the phase
runs here (one worker), and a refit on its share of the machine's cores
wherever it runs (:func:`~vorn.pruning.compensation.refit.refit_threads`),
so a score is the same wherever it was computed.
"""

import contextlib
import itertools
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, cast

from vorn.pruning.base.threads import torch_threads
from vorn.pruning.engine import native
from vorn.pruning.guided.scoring import Counts
from vorn.pruning.pools.engines import Engine, ProcessEngine, generators_kept
from vorn.pruning.pools.payload import dump_payload
from vorn.pruning.processes.allocator import freed_memory_kept
from vorn.pruning.processes.cores import check_workers
from vorn.pruning.processes.forked import can_fork, default_start_method, in_worker

Task = Tuple[str, Any]  # (kind, what it is given)
Done = Callable[[int], None]


@dataclass
class Passes:
    """What a worker of the data phase does: ``propose`` a configuration from
    ``(weights, seed)``, ``screen`` or ``final``-ly score one."""

    propose: Callable[[Any], Counts]
    screen: Callable[[Counts], float]
    final: Callable[[Counts], Any]  # a score, or one with what made it (scoring.Ranked)

    def __call__(self, task: Task) -> Any:
        kind, given = task
        with freed_memory_kept():  # a large model's activations, reused from pass to pass
            return getattr(self, kind)(given)


# Objects forked workers take from the memory they inherit, by key (see Inherited)
_held: Dict[int, Any] = {}
_keys = itertools.count()


class Inherited:
    """Pickles as a key to ``value``, which a process forked after it was made finds in its copy of ``_held``."""

    def __init__(self, value: Any) -> None:
        self.key = next(_keys)
        _held[self.key] = value

    def __reduce__(self) -> Tuple[Callable[[int], Any], Tuple[int]]:
        return _inherited, (self.key,)

    def release(self) -> None:
        _held.pop(self.key, None)


def _inherited(key: int) -> Any:
    return _held[key]


class DataPhase:
    """Runs the tasks of :class:`Passes` on a pool of ``workers`` (None: one
    per core, or per CPU of the Ray cluster; the
    "process" engine or "ray", with ``engine_options`` as for
    :func:`~vorn.pruning.pools.pool.parallel_evaluation`), started on the
    first map of more than one task and stopped by :meth:`close`; here, on
    one thread, for one worker or inside a pool's worker."""

    def __init__(self, passes: Passes, workers: Optional[int], engine: str = "process", **engine_options: Any) -> None:
        check_workers(workers)
        self.passes, self.workers = passes, workers
        self._engine_name, self._engine_options = engine, engine_options
        self._engine: Optional[Engine] = None
        self._held: Optional[Inherited] = None

    def map(self, kind: str, items: Sequence[Any], done: Done = lambda n: None) -> List[Any]:
        """``[passes.<kind>(item) for item in items]``; ``done(n)`` after each ``n`` of them."""
        if self.workers == 1 or len(items) < 2 or (self._engine_name == "process" and in_worker()):
            with torch_threads(1):  # as on a worker
                results = []
                for item in items:
                    results.append(self.passes((kind, item)))
                    done(1)
            return results
        engine = self._engine or self._start()
        return engine.map([(kind, item) for item in items], done)

    def _start(self) -> Engine:
        engine: Engine
        if self._engine_name == "process":
            engine = ProcessEngine(self.workers, **self._engine_options)
        elif self._engine_name == "ray":
            from vorn.pruning.pools.ray_actors import RayEngine

            engine = RayEngine(self.workers, self._engine_options)
        else:
            raise ValueError(f"engine must be 'process' or 'ray', not {self._engine_name!r}")
        forking = isinstance(engine, ProcessEngine) and can_fork() and (
            self._engine_options.get("start_method") or default_start_method()) == "fork"
        if forking:
            # the workers have the module's globals and the passes as this process has them
            self._held = Inherited(self.passes)
            payload = dump_payload(cast(Callable[..., Any], self._held), {})
        else:
            payload = dump_payload(self.passes, native.worker_globals(searching=True))
        with generators_kept():  # starting a pool must not shift this process's draws
            engine.start(payload)
        self._engine = engine
        return engine

    def close(self, abort: bool = False) -> None:
        engine, self._engine = self._engine, None
        try:
            if engine is not None:
                engine.close(abort=abort)
        finally:
            if self._held is not None:
                self._held.release()
                self._held = None


@contextlib.contextmanager
def data_phase(passes: Passes, workers: Optional[int], engine: str = "process",
               **engine_options: Any) -> Iterator[DataPhase]:
    """A :class:`DataPhase` whose workers are gone when the block ends, however it ends."""
    phase = DataPhase(passes, workers, engine, **engine_options)
    try:
        yield phase
    except BaseException:
        phase.close(abort=True)
        raise
    else:
        phase.close()
