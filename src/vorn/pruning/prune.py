"""Structural pruning of a model along the gates of its ModelPruningInfo."""

from typing import Iterable, TypeVar

from torch import nn

from ._surgery import prune_in_place, pruned_copy, removal_plan
from .pruning_info import Label, ModelPruningInfo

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
        root = gate.members[0]
        channels = root.handler.__self__.get_out_channels(modules[root.target])
        if channels != len(root.indices):
            raise ValueError(
                f"{root.target!r} has {channels} output channels where the info expects {len(root.indices)}: "
                "the model is not the unpruned model the info describes"
            )
