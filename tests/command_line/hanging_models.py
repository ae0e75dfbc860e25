"""A factory for the command-line tests whose model never finishes a forward
in a process other than the one that built it: a search's pool workers
block in their first evaluation (``--count fvcore`` traces a forward for
each), each after leaving a file named by its process id in the folder that
VORN_TEST_EVALUATING names."""
import os
import time
from pathlib import Path

from torch import nn

from tiny_models import tiny_net


class HangsInWorkers(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = tiny_net()
        self.maker = os.getpid()

    def forward(self, inputs):
        if os.getpid() != self.maker:
            (Path(os.environ["VORN_TEST_EVALUATING"]) / str(os.getpid())).touch()
            time.sleep(3600)
        return self.net(inputs)


def hanging_net():
    return HangsInWorkers().eval()


class OneWorkerFinishes(HangsInWorkers):
    """Hangs as HangsInWorkers does in every process but the first other
    one to run a forward, which goes on (a sweep's one target finishes)."""

    def forward(self, inputs):
        pid = os.getpid()
        if pid != self.maker and pid not in _goes_on:
            try:
                os.close(os.open(Path(os.environ["VORN_TEST_EVALUATING"]) / "goes-on", os.O_CREAT | os.O_EXCL))
                _goes_on.add(pid)
            except FileExistsError:
                pass
        if pid in _goes_on:
            return self.net(inputs)
        return super().forward(inputs)


_goes_on = set()


def one_finishes_net():
    import cli_models  # noqa: F401  (the search of the target that finishes, shortened to one generation)

    return OneWorkerFinishes().eval()
