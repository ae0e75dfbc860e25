"""Recovering a pruned model's accuracy by training it against the unpruned one.

The loss is distillation from the teacher (the unpruned model): for class
scores, the Kullback-Leibler divergence between the softened distributions
at ``temperature`` (times its square, so its gradients keep their scale);
for any other output, the mean squared difference of every output tensor.
Batches that carry class labels (see
:func:`vorn.pruning.base.batches.batch_labels`) add the cross-entropy with
them, weighted by ``label_weight``.

Optimiser: SGD with Nesterov momentum 0.9 (or AdamW), the learning rate
rising linearly over the first ``warmup`` share of the steps, then falling
along a cosine to zero; one batch per step, round the batches as often as
the steps need. The student is scored (``score(model)``, higher is better;
by default the share of held-out samples on whose top-1 class it agrees
with the teacher, or the negative mean squared difference of the outputs)
before the first step, every ``score_every`` steps and after the last one;
the weights of the best score are the ones it is left with, so recovery
never leaves a model scoring below where it started. A loss that is not
finite ends the training at once.
"""

import copy
import itertools
import math
import time
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Tuple

import torch
from torch import nn
from torch.nn import functional as F

from vorn.pruning.base.batches import batch_input, batch_labels
from vorn.pruning.base.outputs import is_class_output, output_tensors

LEARNING_RATE = {"sgd": 0.01, "adamw": 1e-4}
TEMPERATURE = 2.0
WARMUP = 0.05
SCORE_EVERY = 100
HELD_OUT = 0.125


@dataclass(frozen=True)
class RecoveryResult:
    """What :func:`recover` did: the model (trained in place and left with its
    best-scored weights), the score before any step and the best one, and
    each score taken as ``(step, score)``."""

    model: nn.Module
    score_before: float
    score_after: float
    best_step: int
    steps_run: int
    scores: Tuple[Tuple[int, float], ...]
    stopped: Optional[str]
    seconds: float


def distillation_loss(student_output: Any, teacher_output: Any, temperature: float = TEMPERATURE) -> torch.Tensor:
    """KL between softened class scores (times ``temperature`` squared), else the mean squared difference."""
    got, want = output_tensors(student_output), output_tensors(teacher_output)
    if not want or len(got) != len(want):
        raise ValueError("the student's and the teacher's outputs do not hold the same tensors")
    if is_class_output(want):
        soft = F.log_softmax(got[0] / temperature, dim=1)
        target = F.softmax(want[0] / temperature, dim=1)
        return F.kl_div(soft, target, reduction="batchmean") * temperature**2
    return torch.stack([F.mse_loss(g, w) for g, w in zip(got, want)]).mean()


def agreement_score(teacher: nn.Module, batches: Sequence[Any]) -> Callable[[nn.Module], float]:
    """A score: the share of the samples of ``batches`` whose top-1 class a
    model shares with ``teacher``, or for other outputs the negative mean
    squared difference from the teacher's outputs (averaged over tensors)."""
    inputs = [batch_input(batch) for batch in batches]
    reference = _outputs(teacher, inputs)
    if not reference or not all(reference):
        raise ValueError("the teacher gives no output tensor on the batches to compare with")

    def score(model: nn.Module) -> float:
        outputs = _outputs(model, inputs)
        if is_class_output(reference[0]):
            same = sum(int((got[0].argmax(1) == want[0].argmax(1)).sum()) for got, want in zip(outputs, reference))
            return same / sum(len(want[0]) for want in reference)
        errors = [float(((g - w) ** 2).mean()) for got, want in zip(outputs, reference) for g, w in zip(got, want)]
        return -sum(errors) / len(errors)

    return score


def recover(
    pruned: nn.Module,
    teacher: nn.Module,
    batches: Sequence[Any],
    steps: int,
    *,
    lr: Optional[float] = None,
    optimizer: str = "sgd",
    weight_decay: float = 0.0,
    warmup: float = WARMUP,
    temperature: float = TEMPERATURE,
    label_weight: float = 1.0,
    score: Optional[Callable[[nn.Module], float]] = None,
    held_out: Optional[Sequence[Any]] = None,
    score_every: int = SCORE_EVERY,
    progress: Optional[Callable[[str], None]] = None,
) -> RecoveryResult:
    """Train ``pruned`` in place for ``steps`` steps against ``teacher`` (left as it is).

    ``batches`` are the training batches (see the module's docstring for
    the loss, the optimiser and the schedule; ``lr`` defaults to 0.01 for
    ``"sgd"``, 1e-4 for ``"adamw"``). ``score(model) -> float`` rates the
    student, higher better; without it the score is the agreement with the
    teacher (:func:`agreement_score`) on ``held_out`` batches, by default
    the last eighth of ``batches`` (then not trained on; all of them if
    there is only one). ``progress`` receives a line with the score every
    ``score_every`` steps. The model keeps its best-scored weights
    (the ones it came with if no step scores higher) and every module's
    training or eval mode.
    """
    if steps < 0 or score_every < 1 or not 0 <= warmup < 1:
        raise ValueError("steps must be >= 0, score_every >= 1 and warmup within [0, 1)")
    if optimizer not in LEARNING_RATE:
        raise ValueError(f"optimizer is one of {sorted(LEARNING_RATE)}, not {optimizer!r}")
    batches = list(batches)
    if not batches:
        raise ValueError("batches is empty: recovery needs training batches")
    if score is None:
        if held_out is None and len(batches) > 1:
            split = len(batches) - max(1, len(batches) // 8)
            batches, held_out = batches[:split], batches[split:]
        score = agreement_score(teacher, held_out if held_out is not None else batches)
    start = time.monotonic()
    modes = [(module, module.training) for module in pruned.modules()]
    teacher = copy.deepcopy(teacher).eval()
    best = _Best(pruned, _scored(score, pruned))
    history: List[Tuple[int, float]] = [(0, best.score)]
    stopped = None
    step = 0
    try:
        trainer = _trainer(pruned, optimizer, LEARNING_RATE[optimizer] if lr is None else lr, weight_decay, warmup, steps)
        pruned.train()
        for step, batch in enumerate(itertools.islice(itertools.cycle(batches), steps), start=1):
            loss = _loss(pruned, teacher, batch, temperature, label_weight)
            if not torch.isfinite(loss):
                stopped = f"the loss was {float(loss.detach())} at step {step}"
                break
            trainer.step(loss)
            if step % score_every == 0 or step == steps:
                value = _scored(score, pruned)
                history.append((step, value))
                best.offer(pruned, value, step)
                if progress is not None:
                    progress(
                        f"recovery step {step}/{steps}: score {value:.4f} (best {best.score:.4f} at step {best.step}), "
                        f"loss {float(loss.detach()):.4f}, learning rate {trainer.rate:.3g}"
                    )
                pruned.train()
        if stopped is not None and progress is not None:
            progress(f"recovery stopped: {stopped}; the weights of step {best.step} are kept")
    finally:
        best.restore(pruned)
        for module, training in modes:
            module.training = training
    return RecoveryResult(pruned, history[0][1], best.score, best.step, step if stopped is None else step - 1,
                          tuple(history), stopped, time.monotonic() - start)


class _Best:
    """The best-scored weights so far (a copy of the state), the first of equal scores."""

    def __init__(self, model: nn.Module, score: float) -> None:
        self.score, self.step = score, 0
        self.state = copy.deepcopy(model.state_dict())

    def offer(self, model: nn.Module, score: float, step: int) -> None:
        if math.isfinite(score) and (not math.isfinite(self.score) or score > self.score):
            self.score, self.step = score, step
            self.state = copy.deepcopy(model.state_dict())

    def restore(self, model: nn.Module) -> None:
        model.load_state_dict(self.state)


class _trainer:
    """The optimiser and its schedule: linear warm-up, then a cosine to zero."""

    def __init__(self, model: nn.Module, kind: str, lr: float, weight_decay: float, warmup: float, steps: int) -> None:
        parameters = [p for p in model.parameters() if p.requires_grad]
        if kind == "sgd":
            self.optimiser: torch.optim.Optimizer = torch.optim.SGD(
                parameters, lr=lr, momentum=0.9, nesterov=True, weight_decay=weight_decay)
        else:
            self.optimiser = torch.optim.AdamW(parameters, lr=lr, weight_decay=weight_decay)
        warm = int(warmup * steps)
        self.lr, self.warm, self.steps, self.done = lr, warm, max(steps, 1), 0
        self._set(self._factor(0))

    def _factor(self, step: int) -> float:
        if step < self.warm:
            return (step + 1) / (self.warm + 1)
        return 0.5 * (1 + math.cos(math.pi * (step - self.warm) / max(1, self.steps - self.warm)))

    def _set(self, factor: float) -> None:
        self.rate = self.lr * factor
        for group in self.optimiser.param_groups:
            group["lr"] = self.rate

    def step(self, loss: torch.Tensor) -> None:
        self.optimiser.zero_grad(set_to_none=True)
        loss.backward()
        self.optimiser.step()
        self.done += 1
        self._set(self._factor(self.done))


def _loss(student: nn.Module, teacher: nn.Module, batch: Any, temperature: float, label_weight: float) -> torch.Tensor:
    inputs = batch_input(batch)
    with torch.no_grad():
        target = teacher(inputs)
    output = student(inputs)
    loss = distillation_loss(output, target, temperature)
    labels = batch_labels(batch)
    tensors = output_tensors(output)
    if labels is not None and label_weight and is_class_output(tensors) and labels.shape == tensors[0].shape[:1]:
        loss = loss + label_weight * F.cross_entropy(tensors[0], labels.to(tensors[0].device))
    return loss


def _scored(score: Callable[[nn.Module], float], model: nn.Module) -> float:
    """The score of ``model`` in eval mode, as a float; NaN scores lowest."""
    model.eval()
    with torch.no_grad():
        value = float(score(model))
    return value if not math.isnan(value) else -math.inf


def _outputs(model: nn.Module, inputs: Sequence[Any]) -> List[List[torch.Tensor]]:
    modes = [(module, module.training) for module in model.modules()]
    model.eval()
    try:
        with torch.no_grad():
            return [[t.detach().float() for t in output_tensors(model(x))] for x in inputs]
    finally:
        for module, training in modes:
            module.training = training
