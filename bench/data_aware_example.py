"""The data and the score of the worked example in docs/from-search-to-a-working-model.md.

    cd bench
    python data_aware_task.py
    vorn-prune search --model data_aware_task:task_net --weights .cache/task_net_seed0_e4x16384.pt \\
        --size 32 --ratio 0.5 --data data_aware_example:train_batches \\
        --evaluate data_aware_example:validation_accuracy --recover-steps 300 --workers 4 --output run1

(``python data_aware_task.py`` trains and caches the weights that bench_data_aware.py uses for seed 0).
"""

from typing import List, Tuple

import torch
from torch import nn

import data_aware_task as task

_VALIDATION = task.images(2048, 20_000)


def train_batches() -> List[Tuple[torch.Tensor, torch.Tensor]]:
    """32 batches of 128 training images, as (inputs, labels); the labels are not used."""
    inputs, labels = task.images(4096, 10_000)
    return [(inputs[i:i + 128], labels[i:i + 128]) for i in range(0, 4096, 128)]


def validation_accuracy(model: nn.Module) -> float:
    return task.accuracy(model, *_VALIDATION)
