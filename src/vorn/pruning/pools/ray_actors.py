"""The Ray engine: one actor per worker, on a Ray cluster (``pip install vorn[ray]``)."""

import contextlib
import os
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Dict, List, Optional, Tuple

from vorn.pruning.pools.engines import Engine, generators_kept
from vorn.pruning.pools.payload import evaluate_batch, failure, prepare_worker
from vorn.pruning.processes.forked import WAKE_EVERY


class RayEvaluator:
    """A Ray actor holding the search's evaluation."""

    def __init__(self, payload: bytes) -> None:
        self._evaluate, self._setup_error = None, None
        try:
            self._evaluate = prepare_worker(payload)
        except BaseException as error:  # an actor that fails to start would lose the error's type
            self._setup_error = failure(error)

    def evaluate(self, batch: bytes) -> bytes:
        return evaluate_batch(self._evaluate, batch, self._setup_error)

    def pid(self) -> int:
        return os.getpid()


class RayEngine(Engine):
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
            actor = ray.remote(num_cpus=1, max_restarts=0)(RayEvaluator)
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
            with generators_kept():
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
