"""Per-evaluation FLOP count time: fvcore against the fast count of pruned copies.

For each model: the time to prepare a FastFlopCounter, then, over pruned
copies like those a search makes (per gate a random count within the
search's bounds, its least important channels), the median time of one
fvcore count and one fast count, and of one prune_model for scale; every
fast count is checked against fvcore's.

    python bench/bench_flops.py            # bundled nets at 32 px, ResNet-50 at 224 px
    python bench/bench_flops.py --quick    # fewer copies
"""
import argparse
import statistics
import time
import warnings

import numpy as np
import torch
from fvcore.nn import FlopCountAnalysis
from torch import nn

from vorn.pruning import example_models
from vorn.pruning.flops import FastFlopCounter
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo


class Bottleneck(nn.Module):
    def __init__(self, in_channels, width, stride):
        super().__init__()
        out_channels = width * 4
        self.conv1 = nn.Conv2d(in_channels, width, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(width)
        self.conv2 = nn.Conv2d(width, width, 3, stride, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(width)
        self.conv3 = nn.Conv2d(width, out_channels, 1, bias=False)
        self.bn3 = nn.BatchNorm2d(out_channels)
        self.relu = nn.ReLU(inplace=True)
        self.downsample = None
        if stride != 1 or in_channels != out_channels:
            self.downsample = nn.Sequential(nn.Conv2d(in_channels, out_channels, 1, stride, bias=False),
                                            nn.BatchNorm2d(out_channels))

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.relu(self.bn2(self.conv2(out)))
        out = self.bn3(self.conv3(out))
        return self.relu(out + (x if self.downsample is None else self.downsample(x)))


class ResNet50(nn.Module):
    """torchvision's ResNet-50 layout (stages of 3, 4, 6 and 3 bottlenecks)."""

    def __init__(self, num_classes=1000):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        self.relu = nn.ReLU(inplace=True)
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        layers, in_channels = [], 64
        for width, blocks, stride in ((64, 3, 1), (128, 4, 2), (256, 6, 2), (512, 3, 2)):
            stage = []
            for i in range(blocks):
                stage.append(Bottleneck(in_channels, width, stride if i == 0 else 1))
                in_channels = width * 4
            layers.append(nn.Sequential(*stage))
        self.layer1, self.layer2, self.layer3, self.layer4 = layers
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(2048, num_classes)

    def forward(self, x):
        x = self.maxpool(self.relu(self.bn1(self.conv1(x))))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(torch.flatten(self.avgpool(x), 1))


def fvcore_total(model, inputs):
    return FlopCountAnalysis(model, inputs).unsupported_ops_warnings(False).uncalled_modules_warnings(False).total()


def search_like_labels(info, rng):
    labels = []
    for gate in info.gates:
        count = int(rng.integers(1, max(2, min(gate.size - 16, gate.size * 3 // 4))))
        labels.extend(gate.labels[np.argsort(gate.criteria, kind="stable")[:count]].tolist())
    return sorted(labels)


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def bench(name, model, size, copies):
    x = torch.zeros(1, 3, size, size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, torch.randn(1, 3, size, size))
    counter, prepare_time = timed(lambda: FastFlopCounter(model, info, x))
    rng = np.random.default_rng(0)
    prune_times, fvcore_times, fast_times = [], [], []
    for _ in range(copies):
        labels = search_like_labels(info, rng)
        copy, seconds = timed(lambda: prune_model(model=model, pruning_info=info, prune_labels=labels, inplace=False).eval())
        prune_times.append(seconds)
        expected, seconds = timed(lambda: fvcore_total(copy, x))
        fvcore_times.append(seconds)
        got, seconds = timed(lambda: counter(model=copy, inputs=x).total())
        fast_times.append(seconds)
        assert got == expected and type(got) is type(expected), (name, got, expected)
    fvcore_ms, fast_ms = statistics.median(fvcore_times) * 1e3, statistics.median(fast_times) * 1e3
    prune_ms = statistics.median(prune_times) * 1e3
    print(f"| {name} at {size} px | {len(info.gates)} | {prepare_time:.1f} s | {prune_ms:.1f} ms | "
          f"{fvcore_ms:.1f} ms | {fast_ms:.2f} ms | {fvcore_ms / fast_ms:.0f}x |", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer pruned copies per model")
    arguments = parser.parse_args(argv)
    torch.set_num_threads(1)
    torch.manual_seed(0)
    copies = 5 if arguments.quick else 20
    print(f"one PyTorch thread, median over {copies} pruned copies; every fast count equals fvcore's")
    print("| model | gates | prepare | prune_model | fvcore count | fast count | speed-up |")
    print("|---|---|---|---|---|---|---|")
    for name, factory in example_models.EXAMPLE_MODELS.items():
        bench(name, factory(), example_models.INPUT_SIZE, copies)
    bench("ResNet-50", ResNet50().eval(), 224, copies)


if __name__ == "__main__":
    main()
