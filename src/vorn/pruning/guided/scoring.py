"""Scoring a whole configuration on data: the model pruned with it, its
batch norms re-estimated, and then either the user's score or its
agreement with the unpruned model.

Agreement is the share of samples whose top-1 class the pruned model
shares with the unpruned one when the model's output is one ``(N, C)``
tensor of class scores (C >= 2); otherwise the negative mean squared
difference of every output tensor (tuples, lists and dicts are taken
apart, in order), averaged over the tensors. Higher is better either way.
"""

from typing import Any, Callable, List, Optional, Sequence

import torch
from torch import nn

from vorn.pruning.base import devices
from vorn.pruning.base.batches import batch_input
from vorn.pruning.batch_norm import reestimate_batch_norm
from vorn.pruning.counting.rates import labels_for_counts
from vorn.pruning.guided.data import DataError, user_score
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo

Counts = Sequence[int]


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


def outputs_on(model: nn.Module, inputs: Sequence[Any]) -> List[List[torch.Tensor]]:
    model.eval()
    with torch.no_grad():
        return [[t.detach().float() for t in output_tensors(model(x))] for x in inputs]


def agreement(outputs: Sequence[Sequence[torch.Tensor]], reference: Sequence[Sequence[torch.Tensor]]) -> float:
    """Top-1 agreement for class scores, else the negative mean squared difference."""
    if is_class_output(reference[0]):
        same = sum(int((got[0].argmax(1) == want[0].argmax(1)).sum()) for got, want in zip(outputs, reference))
        return same / sum(len(want[0]) for want in reference)
    errors = [float(((g - w) ** 2).mean()) for got, want in zip(outputs, reference) for g, w in zip(got, want)]
    return -sum(errors) / len(errors)


class Scorer:
    """Scores configurations (channels removed per gate) of ``model``.

    ``reestimation`` are the batches the batch norms are re-estimated on
    (none: no re-estimation); the score is ``evaluate(pruned)`` if given,
    else the agreement with ``model`` on ``scoring`` (input tensors).

    With a ``device``, the batches are on it and ``on_device`` is ``model``
    there: the copies are pruned from ``model`` on the CPU, then moved there
    to be re-estimated and scored.
    """

    def __init__(self, model: nn.Module, info: ModelPruningInfo, reestimation: Sequence[Any],
                 scoring: Sequence[Any], evaluate: Optional[Callable[[nn.Module], Any]] = None, *,
                 device: Optional[torch.device] = None, on_device: Optional[nn.Module] = None) -> None:
        self.model, self.info, self.evaluate, self.device = model, info, evaluate, device
        self.reestimation, self.scoring = list(reestimation), [batch_input(batch) for batch in scoring]
        self.reference: Optional[List[List[torch.Tensor]]] = None
        if evaluate is None:
            self.reference = outputs_on(on_device if on_device is not None else model, self.scoring)
            if not all(self.reference):
                raise DataError("data", "the model's output on it holds no tensor to compare: give a score function")

    def pruned(self, counts: Counts) -> nn.Module:
        pruned = prune_model(model=self.model, pruning_info=self.info,
                             prune_labels=labels_for_counts(self.info, counts), inplace=False)
        if self.device is not None:
            pruned = devices.model_to_device(pruned, self.device)
        if self.reestimation:
            reestimate_batch_norm(pruned, self.reestimation)
        return pruned.eval()

    def score(self, model: nn.Module) -> float:
        if self.evaluate is not None:
            return user_score(self.evaluate, model)
        assert self.reference is not None
        return agreement(outputs_on(model, self.scoring), self.reference)

    def __call__(self, counts: Counts) -> float:
        return self.score(self.pruned(counts))

    @property
    def kind(self) -> str:
        if self.evaluate is not None:
            return "the score function"
        assert self.reference is not None
        if is_class_output(self.reference[0]):
            return "top-1 agreement with the unpruned model"
        return "negative mean squared difference from the unpruned model's outputs"
