"""Re-estimating batch-norm statistics on data."""

import pytest
import torch
from torch import nn

from vorn.pruning.batch_norm import NoBatchNormWarning, reestimate_batch_norm


class ConvHead(nn.Module):
    """conv -> BN2d -> pool -> linear -> BN1d, with a dropout and a buffer of its own;
    returns a dict, as detection and segmentation heads do."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 6, 3, padding=1)
        self.bn = nn.BatchNorm2d(6, momentum=0.3)
        self.drop = nn.Dropout(0.5)
        self.fc = nn.Linear(6, 4)
        self.bn_fc = nn.BatchNorm1d(4, momentum=None)
        self.register_buffer("scale", torch.tensor([2.0]))

    def forward(self, x):
        features = self.drop(torch.relu(self.bn(self.conv(x)))).mean((2, 3))
        return {"logits": self.bn_fc(self.fc(features)) * self.scale, "features": features}


def trained_looking(model):
    # statistics far from what the batches give, so a no-op cannot pass
    for module in model.modules():
        if isinstance(module, nn.modules.batchnorm._BatchNorm):
            module.running_mean.fill_(5.0)
            module.running_var.fill_(9.0)
    return model.eval()


@pytest.fixture
def batches():
    generator = torch.Generator().manual_seed(0)
    # unequal sizes: the statistics average the batches, not the samples
    return [torch.randn(n, 3, 8, 8, generator=generator) * 2 + 1 for n in (16, 16, 7)]


def conv_statistics(model, batches):
    """The BN2d statistics computed directly: the mean over the batches of
    each batch's mean and unbiased variance of the conv's outputs."""
    with torch.no_grad():
        outputs = [model.conv(x) for x in batches]
    means = torch.stack([o.mean((0, 2, 3)) for o in outputs]).mean(0)
    variances = torch.stack([o.transpose(0, 1).reshape(6, -1).var(1, unbiased=True) for o in outputs]).mean(0)
    return means, variances


@pytest.mark.parametrize("form", ["tensor", "tuple", "list", "dict", "dict with its own key"])
def test_statistics_are_the_cumulative_average_over_the_batches(batches, form):
    torch.manual_seed(1)
    model = trained_looking(ConvHead())
    wrapped = {
        "tensor": lambda x: x,
        "tuple": lambda x: (x, torch.zeros(len(x))),
        "list": lambda x: [x, "labels"],
        "dict": lambda x: {"label": 0, "images": x},
        "dict with its own key": lambda x: {"label": 0, "pixels": x},
    }[form]
    key = "pixels" if form == "dict with its own key" else None

    assert reestimate_batch_norm(model, [wrapped(x) for x in batches], input_key=key) == 2

    means, variances = conv_statistics(model, batches)
    torch.testing.assert_close(model.bn.running_mean, means)
    torch.testing.assert_close(model.bn.running_var, variances)
    assert int(model.bn.num_batches_tracked) == 3
    # the linear's norm saw batch statistics upstream, not the old running ones
    assert not torch.allclose(model.bn_fc.running_mean, torch.full((4,), 5.0))


def test_only_statistics_change_and_modes_and_momentum_come_back(batches):
    torch.manual_seed(2)
    model = trained_looking(ConvHead())
    model.fc.train()  # a mixed state: the root in eval, one child in training
    before = {name: value.clone() for name, value in model.state_dict().items()}
    modes = {name: module.training for name, module in model.named_modules()}
    seen_in_training = []
    model.drop.register_forward_hook(lambda module, args, out: seen_in_training.append(module.training))

    reestimate_batch_norm(model, batches)

    statistics = ("running_mean", "running_var", "num_batches_tracked")
    changed = {name for name, value in model.state_dict().items() if not torch.equal(value, before[name])}
    assert changed and all(name.endswith(statistics) for name in changed)
    assert {name: module.training for name, module in model.named_modules()} == modes
    assert (model.bn.momentum, model.bn_fc.momentum) == (0.3, None)
    assert seen_in_training == [False] * len(batches)  # dropout ran in eval mode


def test_norms_without_running_statistics_are_left_alone(batches):
    model = nn.Sequential(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4, track_running_stats=False), nn.BatchNorm2d(4))
    assert reestimate_batch_norm(model, batches, max_batches=1) == 1
    assert int(model[2].num_batches_tracked) == 1


def test_a_model_without_batch_norm_is_a_noop_with_a_notice(batches):
    model = nn.Sequential(nn.Conv2d(3, 4, 1), nn.GroupNorm(2, 4))
    before = {name: value.clone() for name, value in model.state_dict().items()}
    with pytest.warns(NoBatchNormWarning, match="no batch norm"):
        assert reestimate_batch_norm(model, batches) == 0
    assert all(torch.equal(value, before[name]) for name, value in model.state_dict().items())


@pytest.mark.parametrize("bad, message", [
    ([], "batches is empty"),
    (["not a batch"], "not a str"),
    ([{"label": 1}], "one of the keys"),
])
def test_unusable_batches_raise_and_leave_the_statistics(batches, bad, message):
    model = trained_looking(ConvHead())
    with pytest.raises(ValueError, match=message):
        reestimate_batch_norm(model, batches[:1] + bad if bad else bad)
    assert torch.equal(model.bn.running_mean, torch.full((6,), 5.0))
    assert model.bn.momentum == 0.3 and not model.bn.training
