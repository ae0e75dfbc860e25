"""A short recovery of a pruned model: distillation from the unpruned one
on the batches the search was given (no labels needed).

The pruned model learns to give the unpruned model's outputs: for class
scores, the Kullback-Leibler divergence between their softened
distributions (temperature 2); for any other output, the mean squared
difference of every output tensor. SGD with Nesterov momentum, the
learning rate falling along a cosine from :data:`LEARNING_RATE` to zero,
one batch per step, round the batches as often as the steps need.
"""

import copy
import itertools
import math
from typing import Any, Sequence

import torch
from torch import nn
from torch.nn import functional as F

from vorn.pruning.base.batches import batch_input
from vorn.pruning.guided.scoring import is_class_output, output_tensors

LEARNING_RATE = 0.01
TEMPERATURE = 2.0


def distillation_loss(student: Any, teacher: Any) -> torch.Tensor:
    got, want = output_tensors(student), output_tensors(teacher)
    if is_class_output(want):
        soft = F.log_softmax(got[0] / TEMPERATURE, dim=1)
        return F.kl_div(soft, F.softmax(want[0] / TEMPERATURE, dim=1), reduction="batchmean") * TEMPERATURE**2
    return torch.stack([F.mse_loss(g, w) for g, w in zip(got, want)]).mean()


def distill(student: nn.Module, teacher: nn.Module, batches: Sequence[Any], steps: int) -> nn.Module:
    """``steps`` steps of distillation of ``teacher`` (left as it is) into
    ``student``, which is trained in place and returned in eval mode."""
    if steps <= 0:
        return student.eval()
    teacher = copy.deepcopy(teacher).eval()
    student.train()
    parameters = [p for p in student.parameters() if p.requires_grad]
    optimiser = torch.optim.SGD(parameters, lr=LEARNING_RATE, momentum=0.9, nesterov=True)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimiser, lambda step: 0.5 * (1 + math.cos(math.pi * step / steps)))
    for batch in itertools.islice(itertools.cycle(batches), steps):
        inputs = batch_input(batch)
        with torch.no_grad():
            target = teacher(inputs)
        loss = distillation_loss(student(inputs), target)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
    return student.eval()
