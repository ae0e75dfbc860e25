"""The engines a pool runs its workers on: what every engine does
(`Engine`: batches handed out as the workers free up, replies gathered in
order) and worker processes on this machine (`ProcessEngine`); Ray's
actors are in :mod:`vorn.pruning.pools.ray_actors`."""

import contextlib
import itertools
import multiprocessing
import os
import random
from multiprocessing import connection
from typing import Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

import numpy as np
import torch
from concurrent.futures.process import BrokenProcessPool

from vorn.pruning.pools.payload import dump_individuals, evaluate_batch, failure, load_reply, prepare_worker
from vorn.pruning.processes.cores import available_cores
from vorn.pruning.processes.forked import (
    WAKE_EVERY,
    ctrl_c_held,
    ctrl_c_kept,
    default_start_method,
    multi_threaded_fork_allowed,
)
from vorn.pruning.processes.signals import start_as_worker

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


@contextlib.contextmanager
def generators_kept() -> Iterator[None]:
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


def batch_bounds(count: int, workers: int) -> Iterator[Tuple[int, int]]:
    """(start, stop) of each batch of `count` evaluations, in order (see _BATCHES_PER_WORKER)."""
    start = 0
    while start < count:
        stop = start + max(1, (count - start) // (workers * _BATCHES_PER_WORKER))
        yield start, stop
        start = stop


class Engine:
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
        batches = batch_bounds(len(individuals), len(workers))
        results: Dict[int, List[Any]] = {}
        pending: Dict[Any, Tuple[Any, int]] = {}

        def feed(worker: Any) -> None:
            batch = next(batches, None)
            if batch is not None:
                start, stop = batch
                pending[self._submit(worker, dump_individuals(individuals[start:stop]))] = (worker, start)

        for _ in range(_IN_FLIGHT):
            for worker in workers:
                feed(worker)
        while pending:
            for handle, reply in self._wait(list(pending)):
                worker, start = pending.pop(handle)
                results[start] = load_reply(reply)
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


def process_worker(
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
        evaluate = prepare_worker(conn.recv_bytes() if payload is None else payload)
    except EOFError:
        return
    except BaseException as error:  # reported with the first batch
        setup_error = failure(error)
    while True:
        try:
            batch = conn.recv_bytes()
        except EOFError:
            return
        if not batch:
            return
        conn.send_bytes(evaluate_batch(evaluate, batch, setup_error))


class ProcessEngine(Engine):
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
                target=process_worker, args=(theirs, sent_along, inherited, parent), daemon=True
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
