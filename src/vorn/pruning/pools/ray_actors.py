"""The Ray engine: one actor per worker, on a Ray cluster (``pip install vorn[ray]``).

A run connects once (:func:`ray_session`) and every pool of the run (the
search's evaluations, the data phase's passes) starts its actors on that
connection; a pool started outside a session connects for itself with
the keywords it was given, as ``ray.init`` takes them. Either way an
address is tried before Ray is asked to join it: Ray itself keeps
retrying an address where nothing answers for minutes.
"""

import contextlib
import os
import socket
import sys
import time
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Dict, Iterator, List, Optional, Set, Tuple

from vorn.pruning.errors import VornError
from vorn.pruning.pools.engines import Engine, generators_kept
from vorn.pruning.pools.payload import evaluate_batch, failure, prepare_worker
from vorn.pruning.processes.forked import WAKE_EVERY

# How long a connection to a cluster's address may take before it counts as not answering
CONNECT_TIMEOUT = 5.0
# How long a pool waits for its actors to start (each imports PyTorch and
# unpickles the model) before it says the cluster cannot place them
PLACEMENT_TIMEOUT = 300.0


class RayMissing(VornError, ImportError):
    """Ray is not installed."""

    def __init__(self) -> None:
        super().__init__("engine 'ray' needs Ray: pip install 'vorn[ray]'")


class RayUnavailable(VornError, ConnectionError):
    """No Ray cluster answers at the address given, or it cannot run the actors asked for."""


def import_ray() -> Any:
    try:
        import ray
    except ImportError as error:
        raise RayMissing() from error
    return ray


def check_address(address: Optional[str]) -> None:
    """RayUnavailable within seconds where no cluster answers at ``address``
    as ``ray.init`` reads it ("auto" or None: ``RAY_ADDRESS``, else the
    cluster this machine last started, which None may also start anew;
    ``host:port`` or ``ray://host:port``); "local" always answers."""
    if address == "local":
        return
    target = _resolved(address)
    if target is None:
        return  # None, and nothing to join: ray.init starts a local instance
    host, colon, port = target.rpartition(":")
    if not colon or not host or not port.isdigit():
        raise RayUnavailable(f"Ray address {address!r}: expected auto, HOST:PORT or ray://HOST:PORT")
    try:
        with socket.create_connection((host.strip("[]"), int(port)), timeout=CONNECT_TIMEOUT):
            pass
    except OSError as error:
        reason = "no answer" if isinstance(error, socket.timeout) else (error.strerror or str(error))
        raise RayUnavailable(f"no Ray cluster answers at {address!r} ({target}: {reason})") from None


def _resolved(address: Optional[str]) -> Optional[str]:
    """``address`` as host:port, "auto" and None looked up as ray.init looks them up."""
    if address is not None and address.startswith("ray://"):
        return address[len("ray://"):].split("/", 1)[0]
    if address not in (None, "auto"):
        return address
    import_ray()
    from ray._private import services  # the lookup ray.init itself makes

    try:
        found = services.canonicalize_bootstrap_address(address)  # type: ignore[arg-type]  # None as ray.init gives it
    except ConnectionError as error:
        raise RayUnavailable(f"Ray address {address!r}: {error}") from None
    if not found and address == "auto":
        raise RayUnavailable("Ray address 'auto': no running Ray cluster was found on this machine "
                             "(start one with 'ray start --head', or give its HOST:PORT)")
    return str(found) if found else None


class RaySession:
    """A connection to a Ray cluster, and the nodes the actors started on it ran on."""

    def __init__(self, ray: Any) -> None:
        self.ray = ray
        self.nodes: Set[str] = set()

    @property
    def cpus(self) -> int:
        """The cluster's CPUs, as Ray counts them."""
        return max(1, int(self.ray.cluster_resources().get("CPU", 1)))


_session: Optional[RaySession] = None


@contextlib.contextmanager
def ray_session(address: Optional[str] = None, **init_options: Any) -> Iterator[RaySession]:
    """This process connected to Ray for the block, with ``address`` and
    ``init_options`` as ``ray.init`` takes them ("local": a new instance,
    shut down at the block's end; RayUnavailable at once where no cluster
    answers, see :func:`check_address`). A process already connected keeps
    its connection, and the block leaves it. The actors import the model's
    classes by name: unless ``runtime_env`` is given, the folders this
    process imports the user's code from (the current directory, a model
    file's folder) go on their path."""
    global _session
    if _session is not None:
        yield _session
        return
    ray = import_ray()
    started = not ray.is_initialized()
    if started:
        check_address(address)
        options = {"address": address, "include_dashboard": False, "log_to_driver": False,
                   "logging_level": "WARNING", "runtime_env": {"env_vars": {"PYTHONPATH": _user_path()}},
                   **init_options}
        try:
            with generators_kept():  # Ray draws from Python's generator as it starts
                ray.init(**options)
        except (ConnectionError, ray.exceptions.AuthenticationError) as error:
            raise RayUnavailable(f"Ray could not join the cluster at {address!r}: {_first_line(error)}"
                                 f"{_token_hint()}") from None
    _session = RaySession(ray)
    try:
        yield _session
    finally:
        _session = None
        if started:
            with generators_kept():
                ray.shutdown()


def _first_line(error: BaseException) -> str:
    return (str(error).strip().splitlines() or [type(error).__name__])[0]


def _token_hint() -> str:
    if os.environ.get("RAY_AUTH_MODE") == "token":
        return ""
    return ("; a cluster with token authentication (ray start's default) is joined with RAY_AUTH_MODE=token "
            "and its token (in ~/.ray/auth_token, or the file RAY_AUTH_TOKEN_PATH names)")


def _user_path() -> str:
    """PYTHONPATH for the actors: the folders of this process's path outside
    its Python installation (the user's code), then the PYTHONPATH it has."""
    installed = {os.path.realpath(prefix) for prefix in (sys.prefix, sys.base_prefix, sys.exec_prefix)}
    folders = [os.path.abspath(entry or os.curdir) for entry in sys.path
               if not any(os.path.realpath(entry or os.curdir).startswith(prefix) for prefix in installed)]
    inherited = os.environ.get("PYTHONPATH")
    return os.pathsep.join(dict.fromkeys(folders + ([inherited] if inherited else [])))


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

    def node(self) -> str:
        import ray

        return str(ray.get_runtime_context().get_node_id())


class RayEngine(Engine):
    def __init__(self, workers: Optional[int], options: Dict[str, Any]) -> None:
        super().__init__(workers)
        self._ray, self._options = import_ray(), options
        self._connection: Optional[contextlib.ExitStack] = None
        self.actors: List[Any] = []
        self.nodes: List[str] = []  # each actor's node

    def start(self, payload: bytes) -> None:
        ray = self._ray
        if self._connection is None:
            self._connection = contextlib.ExitStack()
            session = self._connection.enter_context(ray_session(**self._options))
        else:
            assert _session is not None
            session = _session
        if self.size is None:
            self.size = session.cpus
        elif self.size > session.cpus:
            raise RayUnavailable(f"{self.size} Ray actors asked for, but the cluster has {session.cpus} CPUs "
                                 "(ask for fewer workers, or add nodes)")
        try:
            actor = ray.remote(num_cpus=1, max_restarts=0)(RayEvaluator)
            shared = ray.put(payload)  # each actor fetches it once from the object store
            self.actors = [actor.remote(shared) for _ in range(self.size)]
            self.nodes = self._placed()
            session.nodes.update(self.nodes)
        except BaseException:
            self.stop(abort=True)
            raise

    def _placed(self) -> List[str]:
        """Each actor's node, once every actor has started."""
        ray = self._ray
        replies = [actor.node.remote() for actor in self.actors]
        started = time.monotonic()
        ready: List[Any] = []
        while len(ready) < len(replies):
            ready, _ = ray.wait(replies, num_returns=len(replies), timeout=WAKE_EVERY)
            if time.monotonic() - started > PLACEMENT_TIMEOUT:
                raise RayUnavailable(f"{len(replies) - len(ready)} of {len(replies)} Ray actors did not start within "
                                     f"{PLACEMENT_TIMEOUT:.0f} s: the cluster has no free CPU for them")
        return [str(node) for node in ray.get(replies)]

    def stop(self, abort: bool = False) -> None:
        actors, self.actors = self.actors, []
        for actor in actors:
            with contextlib.suppress(Exception):
                self._ray.kill(actor, no_restart=True)

    def close(self, abort: bool = False) -> None:
        self.stop(abort=abort)
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.close()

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
