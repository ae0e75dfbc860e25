"""The toolkit on full-size re-creations of architectures people prune.

Builds each model from its public definition (random weights), analyses it
with ModelPruningInfo.from_model and prunes copies with every gate at the
channel search's upper bound, at its lower bound and at random within the
bounds, as the search does (the least important labels of each gate).
Prints per model:

- reach: the share of the model's conv output channels that the gates in
  the search hold (removed with every gate down to its last unit);
- removed: the share of conv output channels removed with every gate at
  its upper bound;
- the analysis time and the process's peak memory;
- whether every pruned copy runs with the unpruned output shapes.

Every model runs in its own process, stopped after 5 minutes.

    python bench/bench_architectures.py                 # every model
    python bench/bench_architectures.py yolov8n resnext50
"""
import argparse
import json
import resource
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import torch
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "toolkit"))
from architectures import (  # noqa: E402
    SPPF, Attention, C2f, CrossStage, ResNeXtBottleneck, ShuffleStage, conv_bn_act, split_sizes,
)

TIME_LIMIT = 300


# --- classifiers ---------------------------------------------------------------


class Classifier(nn.Module):
    def __init__(self, stem, stages, channels, num_classes=1000):
        super().__init__()
        self.stem, self.stages = stem, nn.Sequential(*stages)
        self.fc = nn.Linear(channels, num_classes)

    def forward(self, x):
        return self.fc(self.stages(self.stem(x)).mean((2, 3)))


def resnext50():
    """ResNeXt-50 32x4d."""
    stem = nn.Sequential(conv_bn_act(3, 64, 7, 2), nn.MaxPool2d(3, 2, 1))
    blocks, channels = [], 64
    for stage, depth in enumerate([3, 4, 6, 3]):
        width, out = 128 * 2**stage, 256 * 2**stage
        for index in range(depth):
            blocks.append(ResNeXtBottleneck(channels, width, 32, out, stride=2 if index == 0 and stage else 1))
            channels = out
    return Classifier(stem, blocks, channels)


def regnet(widths, depths, group_width):
    """RegNetX: bottleneck ratio 1, grouped 3x3 of fixed group width."""
    blocks, channels = [], 32
    for width, depth in zip(widths, depths):
        for index in range(depth):
            blocks.append(ResNeXtBottleneck(channels, width, width // group_width, width, stride=2 if index == 0 else 1))
            channels = width
    return Classifier(conv_bn_act(3, 32, 3, 2), blocks, channels)


def cspdarknet53():
    """CSPDarknet53: a strided conv and a cross stage (fixed split) per stage."""
    stages, channels = [], 32
    for out, depth in zip([64, 128, 256, 512, 1024], [1, 2, 8, 8, 4]):
        stages.append(nn.Sequential(conv_bn_act(channels, out, 3, 2), CrossStage(out, out, depth)))
        channels = out
    return Classifier(conv_bn_act(3, 32), stages, channels)


def shufflenet_v2():
    """ShuffleNetV2 1.0x."""
    stem = nn.Sequential(conv_bn_act(3, 24, 3, 2), nn.MaxPool2d(3, 2, 1))
    stages = [ShuffleStage(24, 116, 4), ShuffleStage(116, 232, 8), ShuffleStage(232, 464, 4)]
    return Classifier(stem, [*stages, conv_bn_act(464, 1024, 1)], 1024)


class MixedConv(nn.Module):
    """MixNet's mixed convolution, with a stride."""

    def __init__(self, in_channels, out_channels, kernels, stride=1, depthwise=False):
        super().__init__()
        self.in_sizes = split_sizes(in_channels, len(kernels))
        out_sizes = split_sizes(out_channels, len(kernels))
        self.convs = nn.ModuleList(
            nn.Conv2d(cin, cout, k, stride, k // 2, groups=cout if depthwise else 1, bias=False)
            for cin, cout, k in zip(self.in_sizes, out_sizes, kernels)
        )

    def forward(self, x):
        if len(self.convs) == 1:
            return self.convs[0](x)
        return torch.cat([conv(piece) for conv, piece in zip(self.convs, torch.split(x, self.in_sizes, 1))], 1)


class MixBlock(nn.Module):
    def __init__(self, in_channels, out_channels, stride, expansion, kernels, pointwise_parts):
        super().__init__()
        hidden = in_channels * expansion
        self.residual = stride == 1 and in_channels == out_channels
        layers = []
        if expansion != 1:
            layers += [MixedConv(in_channels, hidden, (1,) * pointwise_parts), nn.BatchNorm2d(hidden), nn.SiLU()]
        layers += [MixedConv(hidden, hidden, kernels, stride, depthwise=True), nn.BatchNorm2d(hidden), nn.SiLU()]
        layers += [MixedConv(hidden, out_channels, (1,) * pointwise_parts), nn.BatchNorm2d(out_channels)]
        self.body = nn.Sequential(*layers)

    def forward(self, x):
        return x + self.body(x) if self.residual else self.body(x)


def mixnet_s():
    """MixNet-S (without squeeze-and-excitation)."""
    # (out, repeats, stride, expansion, depthwise kernels, pointwise parts) per stage
    stages = [
        (16, 1, 1, 1, (3,), 1), (24, 2, 2, 6, (3,), 2), (40, 4, 2, 6, (3, 5, 7), 2),
        (80, 3, 2, 6, (3, 5), 2), (120, 3, 1, 6, (3, 5, 7), 2), (200, 3, 2, 6, (3, 5, 7, 9), 1),
    ]
    blocks, channels = [], 16
    for out, repeats, stride, expansion, kernels, parts in stages:
        for index in range(repeats):
            blocks.append(MixBlock(channels, out, stride if index == 0 else 1, expansion, kernels, parts))
            channels = out
    blocks.append(conv_bn_act(channels, 1536, 1))
    return Classifier(conv_bn_act(3, 16, 3, 2), blocks, 1536)


# --- YOLOv8n ---------------------------------------------------------------------


def yolo_conv(in_channels, out_channels, kernel=3, stride=2):
    """Ultralytics' Conv: conv, batch norm, SiLU."""
    return conv_bn_act(in_channels, out_channels, kernel, stride, act=nn.SiLU)


class Detect(nn.Module):
    """YOLOv8's head: per level a box branch (4 x 16 distribution bins) and a class branch,
    decoded through the distribution focal loss' integral into boxes."""

    def __init__(self, channels, num_classes=80, reg_max=16):
        super().__init__()
        self.num_classes, self.reg_max = num_classes, reg_max
        box, cls = max(16, channels[0] // 4, reg_max * 4), max(channels[0], min(num_classes, 100))
        conv = lambda i, o: conv_bn_act(i, o, 3, act=nn.SiLU)  # noqa: E731
        self.cv2 = nn.ModuleList(nn.Sequential(conv(c, box), conv(box, box), nn.Conv2d(box, 4 * reg_max, 1)) for c in channels)
        self.cv3 = nn.ModuleList(nn.Sequential(conv(c, cls), conv(cls, cls), nn.Conv2d(cls, num_classes, 1)) for c in channels)
        self.dfl = nn.Conv2d(reg_max, 1, 1, bias=False).requires_grad_(False)
        self.dfl.weight.data[:] = torch.arange(reg_max, dtype=torch.float).view(1, reg_max, 1, 1)
        self.predictions_only = False

    def forward(self, features):
        maps = [torch.cat((b(f), c(f)), 1) for b, c, f in zip(self.cv2, self.cv3, features)]
        batch, outputs = maps[0].shape[0], 4 * self.reg_max + self.num_classes
        flat = torch.cat([m.view(batch, outputs, -1) for m in maps], 2)
        box, cls = flat.split((4 * self.reg_max, self.num_classes), 1)
        anchors = self.anchors(maps)
        distances = self.dfl(box.view(batch, 4, self.reg_max, -1).transpose(2, 1).softmax(1)).view(batch, 4, -1)
        left_top, right_bottom = distances.chunk(2, 1)
        boxes = torch.cat(((2 * anchors + right_bottom - left_top) / 2, right_bottom + left_top), 1)
        predictions = torch.cat((boxes, cls.sigmoid()), 1)
        return predictions if self.predictions_only else (predictions, maps)

    @staticmethod
    def anchors(maps):
        points = []
        for m in maps:
            ys, xs = torch.meshgrid(torch.arange(m.shape[2]) + 0.5, torch.arange(m.shape[3]) + 0.5, indexing="ij")
            points.append(torch.stack((xs, ys)).view(2, -1))
        return torch.cat(points, 1)


class YOLOv8n(nn.Module):
    """YOLOv8n: width 0.25, depth 0.33; returns predictions and the raw head maps, as ultralytics does in eval.
    ``width`` is its first layer's channels: 16 for YOLOv8n, 32 for YOLOv8s (width 0.5), the rest in proportion."""

    def __init__(self, neck_features=False, width=16):
        super().__init__()
        conv, w = yolo_conv, width
        self.neck_features = neck_features
        self.b0, self.b1, self.b2 = conv(3, w), conv(w, 2 * w), C2f(2 * w, 2 * w, 1)
        self.b3, self.b4 = conv(2 * w, 4 * w), C2f(4 * w, 4 * w, 2)
        self.b5, self.b6 = conv(4 * w, 8 * w), C2f(8 * w, 8 * w, 2)
        self.b7, self.b8, self.b9 = conv(8 * w, 16 * w), C2f(16 * w, 16 * w, 1), SPPF(16 * w, 16 * w)
        self.up = nn.Upsample(scale_factor=2)
        self.h12, self.h15 = C2f(24 * w, 8 * w, 1, shortcut=False), C2f(12 * w, 4 * w, 1, shortcut=False)
        self.h16, self.h18 = conv(4 * w, 4 * w), C2f(12 * w, 8 * w, 1, shortcut=False)
        self.h19, self.h21 = conv(8 * w, 8 * w), C2f(24 * w, 16 * w, 1, shortcut=False)
        self.detect = Detect((4 * w, 8 * w, 16 * w))

    def forward(self, x):
        p3 = self.b4(self.b3(self.b2(self.b1(self.b0(x)))))
        p4 = self.b6(self.b5(p3))
        p5 = self.b9(self.b8(self.b7(p4)))
        h12 = self.h12(torch.cat([self.up(p5), p4], 1))
        h15 = self.h15(torch.cat([self.up(h12), p3], 1))
        h18 = self.h18(torch.cat([self.h16(h15), h12], 1))
        h21 = self.h21(torch.cat([self.h19(h18), p5], 1))
        out = self.detect([h15, h18, h21])
        return (out, [h15, h18, h21]) if self.neck_features else out


# --- YOLO11n ---------------------------------------------------------------------


class YoloBottleneck(nn.Module):
    """Ultralytics' bottleneck: two 3x3 convs, the first to ``ratio`` times the width, and a residual."""

    def __init__(self, channels, shortcut=True, ratio=0.5):
        super().__init__()
        hidden = int(channels * ratio)
        self.cv1, self.cv2 = yolo_conv(channels, hidden, 3, 1), yolo_conv(hidden, channels, 3, 1)
        self.add = shortcut

    def forward(self, x):
        y = self.cv2(self.cv1(x))
        return x + y if self.add else y


class C3k(nn.Module):
    """YOLO11's C3k: a C3 block (two 1x1 halves, 3x3 bottlenecks on one, fused)."""

    def __init__(self, channels, depth=2, shortcut=True):
        super().__init__()
        hidden = channels // 2
        self.cv1, self.cv2 = yolo_conv(channels, hidden, 1, 1), yolo_conv(channels, hidden, 1, 1)
        self.cv3 = yolo_conv(2 * hidden, channels, 1, 1)
        self.m = nn.Sequential(*(YoloBottleneck(hidden, shortcut, ratio=1.0) for _ in range(depth)))

    def forward(self, x):
        return self.cv3(torch.cat((self.m(self.cv1(x)), self.cv2(x)), 1))


class C3k2(nn.Module):
    """YOLO11's C3k2: a C2f of width ``ratio`` * out whose blocks are bottlenecks or C3k blocks."""

    def __init__(self, in_channels, out_channels, depth=1, c3k=False, ratio=0.5, shortcut=True):
        super().__init__()
        hidden = int(out_channels * ratio)
        self.cv1 = yolo_conv(in_channels, 2 * hidden, 1, 1)
        self.cv2 = yolo_conv((2 + depth) * hidden, out_channels, 1, 1)
        self.m = nn.ModuleList(C3k(hidden, 2, shortcut) if c3k else YoloBottleneck(hidden, shortcut) for _ in range(depth))

    def forward(self, x):
        y = list(self.cv1(x).chunk(2, 1))
        y.extend(block(y[-1]) for block in self.m)
        return self.cv2(torch.cat(y, 1))


class PSABlock(nn.Module):
    """YOLO11's position-sensitive attention: attention then a feed-forward pair of 1x1 convs, each with a residual."""

    def __init__(self, channels, num_heads):
        super().__init__()
        self.attn = Attention(channels, num_heads, attn_ratio=0.5)
        self.ffn = nn.Sequential(yolo_conv(channels, 2 * channels, 1, 1), conv_bn_act(2 * channels, channels, 1, act=nn.Identity))

    def forward(self, x):
        x = x + self.attn(x)
        return x + self.ffn(x)


class C2PSA(nn.Module):
    """YOLO11's C2PSA: split in two fixed halves, attention blocks (a head per 64 channels) on the second, fused."""

    def __init__(self, channels, depth=1):
        super().__init__()
        self.hidden = channels // 2
        self.cv1, self.cv2 = yolo_conv(channels, 2 * self.hidden, 1, 1), yolo_conv(2 * self.hidden, channels, 1, 1)
        self.m = nn.Sequential(*(PSABlock(self.hidden, self.hidden // 64) for _ in range(depth)))

    def forward(self, x):
        a, b = self.cv1(x).split((self.hidden, self.hidden), dim=1)
        return self.cv2(torch.cat((a, self.m(b)), 1))


class YOLO11n(YOLOv8n):
    """YOLO11n (width 0.25, depth 0.5): YOLOv8n's layout and head with C3k2 blocks, wider P3 and P4
    stages and a C2PSA attention block after the SPPF."""

    def __init__(self, neck_features=False):
        super().__init__(neck_features)
        self.b2, self.b3, self.b4 = C3k2(32, 64, ratio=0.25), yolo_conv(64, 64), C3k2(64, 128, ratio=0.25)
        self.b5, self.b6 = yolo_conv(128, 128), C3k2(128, 128, c3k=True)
        self.b8, self.b9 = C3k2(256, 256, c3k=True), nn.Sequential(SPPF(256, 256), C2PSA(256))
        self.h12, self.h15 = C3k2(384, 128), C3k2(256, 64)
        self.h18, self.h21 = C3k2(192, 128), C3k2(384, 256, c3k=True)


def yolo(model_class, predictions_only=False, neck_features=False):
    model = model_class(neck_features)
    model.detect.predictions_only = predictions_only
    return model


MODELS = {
    "resnext50": (resnext50, 64),
    "regnetx_400mf": (lambda: regnet([32, 64, 160, 384], [1, 2, 7, 12], 16), 64),
    "regnetx_3.2gf": (lambda: regnet([96, 192, 432, 1008], [2, 6, 15, 2], 48), 64),
    "cspdarknet53": (cspdarknet53, 64),
    "shufflenet_v2": (shufflenet_v2, 64),
    "mixnet_s": (mixnet_s, 64),
    "yolov8n": (lambda: yolo(YOLOv8n), 128),
    "yolov8n_predictions_only": (lambda: yolo(YOLOv8n, predictions_only=True), 128),
    "yolov8n_with_neck_features": (lambda: yolo(YOLOv8n, neck_features=True), 128),
    "yolo11n": (lambda: yolo(YOLO11n), 128),
    "yolo11n_predictions_only": (lambda: yolo(YOLO11n, predictions_only=True), 128),
}


# --- measuring -------------------------------------------------------------------


def conv_channels(model):
    return {name: m.out_channels for name, m in model.named_modules() if isinstance(m, nn.Conv2d)}


def shapes(output):
    if isinstance(output, torch.Tensor):
        return [tuple(output.shape)]
    return [s for part in output for s in shapes(part)]


def least_important(criteria_label, counts):
    return sorted(
        {int(label) for entry, count in zip(criteria_label.values(), counts)
         for label in entry["label"][np.argsort(entry["criteria"])[:count]]}
    )


def measure(name):
    from vorn.pruning.prune import prune_model
    from vorn.pruning.prune_strategy import get_criteria_label_dict
    from vorn.pruning.pruning_info import ModelPruningInfo

    factory, size = MODELS[name]
    torch.manual_seed(0)
    model, x = factory().eval(), torch.randn(1, 3, size, size)
    start = time.monotonic()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            info = ModelPruningInfo.from_model(model, x)
    except Exception as error:  # a refusal is a result too
        return {"model": name, "refused": f"{type(error).__name__}: {str(error)[:200]}", "seconds": time.monotonic() - start}
    seconds = time.monotonic() - start
    criteria_label = get_criteria_label_dict(info)
    sizes = [len(entry["label"]) for entry in criteria_label.values()]
    upper = [min(n - 16, int(n * 0.75)) - 1 for n in sizes]
    rng = np.random.default_rng(0)
    configurations = {
        "upper": upper, "lower": [1] * len(sizes), "random": [int(rng.integers(1, u + 1)) for u in upper],
        "all but one": [n - 1 for n in sizes],
    }
    with torch.no_grad():
        reference = shapes(model(x))
    before, runs, kept = conv_channels(model), {}, {}
    for kind, counts in configurations.items():
        pruned = prune_model(model=model, pruning_info=info, prune_labels=least_important(criteria_label, counts), inplace=False)
        with torch.no_grad():
            runs[kind] = shapes(pruned(x)) == reference
        kept[kind] = conv_channels(pruned)
    total = sum(before.values())
    reached = sum(c - kept["all but one"][n] for n, c in before.items())
    removed = sum(c - kept["upper"][n] for n, c in before.items())
    return {
        "model": name, "gates": len(sizes), "reach": reached / total, "removed": removed / total,
        "seconds": seconds, "runs": runs, "excluded": len(info.excluded),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("models", nargs="*", default=list(MODELS))
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        result = measure(args.one)
        result["peak_gb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
        print(json.dumps(result))
        return
    print(f"{'model':28} {'gates':>5} {'reach':>6} {'removed':>8} {'analysis':>9} {'peak':>7}  pruned copies run")
    for name in args.models:
        try:
            done = subprocess.run([sys.executable, __file__, "--one", name], capture_output=True, text=True, timeout=TIME_LIMIT)
            result = json.loads(done.stdout.strip().splitlines()[-1]) if done.returncode == 0 else {"failed": done.stderr[-300:]}
        except subprocess.TimeoutExpired:
            result = {"failed": f"no result within {TIME_LIMIT} s"}
        if "refused" in result:
            print(f"{name:28} refused after {result['seconds']:.1f} s, peak {result['peak_gb']:.2f} GB: {result['refused']}")
        elif "failed" in result:
            print(f"{name:28} FAILED: {result['failed']}")
        else:
            runs = ", ".join(f"{k} {'yes' if ok else 'NO'}" for k, ok in result["runs"].items())
            print(f"{name:28} {result['gates']:5d} {result['reach']:6.1%} {result['removed']:8.1%} "
                  f"{result['seconds']:8.1f}s {result['peak_gb']:5.2f}GB  {runs}")


if __name__ == "__main__":
    main()
