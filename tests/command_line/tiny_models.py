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


def too_narrow_net():
    """One conv of 8 channels: fewer than a gate needs."""
    return _seeded_net((8,))
