"""What a run is given, checked before anything slow runs: the folder or file
it writes to, the files it reads (a state_dict, a configuration.yaml) and
whether the search can reach its FLOP target.

Every refusal is a ValueError whose message is one line, so the command
line can pass it on as it is.
"""

import bisect
import math
import os
import stat
import tempfile
import warnings
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Union

import torch
import yaml

from vorn.pruning.errors import VornError
from vorn.pruning.outputs import files

_Path = Union[str, "os.PathLike[str]"]
_SHOWN_LABELS = 5


class UnusableInput(VornError, ValueError):
    """A file or folder given to a run that it cannot use: ``path`` and, in one line, why."""

    def __init__(self, path: _Path, reason: str) -> None:
        super().__init__(f"{os.fspath(path)}: {reason}")
        self.path, self.reason = os.fspath(path), reason


class UnreachableTarget(VornError, ValueError):
    """A FLOP target outside what the search can reach; the message gives the reachable range."""


def check_output_folder(path: _Path) -> None:
    """UnusableInput unless ``path`` is a folder this process can create files
    in, or one it can make (the nearest existing folder above it takes new
    files). Nothing is left behind."""
    folder = Path(path)
    existing = _nearest_existing(folder)
    if not existing.is_dir():
        raise UnusableInput(path, "is a file, not a folder" if existing == folder else f"{existing} is not a folder")
    _probe_writes(path, existing)


def check_output_file(path: _Path) -> None:
    """UnusableInput unless a file can be written at ``path``: not a folder
    or a device, in an existing folder that takes new files."""
    target = Path(path)
    if target.is_dir():
        raise UnusableInput(path, f"is a folder; name the file to write, for example {target / 'pruned_model.pt'}")
    if os.path.lexists(target) and not target.is_file():
        raise UnusableInput(path, "exists and is not a regular file")
    folder = target.absolute().parent
    if not os.path.lexists(folder):
        raise UnusableInput(path, f"the folder {folder} does not exist")
    if not folder.is_dir():
        raise UnusableInput(path, f"{folder} is not a folder")
    _probe_writes(path, folder)


def _nearest_existing(folder: Path) -> Path:
    while not os.path.lexists(folder) and folder != folder.parent:
        folder = folder.parent
    return folder


def _probe_writes(path: _Path, folder: Path) -> None:
    # Permission bits say nothing for root, and nothing about read-only
    # mounts, immutable folders or /proc: only making a file tells.
    try:
        handle, probe = tempfile.mkstemp(prefix=".vorn-probe-", dir=folder)
    except OSError as error:
        raise UnusableInput(path, f"cannot create files in {folder} ({error.strerror})") from None
    os.close(handle)
    os.unlink(probe)


def _input_file(path: _Path) -> Path:
    """``path`` as a non-empty file this process can open for reading."""
    try:
        status = os.stat(path)
    except OSError as error:
        raise UnusableInput(path, str(error.strerror)) from None
    if stat.S_ISDIR(status.st_mode):
        raise UnusableInput(path, "is a folder, not a file")
    if status.st_size == 0 and stat.S_ISREG(status.st_mode):
        raise UnusableInput(path, "is empty")
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise UnusableInput(path, str(error.strerror)) from None
    return Path(path)


def read_state_dict(path: _Path) -> Dict[str, Any]:
    """The state_dict in a ``torch.save`` file of tensors, read without
    running any code from it; UnusableInput if it is not one."""
    _input_file(path)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # torch's notes on pickle protocols, many lines each
            state = torch.load(path, map_location="cpu", weights_only=True)
    # Whatever the unpickler or the zip reader raises, the file is the cause:
    # weights_only loads run no code of the file's own.
    except Exception as error:
        raise UnusableInput(path, f"not a state_dict saved by torch.save ({_load_failure(error)})") from None
    if not isinstance(state, Mapping) or not all(isinstance(key, str) for key in state):
        raise UnusableInput(path, f"holds a {type(state).__name__}, not a state_dict (a dict of named tensors)")
    return dict(state)


def _load_failure(error: Exception) -> str:
    # torch's refusal is a paragraph of advice around the unpickler's own words
    _, marker, detail = str(error).partition("WeightsUnpickler error:")
    if marker and detail.strip():
        return f"the unpickler says: {detail.strip().splitlines()[0]}"
    return _first_line(error)


def read_checked_configuration(path: _Path) -> Mapping[str, Any]:
    """A configuration.yaml a search wrote, checked in itself: a positive
    input size, gates of at least one channel, and labels that are channels
    of those gates and leave every gate at least one."""
    _input_file(path)
    try:
        configuration = files.read_configuration(path)
    except OSError as error:
        raise UnusableInput(path, str(error.strerror)) from None
    except ValueError as error:
        cause = error.__cause__
        if isinstance(cause, yaml.YAMLError):
            raise UnusableInput(path, _yaml_problem(cause)) from None
        raise UnusableInput(path, "not a configuration written by a search (input_size, gates, prune_labels)") from None
    _check_input_size(path, configuration["input_size"])
    _check_labels(path, configuration["gates"], configuration["prune_labels"])
    return configuration


def _yaml_problem(error: yaml.YAMLError) -> str:
    if not isinstance(error, yaml.MarkedYAMLError):
        return f"not YAML: {_first_line(error)}"
    mark = error.problem_mark or error.context_mark
    where = f"line {mark.line + 1}, column {mark.column + 1}" if mark is not None else "somewhere"
    if isinstance(error, yaml.constructor.ConstructorError) and "python/" in str(error.problem):
        tag = str(error.problem).rpartition(" ")[2]
        return f"{where}: refused the Python object tag {tag}; a configuration holds plain values only"
    return f"not YAML at {where}: {', '.join(filter(None, (error.context, error.problem)))}"


def _check_input_size(path: _Path, size: int) -> None:
    if size < 1:
        raise UnusableInput(path, f"input_size is {size}: the model is measured on N x N images, N at least 1")


def _check_labels(path: _Path, gates: Mapping[str, Mapping[str, int]], labels: List[int]) -> None:
    # Labels number the gates' channels in gate order: gate i holds
    # start_i .. start_i + channels_i - 1.
    names, widths = list(gates), [gate["channels"] for gate in gates.values()]
    for name, width in zip(names, widths):
        if width < 1:
            raise UnusableInput(path, f"gate {name!r} has {width} channels")
    starts = [sum(widths[:i]) for i in range(len(widths))]
    total = sum(widths)
    unknown = sorted({label for label in labels if not 0 <= label < total})
    if unknown:
        known = f"its gates' channels are labelled 0..{total - 1}" if total else "it has no gates"
        raise UnusableInput(path, f"prune_labels {_abbreviated(unknown)} are not channels: {known}")
    removed = [0] * len(widths)
    for label in set(labels):
        removed[bisect.bisect_right(starts, label) - 1] += 1
    for name, start, width, count in zip(names, starts, widths, removed):
        if count == width:
            raise UnusableInput(
                path, f"prune_labels remove all {width} channels of gate {name!r} (labels {start}..{start + width - 1})"
            )


def check_target(
    target_mflops: float, unpruned_mflops: float, least_mflops: Callable[[], float], ratio: Optional[float] = None
) -> None:
    """UnreachableTarget unless ``target_mflops`` lies between the least cost
    the search can reach (``least_mflops()``, every gate at its most pruned)
    and the unpruned cost. ``ratio`` is the share of FLOPs to remove the
    target came from, if it came from one."""
    if not math.isfinite(target_mflops):
        raise UnreachableTarget(f"target {target_mflops} MFLOPs is not a finite number")
    least = least_mflops()
    reach = f"the search reaches {_mflops(least)} to {_mflops(unpruned_mflops)} MFLOPs"
    if target_mflops > unpruned_mflops:
        raise UnreachableTarget(
            f"target {_mflops(target_mflops)} MFLOPs is above the unpruned model's {_mflops(unpruned_mflops)}: {reach}"
        )
    if target_mflops < least:
        wanted = f"target {_mflops(target_mflops)} MFLOPs is"
        if ratio is not None:
            wanted = f"ratio {ratio:g} targets {_mflops(target_mflops)} MFLOPs, which is"
            reach += f", ratios up to {math.floor((1 - least / unpruned_mflops) * 1000) / 1000:g}"
        raise UnreachableTarget(
            f"{wanted} below the least cost the search can reach, {_mflops(least)} MFLOPs with every gate "
            f"at its most pruned: {reach}"
        )


def _mflops(value: float) -> str:
    """Three significant digits, and no exponent for large counts: 0.493, 41.2, 4109.6, 99999."""
    if abs(value) >= 100:
        return f"{value:.1f}".rstrip("0").rstrip(".")
    return f"{value:.3g}"


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _abbreviated(values: List[int]) -> str:
    shown = ", ".join(str(value) for value in values[:_SHOWN_LABELS])
    return f"[{shown}{', ...' if len(values) > _SHOWN_LABELS else ''}]"
