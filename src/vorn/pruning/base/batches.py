"""What a batch of data is to the toolkit: an input tensor, or a container
whose input is found at a documented place.

- a tensor: the input itself;
- a tuple or list: its first item (a DataLoader's ``(inputs, targets)``);
- a dict: the value under the first of :data:`INPUT_KEYS` it holds
  (``"input"``, ``"inputs"``, ``"x"``, ``"image"``, ``"images"``,
  ``"pixel_values"``), unless the caller names the key.
"""

from typing import Any, Optional, Sequence

import torch

#: The keys a dict batch's input is looked up under, in this order.
INPUT_KEYS: Sequence[str] = ("input", "inputs", "x", "image", "images", "pixel_values")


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
