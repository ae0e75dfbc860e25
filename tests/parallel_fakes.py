"""Picklable stand-ins for the toolkit and fvcore, for searches whose
evaluations run in worker processes (which import this module by name).

The cost of a pruned "model" is the number of channels it keeps, so a
search has something to climb, and an evaluation costs next to nothing.
"""
import os
import signal
import time
from pathlib import Path

from support import QuietAnalysis, build_criteria_label
from vorn.pruning.counting import fast as fast_count

GATES = {"stem": 24, "block1": 30, "block2": 40}
OPTIONS = {"latency_type": "mac", "speed_restriction": 60.0, "size": 4}


class Pruned:
    def __init__(self, removed):
        self.removed = removed

    def eval(self):
        return self


def prune_by_count(**kwargs):
    return Pruned(len(kwargs["prune_labels"]))


def criteria_label(pruning_info):
    return build_criteria_label(GATES)


class KeptChannels(QuietAnalysis):
    def total(self):
        return (94 - self.model.removed) * 1e6


class CountingModel:
    """A model that counts how often it is pickled (in this process)."""

    pickled = 0

    def __reduce__(self):
        CountingModel.pickled += 1
        return CountingModel, ()


class InWorkers:
    """A FlopCountAnalysis stand-in that counts as KeptChannels in the process
    that made it (where a pool's first evaluation runs) and does `in_worker`
    in every other process."""

    def __init__(self):
        self.maker = os.getpid()

    def __call__(self, model, inputs):
        if os.getpid() != self.maker:
            self.in_worker()
        return KeptChannels(model, inputs)


class FailingCount(InWorkers):
    def in_worker(self):
        raise ValueError("no count for this model")


class DyingCount(InWorkers):
    def in_worker(self):
        os._exit(3)


class HangingCount(InWorkers):
    """Leaves a file named by its process id in `folder`, then blocks."""

    def __init__(self, folder):
        super().__init__()
        self.folder = Path(folder)

    def in_worker(self):
        (self.folder / str(os.getpid())).touch()
        time.sleep(3600)


class InterruptingCount(InWorkers):
    """The first worker to count sends Ctrl-C to the search's process once
    that is in a garbage collector's callback (the file "in a callback"
    says so), then sleeps before it answers (and leaves "slept"); the
    others answer once it has started."""

    def __init__(self, folder):
        super().__init__()
        self.folder = Path(folder)

    def in_worker(self):
        started, in_a_callback = self.folder / "started", self.folder / "in a callback"
        try:
            started.touch(exist_ok=False)
        except FileExistsError:
            _wait_for(started)
            return
        _wait_for(in_a_callback)
        os.kill(os.getppid(), signal.SIGINT)
        time.sleep(10)
        (self.folder / "slept").touch()


def _wait_for(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.01)


class PreparedOnFirstUse(InWorkers):
    """Like the fast count: prepares itself at its first call, which must
    not happen in a worker, and notes how many processes it was offered
    for that."""

    prepared = False
    preparing_workers = None

    def __call__(self, model, inputs):
        if not self.prepared:
            if os.getpid() != self.maker:
                raise RuntimeError("prepared in a worker")
            self.prepared = True
            self.preparing_workers = fast_count._pool_workers.get()
        return KeptChannels(model, inputs)


class ForwardsLogged:
    """A forward pre-hook that notes the process of every forward in ``path``."""

    def __init__(self, path):
        self.path = path

    def __call__(self, module, inputs):
        with open(self.path, "a") as file:  # appends are atomic: several processes write here
            file.write(f"{os.getpid()}\n")
