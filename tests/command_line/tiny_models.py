"""Tiny models for the command-line tests (no side effects: the tests import it too)."""
import torch
from torch import nn


def _net(widths, channels=3):
    layers = []
    for width in widths:
        layers += [nn.Conv2d(channels, width, 3, padding=1, bias=False), nn.BatchNorm2d(width), nn.ReLU()]
        channels = width
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(channels, 4))


def _seeded_net(widths, channels=3):
    with torch.random.fork_rng():  # the same weights every time, the caller's generator untouched
        torch.manual_seed(0)
        return _net(widths, channels).eval()


def tiny_net():
    """Two gates, of 24 and 32 channels."""
    return _seeded_net((24, 32))


def grey_net():
    """tiny_net on one input channel."""
    return _seeded_net((24, 32), channels=1)


def wider_net():
    return _seeded_net((24, 40))


def one_gate_net():
    """A single gate of 32 channels: the crossover has no run of gates to exchange."""
    return _seeded_net((32,))


def fixed_size_net():
    """Its classifier reads a flattened 8x8 feature map: it takes 8x8 inputs only."""
    with torch.random.fork_rng():
        torch.manual_seed(0)
        return nn.Sequential(nn.Conv2d(3, 24, 3, padding=1, bias=False), nn.BatchNorm2d(24), nn.ReLU(),
                             nn.Flatten(), nn.Linear(24 * 8 * 8, 4)).eval()


def too_narrow_net():
    """One conv of 8 channels: fewer than a gate needs."""
    return _seeded_net((8,))
