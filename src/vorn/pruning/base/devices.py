"""The device the passes over data run on: ``cpu``, ``cuda``, ``cuda:N`` or
``mps``, checked to be there before anything is moved to it.

The FLOP search itself stays on the CPU; a model and its batches go to the
device for the passes that run them (re-estimation, scoring, refit,
recovery), through :func:`model_to_device` and :func:`batches_to_device`.
"""

import re
from typing import Any, Iterable, List, Union

import torch
from torch import nn

from vorn.pruning.errors import VornError

#: The device names taken, as the error message shows them.
DEVICE_FORMS = "cpu, cuda, cuda:N or mps"


class DeviceError(VornError, ValueError):
    """A device that is not named as one, or not on this machine; one line."""


def resolve_device(name: Union[str, torch.device]) -> torch.device:
    """The torch.device called ``name``; DeviceError when it is not one of
    :data:`DEVICE_FORMS` or not available here."""
    text = str(name).strip().lower()
    match = re.fullmatch(r"(cpu|mps|cuda)(?::(\d+))?", text)
    if match is None or (match.group(2) is not None and match.group(1) != "cuda"):
        raise DeviceError(f"device {str(name)!r}: not one of {DEVICE_FORMS}")
    kind, index = match.group(1), match.group(2)
    if kind == "cuda":
        _check_cuda(text, None if index is None else int(index))
    elif kind == "mps" and not torch.backends.mps.is_available():
        raise DeviceError("device 'mps': Apple's Metal backend is not available on this machine")
    return torch.device(text)


def model_to_device(model: nn.Module, device: Union[str, torch.device]) -> nn.Module:
    """``model`` with its parameters and buffers on ``device`` (moved in place, as nn.Module.to does)."""
    return model.to(resolve_device(device))


def batches_to_device(batches: Iterable[Any], device: Union[str, torch.device]) -> List[Any]:
    """Each batch with every tensor in it on ``device``: tensors, and tuples,
    lists and dicts of them (the batch forms of vorn.pruning.base.batches),
    keeping their types; anything else in a batch is left as it is."""
    target = resolve_device(device)
    return [_moved(batch, target) for batch in batches]


def _moved(value: Any, device: torch.device) -> Any:
    if isinstance(value, torch.Tensor):
        return value.to(device)
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return type(value)(*(_moved(item, device) for item in value))
    if isinstance(value, (tuple, list)):
        return type(value)(_moved(item, device) for item in value)
    if isinstance(value, dict):
        return type(value)((key, _moved(item, device)) for key, item in value.items())
    return value


def _check_cuda(text: str, index: Union[int, None]) -> None:
    if not torch.cuda.is_available():
        build = "this torch is built without CUDA" if torch.version.cuda is None else "none is visible"
        raise DeviceError(f"device {text!r}: no CUDA device on this machine ({build})")
    count = torch.cuda.device_count()
    if index is not None and index >= count:
        present = "cuda:0" if count == 1 else f"cuda:0 to cuda:{count - 1}"
        raise DeviceError(f"device {text!r}: this machine has {count} CUDA device{'s' if count > 1 else ''} ({present})")
