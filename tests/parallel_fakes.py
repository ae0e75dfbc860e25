"""Picklable stand-ins for the toolkit and fvcore, for searches whose
evaluations run in worker processes (which import this module by name).

The cost of a pruned "model" is the number of channels it keeps, so a
search has something to climb, and an evaluation costs next to nothing.
"""
import os
import time
from pathlib import Path

from conftest import QuietAnalysis, build_criteria_label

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


class FailingCount:
    """Raises from every count."""

    def __call__(self, model, inputs):
        raise ValueError("no count for this model")


class DyingCount:
    """Ends its worker process at the first count."""

    def __call__(self, model, inputs):
        os._exit(3)


class HangingCount:
    """Leaves a file named by its process id in `folder`, then blocks."""

    def __init__(self, folder):
        self.folder = Path(folder)

    def __call__(self, model, inputs):
        (self.folder / str(os.getpid())).touch()
        time.sleep(3600)
