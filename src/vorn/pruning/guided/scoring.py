"""Scoring a whole configuration on data: the model pruned with it, the
layers reading its cut channels refitted (if the scorer refits), its batch
norms re-estimated where that applies, and then either the user's score or
its agreement with the unpruned model. A scorer is the whole of what a
score includes: the model, its info, its batches and its refit, held once,
so that a score is the same wherever it is taken.

Re-estimation follows the refit's bench (``docs/refit-and-recovery.md``):
a refitted model keeps the batch-norm statistics its refit was fitted
against (re-estimating them afterwards cost 0.3 to 2.4 points there); a
model that was not refitted (no refit asked, or none of its layers' refits
kept) is re-estimated.

Agreement is the share of samples whose top-1 class the pruned model
shares with the unpruned one when the model's output is one ``(N, C)``
tensor of class scores (C >= 2); otherwise the negative mean squared
difference of every output tensor (tuples, lists and dicts are taken
apart, in order), averaged over the tensors. Higher is better either way.
"""

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence

import torch
from torch import nn

from vorn.pruning.base import devices
from vorn.pruning.base.batches import batch_input
from vorn.pruning.base.outputs import is_class_output, output_tensors
from vorn.pruning.batch_norm import reestimate_batch_norm
from vorn.pruning.compensation import ConsumerRefit, RefitReport
from vorn.pruning.counting.rates import labels_for_counts
from vorn.pruning.guided.data import DataError, user_score
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo

Counts = Sequence[int]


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


@dataclass
class Stages:
    """A configuration's model as a scorer makes it, with the score after each step it took
    (in order: "cut", "refit", "re-estimation") and the refit's report if it refitted."""

    model: nn.Module
    scores: Dict[str, float] = field(default_factory=dict)
    refit: Optional[RefitReport] = None


class Scorer:
    """Scores configurations (channels removed per gate) of ``model``.

    ``reestimation`` are the batches the batch norms are re-estimated on
    (none: no re-estimation); ``refit`` refits the layers reading cut
    channels (see the module's docstring for when it re-estimates then);
    the score is ``evaluate(pruned)`` if given, else the agreement with
    ``model`` on ``scoring`` (input tensors).

    With a ``device``, the batches are on it and ``on_device`` is ``model``
    there: the copies are pruned from ``model`` on the CPU, then moved there
    to be refitted, re-estimated and scored (``refit`` made on the device too).
    """

    def __init__(self, model: nn.Module, info: ModelPruningInfo, reestimation: Sequence[Any],
                 scoring: Sequence[Any], evaluate: Optional[Callable[[nn.Module], Any]] = None,
                 refit: Optional[ConsumerRefit] = None, *,
                 device: Optional[torch.device] = None, on_device: Optional[nn.Module] = None) -> None:
        self.model, self.info, self.evaluate, self.refit, self.device = model, info, evaluate, refit, device
        self.reestimation, self.scoring = list(reestimation), [batch_input(batch) for batch in scoring]
        self.reference: Optional[List[List[torch.Tensor]]] = None
        if evaluate is None:
            self.reference = outputs_on(on_device if on_device is not None else model, self.scoring)
            if not all(self.reference):
                raise DataError("data", "the model's output on it holds no tensor to compare: give a score function")

    def pruned(self, counts: Counts) -> nn.Module:
        """The model a configuration gives: cut, refitted, re-estimated where that applies."""
        return self.stages(counts, scored=False).model

    def stages(self, counts: Counts, *, scored: bool = True) -> Stages:
        """:meth:`pruned`, with the score after each step if ``scored``."""
        labels = labels_for_counts(self.info, counts)
        pruned = prune_model(model=self.model, pruning_info=self.info, prune_labels=labels, inplace=False).eval()
        if self.device is not None:
            pruned = devices.model_to_device(pruned, self.device)
        made = Stages(pruned)

        def step(name: str) -> None:
            if scored:
                made.scores[name] = self.score(pruned)

        step("cut")
        if self.refit is not None:
            made.refit = self.refit.refit(pruned, labels)
            step("refit")
        if self.reestimation and (made.refit is None or made.refit.refitted == 0):
            reestimate_batch_norm(pruned, self.reestimation)
            step("re-estimation")
        pruned.eval()
        return made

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
