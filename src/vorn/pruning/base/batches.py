"""What a batch of data is to the toolkit: an input tensor, or a container
whose input is found at a documented place.

- a tensor: the input itself;
- a tuple or list: its first item (a DataLoader's ``(inputs, targets)``);
- a dict: the value under the first of :data:`INPUT_KEYS` it holds
  (``"input"``, ``"inputs"``, ``"x"``, ``"image"``, ``"images"``,
  ``"pixel_values"``), unless the caller names the key.

A batch carries class labels (:func:`batch_labels`) when a tuple or list
holds a second item, or a dict a value under one of :data:`LABEL_KEYS`,
that is an integer tensor of one label per sample.
"""

from typing import Any, Optional, Sequence

import torch

#: The keys a dict batch's input is looked up under, in this order.
INPUT_KEYS: Sequence[str] = ("input", "inputs", "x", "image", "images", "pixel_values")
#: The keys a dict batch's labels are looked up under, in this order.
LABEL_KEYS: Sequence[str] = ("label", "labels", "target", "targets", "y")


def batch_input(batch: Any, input_key: Optional[str] = None) -> Any:
    """The input of ``batch`` (see the module's docstring); ValueError if it has none."""
    if isinstance(batch, torch.Tensor):
        return batch
    if isinstance(batch, (tuple, list)):
        if not batch:
            raise ValueError(f"an empty {type(batch).__name__} holds no input")
        return batch[0]
    if isinstance(batch, dict):
        keys = (input_key,) if input_key is not None else INPUT_KEYS
        for key in keys:
            if key in batch:
                return batch[key]
        raise ValueError(f"a dict batch holds its input under one of the keys {list(keys)}; this one has {list(batch)[:5]}")
    raise ValueError(f"a batch is a tensor, or a tuple, list or dict holding the input, not a {type(batch).__name__}")


def batch_labels(batch: Any, label_key: Optional[str] = None) -> Optional[torch.Tensor]:
    """The class labels of ``batch``, or None when it holds none (see the module's docstring).

    Only a 1-d integer tensor counts as labels: a batch of inputs and
    detection targets, masks or regression values carries none.
    """
    labels = None
    if isinstance(batch, (tuple, list)) and len(batch) >= 2:
        labels = batch[1]
    elif isinstance(batch, dict):
        keys = (label_key,) if label_key is not None else LABEL_KEYS
        labels = next((batch[key] for key in keys if key in batch), None)
    if isinstance(labels, torch.Tensor) and labels.dim() == 1 and not labels.is_floating_point() and not labels.is_complex() and labels.dtype != torch.bool:
        return labels
    return None
