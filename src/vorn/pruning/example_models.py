"""Small example networks for demos, tests and first steps with vorn.

Both networks take CIFAR-size images: ``(batch, 3, 32, 32)``, and return
``(batch, 10)`` class scores. They end in adaptive pooling, so any input of at
least 8x8 pixels works too. Every prunable channel group ("gate") has 32 to
128 channels, which leaves the genetic search room to remove channels from
each of them.

The models are initialised as ResNets are (Kaiming-normal convolutions), so
their activations keep their scale through the layers; they are deterministic
given ``torch.manual_seed`` and returned in eval mode.
"""

from collections import OrderedDict
from typing import Dict, List, Protocol, TypeVar

import torch
from torch import nn

INPUT_CHANNELS = 3
INPUT_SIZE = 32
NUM_CLASSES = 10

_Model = TypeVar("_Model", bound=nn.Module)


class ExampleModelFactory(Protocol):
    """The type of the :data:`EXAMPLE_MODELS` constructors."""

    def __call__(self, num_classes: int = ...) -> nn.Module: ...


def _init_weights(model: _Model) -> _Model:
    for module in model.modules():
        if isinstance(module, nn.Conv2d):
            nn.init.kaiming_normal_(module.weight, mode="fan_out", nonlinearity="relu")
    return model


def _conv_bn_relu(in_channels: int, out_channels: int, stride: int = 1) -> List[nn.Module]:
    return [
        nn.Conv2d(in_channels, out_channels, 3, stride=stride, padding=1, bias=False),
        nn.BatchNorm2d(out_channels),
        nn.ReLU(inplace=True),
    ]


class PlainConvNet(nn.Module):
    """A VGG-style chain of conv-BN-ReLU layers with a linear classifier.

    Gates: ``features.conv1`` .. ``features.conv5`` (32, 64, 64, 128, 128
    channels); the classifier's outputs are the model's outputs.
    """

    WIDTHS = (32, 64, 64, 128, 128)
    POOL_AFTER = (2, 4)

    def __init__(self, num_classes: int = NUM_CLASSES) -> None:
        super().__init__()
        layers: OrderedDict[str, nn.Module] = OrderedDict()
        in_channels = INPUT_CHANNELS
        for i, width in enumerate(self.WIDTHS, start=1):
            conv, bn, relu = _conv_bn_relu(in_channels, width)
            layers[f"conv{i}"], layers[f"bn{i}"], layers[f"relu{i}"] = conv, bn, relu
            if i in self.POOL_AFTER:
                layers[f"pool{i}"] = nn.MaxPool2d(2)
            in_channels = width
        self.features = nn.Sequential(layers)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.classifier = nn.Linear(in_channels, num_classes)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.pool(self.features(x))
        return self.classifier(torch.flatten(x, 1))


class BasicBlock(nn.Module):
    """Two 3x3 conv-BN layers with an identity or 1x1 projection shortcut."""

    def __init__(self, in_channels: int, out_channels: int, stride: int = 1) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(in_channels, out_channels, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(out_channels)
        self.conv2 = nn.Conv2d(out_channels, out_channels, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(out_channels)
        self.relu = nn.ReLU(inplace=True)
        self.shortcut: nn.Module = nn.Identity()
        if stride != 1 or in_channels != out_channels:
            self.shortcut = nn.Sequential(
                nn.Conv2d(in_channels, out_channels, 1, stride, bias=False),
                nn.BatchNorm2d(out_channels),
            )

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        return self.relu(out + self.shortcut(x))


class ResidualNet(nn.Module):
    """A three-stage ResNet: a stem and one basic block per stage.

    Gates: ``stem.0`` (32 channels, tied to ``layer1.conv2`` by the identity
    shortcut), ``layer1.conv1`` (32), ``layer2.conv1`` (64), ``layer2.conv2``
    (64, tied to the ``layer2.shortcut`` projection), ``layer3.conv1`` (128)
    and ``layer3.conv2`` (128, tied to ``layer3.shortcut``).
    """

    def __init__(self, num_classes: int = NUM_CLASSES) -> None:
        super().__init__()
        self.stem = nn.Sequential(*_conv_bn_relu(INPUT_CHANNELS, 32))
        self.layer1 = BasicBlock(32, 32)
        self.layer2 = BasicBlock(32, 64, stride=2)
        self.layer3 = BasicBlock(64, 128, stride=2)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(128, num_classes)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.layer3(self.layer2(self.layer1(self.stem(x))))
        return self.fc(torch.flatten(self.pool(x), 1))


def plain_convnet(num_classes: int = NUM_CLASSES) -> PlainConvNet:
    """A fresh :class:`PlainConvNet` in eval mode."""
    return _init_weights(PlainConvNet(num_classes)).eval()


def residual_net(num_classes: int = NUM_CLASSES) -> ResidualNet:
    """A fresh :class:`ResidualNet` in eval mode."""
    return _init_weights(ResidualNet(num_classes)).eval()


EXAMPLE_MODELS: Dict[str, ExampleModelFactory] = {"plain": plain_convnet, "residual": residual_net}


def example_input(size: int = INPUT_SIZE, bs: int = 1, seed: int = 0) -> torch.Tensor:
    """A reproducible random image batch ``(bs, 3, size, size)``.

    It draws from its own generator, so the global RNG is left alone.
    """
    generator = torch.Generator().manual_seed(seed)
    return torch.randn(bs, INPUT_CHANNELS, size, size, generator=generator)
