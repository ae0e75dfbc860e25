"""Structural pruning of a model along the gates of its ModelPruningInfo, and
saving and loading the pruned model."""

import contextlib
import hashlib
import os
import warnings
from typing import BinaryIO, Iterable, TypeVar, Union, cast

import torch
from torch import nn

from .. import __version__
from vorn.pruning.base.atomic_files import open_whole
from vorn.pruning.base.gates import removed_mask
from vorn.pruning.surgery.cut import prune_in_place, pruned_copy, removal_plan
from .pruning_info import MIN_GATE_CHANNELS, GateExcludedWarning, Label, ModelPruningInfo
from vorn.pruning.errors import VornError

_Model = TypeVar("_Model", bound=nn.Module)


def prune_model(
    model: _Model, pruning_info: ModelPruningInfo, prune_labels: Iterable[Label], inplace: bool = False
) -> _Model:
    """Remove the channels labelled ``prune_labels`` from ``model``.

    Every layer tied to a removed channel is sliced with it, so the result
    runs on the same inputs and gives outputs of the same shape. With
    ``inplace=False`` the pruned model is a copy and ``model`` is left as it
    was; with ``inplace=True`` ``model`` itself is pruned and returned.
    Either way the result is of the type of ``model``.

    ``model`` must be the model ``pruning_info`` was built from (or an
    unpruned copy of it). Unknown labels, labels that would remove every
    channel of a gate, or a model that does not match the info raise
    ValueError before anything is changed.
    """
    removals = pruning_info.resolve_labels(prune_labels)
    _check_matches(model, pruning_info)
    plan = removal_plan(removals)
    if not inplace:
        return pruned_copy(model, plan)
    prune_in_place(model, plan)
    return model


def _check_matches(model, pruning_info):
    modules = dict(model.named_modules())
    for gate in pruning_info.gates:
        missing = [m.target for m in gate.members if not m.is_parameter and m.target not in modules]
        if missing:
            raise ValueError(f"the model has no module {missing[0]!r}: it is not the model the info describes")
        root = gate.root
        channels = _root_channels(modules, gate)
        if channels != len(root.indices):
            raise ValueError(
                f"{root.target!r} has {channels} output channels where the info expects {len(root.indices)}: "
                "the model is not the unpruned model the info describes"
            )


class PrunedModelFileError(VornError, ValueError):
    """A file :func:`load_pruned` cannot use: unreadable, truncated or corrupt,
    of an unknown format version, or made for another architecture."""


#: What :func:`save_pruned` writes; :func:`load_pruned` reads this version only.
PRUNED_FILE_FORMAT = "vorn-pruned-model"
PRUNED_FILE_VERSION = 1


def save_pruned(
    pruned: nn.Module,
    path: Union[str, "os.PathLike[str]", BinaryIO],
    pruning_info: ModelPruningInfo,
    prune_labels: Iterable[Label],
) -> None:
    """Write a pruned model to ``path``, to be rebuilt by :func:`load_pruned`.

    ``pruned`` is what :func:`prune_model` returned for ``pruning_info`` and
    ``prune_labels`` (and may have been fine-tuned since). The file holds
    the labels, what identifies the architecture they apply to (the gates'
    names and channel counts, the model's class, the criterion and the vorn
    version), the pruned model's ``state_dict`` and a SHA-256 checksum of
    all of it, in a ``torch.save`` file of tensors and plain values only. It is written whole or not at all
    (a temporary file beside it, renamed over it once complete), so an interrupted save never leaves a
    half-written ``path``, and an existing ``path`` keeps its permissions.

    Raises ValueError if ``pruned`` does not have the channels the labels
    leave, before anything is written.
    """
    labels = sorted({int(label) for label in prune_labels})
    _check_pruned_by(pruned, pruning_info, labels)
    payload = {
        "format": PRUNED_FILE_FORMAT,
        "format_version": PRUNED_FILE_VERSION,
        "vorn_version": __version__,
        "model_class": f"{type(pruned).__module__}.{type(pruned).__qualname__}",
        "criterion": pruning_info.criterion,
        "gates": [{"name": gate.name, "channels": gate.size} for gate in pruning_info.gates],
        "prune_labels": labels,
        "state_dict": pruned.state_dict(),
    }
    payload["sha256"] = _digest(payload)
    if hasattr(path, "write"):
        torch.save(payload, path)
        return
    with open_whole(path, "wb") as stream:
        torch.save(payload, stream)


def load_pruned(
    model: Union[_Model, str],
    example_inputs: torch.Tensor,
    path: Union[str, "os.PathLike[str]", BinaryIO],
    *,
    ignored_modules: Union[str, nn.Module, Iterable[Union[str, nn.Module]]] = (),
    min_channels: int = MIN_GATE_CHANNELS,
) -> _Model:
    """The pruned model saved in ``path`` by :func:`save_pruned`.

    ``model`` is a freshly built unpruned model of the architecture the file
    was made for (its weights do not matter), or the name of a model on the
    hub, ``hub:OWNER/NAME[@REVISION]`` (fetched as
    :func:`vorn.pruning.models.load_model` fetches it), ``example_inputs`` an input it
    runs on. The pruning info is derived again from them
    (:meth:`ModelPruningInfo.from_model`, with ``ignored_modules`` and
    ``min_channels`` as given when the file's info was made), the saved
    labels are applied to a copy and the saved weights loaded into it, so
    the result computes what the saved model computed, bit for bit. The
    labels name channels by position, so the criterion the file records
    needs no calibration data here.

    ``path`` may also be a binary file object. The file is read with ``torch.load(weights_only=True)``: it holds
    tensors and plain values, and no pickled code runs. ``model`` is never
    changed. It may be called inside ``torch.no_grad()`` or
    ``torch.inference_mode()``: the model is traced and rebuilt with
    gradients enabled all the same. A file that cannot be read (truncated, corrupt: its checksum
    does not match, not a pruned model file), of another format version, or made for another
    architecture (other gates or channel counts, weights that do not fit)
    raises :class:`PrunedModelFileError`, a ValueError. A missing file
    raises FileNotFoundError.
    """
    if isinstance(model, str):
        model = cast(_Model, _hub_model(model))
    payload = _read_pruned_file(path)
    # Torch-Pruning traces through autograd, and the weights loaded must stay
    # trainable: the caller's no_grad() or inference_mode() is lifted inside
    with torch.inference_mode(False), torch.enable_grad():
        return _rebuilt(model, example_inputs, path, payload, ignored_modules, min_channels)


def _hub_model(name: str) -> nn.Module:
    if not name.startswith("hub:"):
        raise ValueError(f"model {name!r}: a model is given built, or by its name on the hub, hub:OWNER/NAME[@REVISION]")
    from vorn.pruning.models.hub import load_hub_model

    return load_hub_model(name[len("hub:"):])


def _rebuilt(model, example_inputs, path, payload, ignored_modules, min_channels):
    with warnings.catch_warnings():
        # the gates the file names identify the architecture; the user saw
        # what was left out when the file was made
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, example_inputs, ignored_modules, min_channels=min_channels)
    _check_same_gates(info, payload, path)
    try:
        pruned = prune_model(model, info, payload["prune_labels"], inplace=False)
        pruned.load_state_dict(payload["state_dict"])
    except (ValueError, RuntimeError) as error:
        raise PrunedModelFileError(f"{path}: the saved pruned model does not fit this model: {error}") from error
    return pruned


def _root_channels(modules, gate):
    """The output channels of the gate's root layer among ``modules``, or None without that layer."""
    module = modules.get(gate.root.target)
    return None if module is None else gate.root.handler.__self__.get_out_channels(module)


def _check_pruned_by(pruned, pruning_info, labels):
    removed = {gate.name: positions for gate, positions in pruning_info.resolve_labels(labels)}
    modules = dict(pruned.named_modules())
    for gate in pruning_info.gates:
        root = gate.root
        mask = removed_mask(gate, removed.get(gate.name, []))
        expected = len(root.indices) - len(root.indices_of(mask))
        channels = _root_channels(modules, gate)
        if channels != expected:
            raise ValueError(
                f"{root.target!r} has {channels} output channels where the labels leave {expected}: "
                "the model is not the one prune_model made from this info and these labels"
            )


def _read_pruned_file(path):
    # a missing file is no format error: open() raises before the try
    with contextlib.nullcontext(path) if hasattr(path, "read") else open(path, "rb") as stream:
        try:
            payload = torch.load(stream, map_location="cpu", weights_only=True)
        except Exception as error:
            reason = str(error).splitlines()[0].split(". ")[0] if str(error) else type(error).__name__
            raise PrunedModelFileError(f"{path} is not a readable pruned model file (truncated or corrupt?): {reason}") from error
    if not isinstance(payload, dict) or payload.get("format") != PRUNED_FILE_FORMAT:
        raise PrunedModelFileError(f"{path} is not a pruned model file written by save_pruned")
    version = payload.get("format_version")
    if version != PRUNED_FILE_VERSION:
        raise PrunedModelFileError(
            f"{path} has format version {version!r}; this vorn ({__version__}) reads version {PRUNED_FILE_VERSION}"
        )
    gates, labels, state = payload.get("gates"), payload.get("prune_labels"), payload.get("state_dict")
    well_formed = (
        isinstance(gates, list)
        and all(isinstance(g, dict) and isinstance(g.get("name"), str) and type(g.get("channels")) is int for g in gates)
        and isinstance(labels, list)
        and all(type(label) is int for label in labels)
        and isinstance(state, dict)
        and all(isinstance(key, str) and _plain_tensor(value) for key, value in state.items())
    )
    if not well_formed:
        raise PrunedModelFileError(f"{path} is a damaged pruned model file: its gates, labels or weights are malformed")
    if payload.get("sha256") != _digest(payload):
        raise PrunedModelFileError(f"{path} is corrupt: its content does not match the checksum saved with it")
    return payload


def _plain_tensor(value):
    # what a state_dict of the pruned layers holds; sparse or quantized
    # tensors, which weights_only still rebuilds, have no bytes to checksum
    return isinstance(value, torch.Tensor) and value.layout == torch.strided and not value.is_quantized


def _digest(payload):
    """SHA-256 of what a pruned model file says; the zip archive torch.save
    writes has no checksum that torch.load verifies, so a flipped byte in a
    tensor would otherwise load silently."""
    digest = hashlib.sha256()
    header = {key: value for key, value in payload.items() if key not in ("state_dict", "sha256")}
    digest.update(repr(sorted(header.items())).encode())
    for name, tensor in payload["state_dict"].items():
        digest.update(f"{name}:{tensor.dtype}:{tuple(tensor.shape)}".encode())
        digest.update(tensor.detach().cpu().contiguous().reshape(-1).view(torch.uint8).numpy().tobytes())
    return digest.hexdigest()


def _check_same_gates(info, payload, path):
    here = [(gate.name, gate.size) for gate in info.gates]
    saved = [(gate["name"], gate["channels"]) for gate in payload["gates"]]
    if here == saved:
        return
    made_for = f"{payload.get('model_class', 'another model')} with {len(saved)} gates"
    difference = next(((h, s) for h, s in zip(here, saved) if h != s), None)
    if difference is None:
        detail = f"this model has {len(here)} gates"
    else:
        (name, size), (saved_name, saved_size) = difference
        detail = f"gate {name!r} with {size} channels here, {saved_name!r} with {saved_size} in the file"
    raise PrunedModelFileError(f"{path} was made for another architecture ({made_for}): {detail}")
