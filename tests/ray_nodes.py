"""A Ray cluster of several nodes on this machine, for the tests and the benches.

Each node is a ``ray start --block`` process in a session of its own, with
its own CPU count, all under one short temporary folder (Ray's socket
paths must stay short). The cluster takes token authentication, Ray's
default, with a token of its own in that folder: a driver joins it with
``environment()`` (``RAY_AUTH_MODE`` and ``RAY_AUTH_TOKEN_PATH``), as a
user's does with the cluster's token. Stopping sends each node SIGTERM, which shuts its
processes down, then kills whatever is left of them: every process whose
command line names the cluster's folder or its head's port.

    with local_cluster([2, 2]) as cluster:
        run(["vorn-prune", ..., "--engine", "ray", "--ray-address", cluster.address], env=cluster.environment())
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path
from typing import Dict, Iterator, List, Sequence

RAY = Path(sys.executable).with_name("ray")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("", 0))
        return int(probe.getsockname()[1])


class LocalCluster:
    def __init__(self, cpus: Sequence[int]) -> None:
        self.cpus = list(cpus)
        self.folder = Path(tempfile.mkdtemp(prefix="vr-", dir="/tmp"))
        self.port = free_port()
        self.nodes: List[subprocess.Popen] = []
        self.address = ""

    def start(self, timeout: float = 120) -> None:
        import ray

        self.token = self.folder / "auth_token"
        self.token.write_text(uuid.uuid4().hex)
        host = ray.util.get_node_ip_address()
        self.address = f"{host}:{self.port}"
        for index, cpus in enumerate(self.cpus):
            role = ["--head", f"--port={self.port}", "--include-dashboard=false"] if index == 0 else [
                f"--address={self.address}"]
            log = open(self.folder / f"node-{index}.log", "w")
            self.nodes.append(subprocess.Popen(
                [str(RAY), "start", "--block", *role, f"--num-cpus={cpus}", "--num-gpus=0",
                 f"--temp-dir={self.folder}", "--disable-usage-stats"],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True, env=self.environment()))
            log.close()
            self._wait_for(index + 1, timeout)

    def environment(self) -> Dict[str, str]:
        """This process's environment, with what a driver needs to join the cluster."""
        environment = dict(os.environ)
        environment.pop("RAY_ADDRESS", None)
        environment.update(RAY_AUTH_MODE="token", RAY_AUTH_TOKEN_PATH=str(self.token))
        return environment

    def _wait_for(self, nodes: int, timeout: float) -> None:
        """Until the cluster has ``nodes`` live nodes (asked with ``ray status``)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for node in self.nodes:
                if node.poll() is not None:
                    raise RuntimeError(f"a Ray node ended as it started: {self.logs()}")
            status = subprocess.run([str(RAY), "status", f"--address={self.address}"], capture_output=True,
                                    text=True, env=self.environment())
            if status.returncode == 0 and _live_nodes(status.stdout) >= nodes:
                return
            time.sleep(1)
        raise RuntimeError(f"the Ray cluster did not reach {nodes} nodes in {timeout:.0f} s: {self.logs()}")

    def logs(self) -> str:
        return "\n".join(path.read_text(errors="replace")[-2000:] for path in sorted(self.folder.glob("node-*.log")))

    def processes(self) -> List[int]:
        """The pids of this cluster's processes still running (its nodes' own and Ray's)."""
        marks = (str(self.folder).encode(), f":{self.port}".encode())
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            with contextlib.suppress(OSError):
                command = (entry / "cmdline").read_bytes()
                if any(mark in command for mark in marks) and b"vorn-prune" not in command:
                    found.append(int(entry.name))
        return found

    def stop(self, grace: float = 30) -> None:
        """Each node shut down (the workers first, the head last), then whatever of them is left killed."""
        for node in reversed(self.nodes):
            with contextlib.suppress(ProcessLookupError):
                node.send_signal(signal.SIGTERM)
            try:
                node.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(node.pid, signal.SIGKILL)
                node.wait()
        deadline = time.monotonic() + grace
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.5)

    def kill_what_is_left(self) -> None:
        for pid in self.processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.folder, ignore_errors=True)


@contextlib.contextmanager
def local_cluster(cpus: Sequence[int]) -> Iterator[LocalCluster]:
    """A cluster of ``len(cpus)`` nodes with those CPU counts, the first its
    head; stopped when the block ends, however it ends. The block may look
    at ``processes()`` after ``stop()`` to see what a stop left."""
    cluster = LocalCluster(cpus)
    try:
        cluster.start()
        yield cluster
    finally:
        cluster.stop()
        cluster.kill_what_is_left()


# What the command lines of Ray's own processes name: its daemons, its
# scripts, and the workers and actors (which Ray retitles "ray::...")
_RAY_MARKS = (b"ray::", b"/ray/core/src/ray/", b"/ray/_private/", b"/ray/dashboard/", b"/ray/autoscaler/")


def ray_processes() -> List[int]:
    """The pids of every Ray process on this machine."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            with contextlib.suppress(OSError):
                if any(mark in (entry / "cmdline").read_bytes() for mark in _RAY_MARKS):
                    found.append(int(entry.name))
    return found


def outliving(before: Sequence[int], within: float = 15) -> List[int]:
    """The Ray processes not in ``before`` still running after up to ``within`` seconds."""
    deadline = time.monotonic() + within
    while True:
        left = sorted(set(ray_processes()) - set(before))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.5)


def _live_nodes(status: str) -> int:
    """The active nodes ``ray status`` lists (one ``1 node_...`` line each)."""
    lines = status.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == "Active:")
    except StopIteration:
        return 0
    count = 0
    for line in lines[start + 1:]:
        if not line.strip().startswith("1 node_"):
            break
        count += 1
    return count
