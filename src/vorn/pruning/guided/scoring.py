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

On the CPU a convolution model is re-estimated and scored in channels-last
layout, its batches converted once, each pruned copy after its refit (the
refit fits the model as cut): a ResNet-50 forward takes 0.6 of the time
there. A model that fails in that layout, or answers otherwise there, is
scored as it came.
"""

import copy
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


def runs_channels_last(model: nn.Module, batches: Sequence[Any]) -> bool:
    """Whether ``model`` convolves the 4-d inputs of ``batches`` on the CPU, and gives the same
    outputs in channels-last layout (a ``view`` across channels and pixels, for one, fails there)."""
    inputs = [batch_input(batch) for batch in batches]
    if not inputs or not all(isinstance(x, torch.Tensor) and x.dim() == 4 and x.device.type == "cpu" for x in inputs):
        return False
    weights = [m.weight for m in model.modules() if isinstance(m, nn.Conv2d)]
    if not weights or any(w.device.type != "cpu" for w in weights):
        return False
    probe = inputs[0][:1]
    try:
        twin = copy.deepcopy(model)  # the caller's model keeps its layout and mode
        want = outputs_on(twin, [probe])[0]
        got = outputs_on(laid_out(twin, torch.channels_last), in_channels_last([probe]))[0]
        return len(got) == len(want) > 0 and all(
            g.shape == w.shape and float((g - w).abs().max()) <= 1e-3 * max(1.0, float(w.abs().max()))
            for g, w in zip(got, want))
    except Exception:  # whatever fails in that layout runs in the one the model came in
        return False


def laid_out(model: nn.Module, layout: torch.memory_format) -> nn.Module:
    """``model`` itself, its 4-d weights and buffers in ``layout``."""
    return model.to(memory_format=layout)  # type: ignore[call-overload]  # an argument the stubs leave out


def in_channels_last(inputs: Sequence[torch.Tensor]) -> List[torch.Tensor]:
    """``inputs`` in channels-last layout, each tensor converted once however often it comes."""
    converted: Dict[int, torch.Tensor] = {}
    for x in inputs:
        if id(x) not in converted:
            converted[id(x)] = x.contiguous(memory_format=torch.channels_last)
    return [converted[id(x)] for x in inputs]


@dataclass
class Stages:
    """A configuration's model as a scorer makes it, with the score after each step it took
    (in order: "cut", "refit", "re-estimation") and the refit's report if it refitted."""

    model: nn.Module
    scores: Dict[str, float] = field(default_factory=dict)
    refit: Optional[RefitReport] = None


@dataclass
class Ranked:
    """A configuration's score, with what its steps made of the cut (the refit's report, the
    refitted layers' weights, the re-estimated batch norms' state, on the CPU), so that the
    model saved is the one scored without refitting or re-estimating it again."""

    score: float
    refit: Optional[RefitReport] = None
    refitted: Dict[str, torch.Tensor] = field(default_factory=dict)
    reestimated: Dict[str, torch.Tensor] = field(default_factory=dict)


def _tensors_of(model: nn.Module, names: Sequence[str],
                tensors: Callable[[nn.Module], Dict[str, Any]]) -> Dict[str, torch.Tensor]:
    """Copies, on the CPU, of ``tensors(module)`` of the modules ``names``, keyed as ``model``'s state."""
    copies = {}
    for name in names:
        for key, tensor in tensors(model.get_submodule(name)).items():
            if isinstance(tensor, torch.Tensor):
                copies[f"{name}.{key}" if name else key] = tensor.detach().to("cpu", copy=True)
    return copies


def _batch_norms(model: nn.Module) -> List[str]:
    return [name for name, module in model.named_modules() if isinstance(module, nn.modules.batchnorm._BatchNorm)]


def _put_in(model: nn.Module, tensors: Dict[str, torch.Tensor]) -> None:
    with torch.no_grad():
        state = model.state_dict()
        for key, tensor in tensors.items():
            state[key].copy_(tensor)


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
    ``reference`` is the unpruned model's outputs on ``scoring`` where another
    scorer took them already (as :func:`outputs_on` gives them).
    """

    def __init__(self, model: nn.Module, info: ModelPruningInfo, reestimation: Sequence[Any],
                 scoring: Sequence[Any], evaluate: Optional[Callable[[nn.Module], Any]] = None,
                 refit: Optional[ConsumerRefit] = None, *,
                 device: Optional[torch.device] = None, on_device: Optional[nn.Module] = None,
                 reference: Optional[List[List[torch.Tensor]]] = None) -> None:
        self.model, self.info, self.evaluate, self.refit, self.device = model, info, evaluate, refit, device
        self.reestimation, self.scoring = list(reestimation), [batch_input(batch) for batch in scoring]
        self.channels_last = device is None and runs_channels_last(model, self.reestimation + self.scoring)
        if self.channels_last:
            laid_out = in_channels_last([batch_input(batch) for batch in self.reestimation] + self.scoring)
            self.reestimation, self.scoring = laid_out[:len(self.reestimation)], laid_out[len(self.reestimation):]
        self.reference: Optional[List[List[torch.Tensor]]] = None
        if evaluate is None:
            self.reference = (reference if reference is not None
                              else outputs_on(on_device if on_device is not None else model, self.scoring))
            if not all(self.reference):
                raise DataError("data", "the model's output on it holds no tensor to compare: give a score function")

    def pruned(self, counts: Counts) -> nn.Module:
        """The model a configuration gives: cut, refitted, re-estimated where that applies."""
        return self.stages(counts, scored=False).model

    def stages(self, counts: Counts, *, scored: bool = True, ranked: Optional[Ranked] = None) -> Stages:
        """:meth:`pruned`, with the score after each step if ``scored``; with what the refit and
        the re-estimation made as :meth:`ranked` gave it, if given, in place of doing them again."""
        labels = labels_for_counts(self.info, counts)
        pruned = prune_model(model=self.model, pruning_info=self.info, prune_labels=labels, inplace=False).eval()
        if self.device is not None:
            pruned = devices.model_to_device(pruned, self.device)
        made = Stages(pruned)

        def step(name: str) -> None:
            if scored:
                made.scores[name] = self.score(pruned)

        if self.refit is None:
            self._lay_out(pruned)
        step("cut")
        if self.refit is not None:
            if ranked is not None and ranked.refit is not None:
                made.refit = ranked.refit
                _put_in(pruned, ranked.refitted)
            else:
                made.refit = self.refit.refit(pruned, labels)  # on the model as cut, whatever its scorer's layout
            self._lay_out(pruned)
            step("refit")
        if self._reestimates(made.refit):
            if ranked is not None:
                _put_in(pruned, ranked.reestimated)
            else:
                reestimate_batch_norm(pruned, self.reestimation)
            step("re-estimation")
        pruned.eval()
        if ranked is not None and made.scores:
            # the model is the one ranked: its score is the one the choice was made by
            made.scores[next(reversed(made.scores))] = ranked.score
        return made

    def _reestimates(self, refit: Optional[RefitReport]) -> bool:
        return bool(self.reestimation) and (refit is None or refit.refitted == 0)

    def _lay_out(self, pruned: nn.Module) -> None:
        if self.channels_last:
            laid_out(pruned, torch.channels_last)

    def score(self, model: nn.Module) -> float:
        if self.evaluate is not None:
            return user_score(self.evaluate, model)
        assert self.reference is not None
        return agreement(outputs_on(model, self.scoring), self.reference)

    def __call__(self, counts: Counts) -> float:
        return self.score(self.pruned(counts))

    def ranked(self, counts: Counts) -> Ranked:
        """The configuration's score, with what its steps made (see :class:`Ranked`)."""
        made = self.stages(counts, scored=False)
        kept = [] if made.refit is None else [layer.name for layer in made.refit.layers if layer.kept]
        refitted = _tensors_of(made.model, kept, lambda module: {"weight": module.weight, "bias": module.bias})
        reestimated = (_tensors_of(made.model, _batch_norms(made.model), lambda module: module.state_dict())
                       if self._reestimates(made.refit) else {})
        return Ranked(self.score(made.model), made.refit, refitted, reestimated)

    def reference_score(self) -> float:
        """The unpruned model's score: its outputs are the reference."""
        assert self.reference is not None
        return agreement(self.reference, self.reference)

    @property
    def kind(self) -> str:
        if self.evaluate is not None:
            return "the score function"
        assert self.reference is not None
        if is_class_output(self.reference[0]):
            return "top-1 agreement with the unpruned model"
        return "negative mean squared difference from the unpruned model's outputs"
