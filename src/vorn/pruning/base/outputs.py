"""What a model's output is to the toolkit: its tensors, taken apart in
order from tuples, lists and dicts, and whether it is one tensor of class
scores ``(N, C)`` with ``C >= 2``, which the data-driven losses treat as
logits (other outputs are compared by mean squared difference)."""

from typing import Any, List, Sequence

import torch


def output_tensors(output: Any) -> List[torch.Tensor]:
    """The tensors of a model's output, tuples, lists and dicts taken apart in order."""
    if isinstance(output, torch.Tensor):
        return [output]
    if isinstance(output, (tuple, list)):
        return [tensor for item in output for tensor in output_tensors(item)]
    if isinstance(output, dict):
        return [tensor for item in output.values() for tensor in output_tensors(item)]
    return []


def is_class_output(tensors: Sequence[torch.Tensor]) -> bool:
    return len(tensors) == 1 and tensors[0].dim() == 2 and tensors[0].shape[1] >= 2
