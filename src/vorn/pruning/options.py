"""Every option of a search run, with its default, in one place: :class:`SearchOptions`.

``run_search`` and ``run_sweep`` read it, and the command line builds it
from its arguments; so do the values it offers (:data:`COUNTS`,
:data:`CRITERIA`, :data:`DEFAULT_CANDIDATES`), which it shows in ``--help``.
Imports no PyTorch, so that ``--help`` answers at once.

The fields stand in groups, in the order a run uses them: the model and
its input, the target, the search, the data, what the run shows and
writes. A new option goes at the end of its group, with its default and a
comment saying what it does; a check of its value goes in
:meth:`SearchOptions.check`, which the run calls before anything slow.
"""

import dataclasses
import os
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence, Tuple, Union

from vorn.pruning.processes.cores import available_cores

__all__ = ["COUNTS", "CRITERIA", "DEFAULT_BATCH_SIZE", "DEFAULT_CANDIDATES", "DEFAULT_CRITERION", "DEFAULT_IMAGE_LIMIT",
           "ENGINES", "SearchOptions", "sample_shape"]

#: How a run counts FLOPs, all giving fvcore's numbers: from channel counts
#: (``vorn.pruning.counting.from_channels``), every copy built and counted
#: without tracing (``vorn.pruning.counting.fast``), or traced by fvcore.
COUNTS = ("config", "fast", "fvcore")
#: Where a run's evaluations and passes over the data run: worker processes
#: on this machine, or actors on a Ray cluster (``pip install 'vorn[ray]'``).
ENGINES = ("process", "ray")
#: The channels' importance: their weights' norm (the default without data),
#: their activation on the data, the first-order change of the loss (the
#: default with data) or what their removal costs their consumers' outputs.
CRITERIA = ("magnitude", "activation", "taylor", "reconstruction")
#: The criterion a run uses when none is named: with data, and without.
DEFAULT_CRITERION = {True: "taylor", False: "magnitude"}
#: Distinct configurations the search on data screens by default.
DEFAULT_CANDIDATES = 40
#: Images per batch of a folder of images, and the batch latency is measured at besides 1, when none is given.
DEFAULT_BATCH_SIZE = 32
#: How many images of a folder are read when no limit is given.
DEFAULT_IMAGE_LIMIT = 512

Shape = Tuple[int, ...]
#: What ``data`` may be: an iterable of batches, or a callable returning one.
DataSource = Union[Iterable[Any], Callable[[], Iterable[Any]]]


def sample_shape(size: Optional[int], input_shape: Optional[Sequence[int]]) -> Shape:
    """The shape of one input: ``input_shape``, or ``(3, size, size)``."""
    if input_shape is not None:
        shape = tuple(int(n) for n in input_shape)
        if len(shape) != 3 or min(shape) < 1:
            raise ValueError(f"input_shape is (channels, height, width), all positive, not {tuple(input_shape)}")
        return shape
    if size is None:
        raise ValueError("give size or input_shape")
    return (3, size, size)


@dataclass(frozen=True)
class SearchOptions:
    """The options of one search run (or of every search of a sweep).

    Build it with keywords, change it with :meth:`replace`; ``run_search(model,
    options, **overrides)`` takes the overrides as :meth:`replace` does."""

    # --- the model and its input
    model_name: Optional[str] = None  # how results and files name it; None: the model's class name
    size: Optional[int] = None  # the model is measured on one (1, 3, size, size) image ...
    input_shape: Optional[Shape] = None  # ... or on one (1, C, H, W) input, in place of size
    ignore: Tuple[str, ...] = ()  # modules (as named_modules() names them) whose output channels stay

    # --- the target: target_mflops, else the unpruned cost times 1 - flops_ratio (0.5 if neither)
    target_mflops: Optional[float] = None
    flops_ratio: Optional[float] = None

    # --- the search
    seed: int = 0  # of Python's, NumPy's and PyTorch's generators: the same seed, the same search
    count: str = "config"  # one of COUNTS
    workers: Optional[int] = 1  # processes (or Ray actors) evaluating the candidates; 1: in this process,
    # but on Ray one actor; None: one per core this process may use, or per CPU of the Ray cluster
    criterion: Optional[str] = None  # one of CRITERIA; None: DEFAULT_CRITERION; all but "magnitude" need data
    engine: str = "process"  # one of ENGINES: where the evaluations and the data phase's passes run
    ray_address: Optional[str] = None  # the Ray cluster to join ("auto", HOST:PORT); None: a local instance

    # --- the data: with data, the candidates are scored on it and the best is kept
    data: Optional[DataSource] = None  # batches: each a tensor, or a tuple, list or dict holding the input
    evaluate: Optional[Callable[[Any], Any]] = None  # evaluate(model) -> score, higher is better
    candidates: int = DEFAULT_CANDIDATES  # configurations screened on the data
    reestimate: bool = True  # batch norms re-estimated on the data before scoring and saving
    recover_steps: int = 0  # steps of recovery (distillation from the unpruned model) before saving
    device: str = "cpu"  # where the passes over the data run: cpu, cuda, cuda:N or mps
    refit: bool = True  # the layers reading cut channels refitted on the data (then no re-estimation)
    recover_lr: Optional[float] = None  # recovery's peak learning rate; None: compensation.recovery's default
    recover_data: Optional[DataSource] = None  # recovery's training batches; None: the data's

    # --- what the run shows and writes
    output: Union[str, "os.PathLike[str]"] = "."  # the folder of the run's files, made if missing
    progress: bool = True  # a progress bar on standard error
    charts: bool = True  # channels.png and search.png (need matplotlib)
    pruned_model_file: str = "pruned_model.pt"  # the pruned model's file name in the output folder
    verbose: bool = False  # the search's report (in search.log) on standard output as well
    latency: bool = True  # the pruned and unpruned models' CPU latency measured and reported
    latency_batch_size: int = DEFAULT_BATCH_SIZE  # the batch latency is measured at, besides 1

    def __post_init__(self) -> None:
        # sequences given as lists are kept as tuples: the options stay hashable and unchanged
        if self.input_shape is not None:
            object.__setattr__(self, "input_shape", tuple(self.input_shape))
        object.__setattr__(self, "ignore", tuple(self.ignore))

    @classmethod
    def given(cls, options: Optional["SearchOptions"], overrides: Mapping[str, Any]) -> "SearchOptions":
        """``options`` (the defaults if None) with ``overrides`` replaced."""
        return (options if options is not None else cls()).replace(**overrides)

    def replace(self, **changes: Any) -> "SearchOptions":
        """These options with ``changes``; TypeError naming an option that does not exist."""
        unknown = sorted(set(changes) - {field.name for field in dataclasses.fields(self)})
        if unknown:
            raise TypeError(f"no search option named {', '.join(map(repr, unknown))}; "
                            f"the options are {', '.join(field.name for field in dataclasses.fields(self))}")
        return dataclasses.replace(self, **changes)

    def resolved(self) -> "SearchOptions":
        """These options with ``workers=None`` made one per core this process may use on the
        process engine; on Ray it stays None, the cluster's CPUs, known once the run joins it."""
        if self.engine == "process" and self.workers is None:
            return self.replace(workers=available_cores())
        return self

    @property
    def run_criterion(self) -> str:
        """The criterion the run uses: the one named, else the default with or without data."""
        return self.criterion if self.criterion is not None else DEFAULT_CRITERION[self.data is not None]

    @property
    def shape(self) -> Shape:
        """One input's shape, ``(C, H, W)``; ValueError if neither size nor input_shape is given."""
        return sample_shape(self.size, self.input_shape)

    def check(self) -> None:
        """ValueError for a value or a combination of them that a run cannot use."""
        if self.count not in COUNTS:
            raise ValueError(f"count must be one of {COUNTS}, not {self.count!r}")
        if self.engine not in ENGINES:
            raise ValueError(f"engine must be one of {ENGINES}, not {self.engine!r}")
        if self.ray_address is not None and self.engine != "ray":
            raise ValueError(f"ray_address is for engine='ray', not engine={self.engine!r}")
        if self.workers is not None and (isinstance(self.workers, bool) or not isinstance(self.workers, int)
                                         or self.workers < 1):
            raise ValueError(f"workers must be a positive int or None, not {self.workers!r}")
        if self.criterion is not None and self.criterion not in CRITERIA:
            raise ValueError(f"criterion must be one of {CRITERIA}, not {self.criterion!r}")
        if self.recover_lr is not None and not self.recover_lr > 0:
            raise ValueError(f"recover_lr must be positive, not {self.recover_lr}")
        if self.recover_data is not None and self.recover_steps == 0:
            raise ValueError("recover_data needs recover_steps: it is what the recovery trains on")
        if self.candidates < 1 or self.recover_steps < 0:
            raise ValueError(f"candidates must be positive and recover_steps not negative, "
                             f"not {self.candidates} and {self.recover_steps}")
        if self.data is None:
            needing = [name for name, given in (
                ("evaluate", self.evaluate is not None), ("reestimate=False", not self.reestimate),
                (f"criterion={self.criterion!r}", self.run_criterion != "magnitude"),
                ("recover_steps", self.recover_steps > 0), ("refit=False", not self.refit),
                ("candidates", self.candidates != DEFAULT_CANDIDATES), (f"device={self.device!r}", self.device != "cpu"),
            ) if given]
            if needing:
                raise ValueError(f"{', '.join(needing)} needs data: the candidates are scored and re-estimated on it")
        if self.latency_batch_size < 1:
            raise ValueError(f"latency_batch_size must be positive, not {self.latency_batch_size}")
        sample_shape(self.size, self.input_shape)  # one of them given, and well formed
