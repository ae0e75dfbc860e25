"""Recovery by distillation and labels, with its guard (vorn.pruning.compensation.recovery)."""

import copy
import warnings

import pytest
import torch
from torch import nn

from model_checks import build, random_labels
from vorn.pruning.base.batches import batch_labels
from vorn.pruning.compensation import recover
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo


def pruned_pair(seed=0):
    model, x = build("residual", seed=seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, x)
    return model, prune_model(model, info, random_labels(info, 0.5, seed=seed)).eval()


def image_batches(count=8, batch=16, seed=5, labelled=False, classes=10):
    generator = torch.Generator().manual_seed(seed)
    out = []
    for _ in range(count):
        x = torch.randn(batch, 3, 32, 32, generator=generator)
        out.append((x, torch.randint(0, classes, (batch,), generator=generator)) if labelled else x)
    return out


def test_a_diverging_learning_rate_leaves_the_model_as_it_came():
    teacher, student = pruned_pair()
    before = copy.deepcopy(student.state_dict())
    lines = []
    result = recover(student, teacher, image_batches(), 40, lr=1e6, score_every=5, progress=lines.append)
    assert result.best_step == 0 and result.score_after == result.score_before
    assert result.model is student and not student.training
    for name, tensor in student.state_dict().items():
        torch.testing.assert_close(tensor, before[name], atol=0, rtol=0)
    assert lines and all("score" in line or "stopped" in line for line in lines)


def test_recovery_brings_the_student_closer_to_the_teacher_and_keeps_the_best():
    teacher, student = pruned_pair()
    batches = image_batches(count=10)
    lines = []
    result = recover(student, teacher, batches, 60, score_every=20, progress=lines.append)
    assert result.score_after > result.score_before and result.best_step > 0
    assert result.score_after == max(score for _, score in result.scores)
    assert [step for step, _ in result.scores] == [0, 20, 40, 60] and len(lines) == 3
    assert result.steps_run == 60 and result.stopped is None


class Head(nn.Module):
    def __init__(self, out):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU())
        self.fc = nn.Linear(8, out)

    def forward(self, x):
        return self.fc(self.body(x).mean((2, 3)))


def label_accuracy(batches):
    def score(model):
        right = sum(int((model(x).argmax(1) == y).sum()) for x, y in batches)
        return right / sum(len(y) for _, y in batches)
    return score


@pytest.mark.parametrize("labelled", [False, True])
def test_labels_add_their_cross_entropy_to_the_distillation(labelled):
    # the student is the teacher: distillation alone has nothing to teach,
    # the labels (drawn at random) have
    torch.manual_seed(0)
    teacher = Head(4).eval()
    student = copy.deepcopy(teacher)
    colours = torch.tensor([[2.0, 0, 0], [0, 2.0, 0], [0, 0, 2.0], [-2.0, -2.0, -2.0]])
    batches = [(x + colours[y][:, :, None, None], y) for x, y in image_batches(count=4, batch=32, labelled=True, classes=4)]
    train = batches if labelled else [x for x, _ in batches]
    result = recover(student, teacher, train, 80, lr=0.05, score=label_accuracy(batches), score_every=20)
    if labelled:
        assert result.score_after > result.score_before + 0.1
    else:
        assert result.best_step == 0 and result.score_after == result.score_before


def test_outputs_other_than_class_scores_are_matched_by_squared_error():
    torch.manual_seed(0)
    teacher = nn.Sequential(nn.Conv2d(3, 6, 3, padding=1), nn.BatchNorm2d(6), nn.ReLU(), nn.Conv2d(6, 4, 1)).eval()
    student = copy.deepcopy(teacher)
    with torch.no_grad():
        student[0].weight.mul_(0.5)
    result = recover(student, teacher, image_batches(count=9), 60, score_every=30)
    assert result.score_before < result.score_after <= 0  # the score is the negative squared difference


@pytest.mark.parametrize("options, message", [
    ({"steps": -1}, "steps"),
    ({"optimizer": "lion"}, "optimizer"),
    ({"score_every": 0}, "score_every"),
])
def test_bad_arguments_raise(options, message):
    teacher, student = pruned_pair()
    arguments = {"steps": 5, **options}
    with pytest.raises(ValueError, match=message):
        recover(student, teacher, image_batches(count=2), **arguments)
    with pytest.raises(ValueError, match="empty"):
        recover(student, teacher, [], 5)


@pytest.mark.parametrize("batch, has_labels", [
    ((torch.zeros(4, 3), torch.tensor([0, 1, 2, 3])), True),
    ({"pixel_values": torch.zeros(4, 3), "labels": torch.tensor([0, 1, 0, 1])}, True),
    ((torch.zeros(4, 3), torch.zeros(4)), False),  # regression targets
    ((torch.zeros(4, 3), torch.zeros(4, 5, dtype=torch.long)), False),  # detection boxes, masks
    ((torch.zeros(4, 3), torch.ones(4, dtype=torch.bool)), False),
    (torch.zeros(4, 3), False),
    ({"image": torch.zeros(4, 3)}, False),
])
def test_only_one_integer_label_per_sample_counts_as_labels(batch, has_labels):
    assert (batch_labels(batch) is not None) == has_labels
