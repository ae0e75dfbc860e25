"""Standard architectures built for the toolkit tests."""

import torch
from torch import nn


def kaiming_init(model):
    """Initialise convolutions as ResNets and YOLO models do, so signals keep their scale."""
    for module in model.modules():
        if isinstance(module, nn.Conv2d):
            nn.init.kaiming_normal_(module.weight, mode="fan_out", nonlinearity="relu")
    return model


def conv_bn_act(in_channels, out_channels, kernel=3, stride=1, groups=1, act=nn.ReLU):
    return nn.Sequential(
        nn.Conv2d(in_channels, out_channels, kernel, stride, kernel // 2, groups=groups, bias=False),
        nn.BatchNorm2d(out_channels),
        act(),
    )


class Bottleneck(nn.Module):
    """ResNet-50 style bottleneck with a projection shortcut when the shape changes."""

    def __init__(self, in_channels, width, stride=1, expansion=2, groups=1):
        super().__init__()
        out_channels = int(width * expansion)
        self.reduce = conv_bn_act(in_channels, width, 1)
        self.spatial = conv_bn_act(width, width, 3, stride, groups=groups)
        self.expand = nn.Sequential(nn.Conv2d(width, out_channels, 1, bias=False), nn.BatchNorm2d(out_channels))
        self.shortcut = nn.Identity()
        if stride != 1 or in_channels != out_channels:
            self.shortcut = nn.Sequential(
                nn.Conv2d(in_channels, out_channels, 1, stride, bias=False), nn.BatchNorm2d(out_channels)
            )

    def forward(self, x):
        return torch.relu(self.expand(self.spatial(self.reduce(x))) + self.shortcut(x))


class BottleneckResNet(nn.Module):
    """Stem, two stages of bottlenecks (projection then identity shortcuts), classifier."""

    def __init__(self, num_classes=10):
        super().__init__()
        self.stem = conv_bn_act(3, 32)
        self.stage1 = nn.Sequential(Bottleneck(32, 24), Bottleneck(48, 24))
        self.stage2 = nn.Sequential(Bottleneck(48, 32, stride=2), Bottleneck(64, 32))
        self.head = nn.Linear(64, num_classes)

    def forward(self, x):
        x = self.stage2(self.stage1(self.stem(x)))
        return self.head(x.mean((2, 3)))


class InvertedResidual(nn.Module):
    """MobileNetV2 block: 1x1 expand, 3x3 depthwise, 1x1 project, identity shortcut."""

    def __init__(self, channels, expansion=3):
        super().__init__()
        hidden = channels * expansion
        self.expand = conv_bn_act(channels, hidden, 1, act=nn.ReLU6)
        self.depthwise = conv_bn_act(hidden, hidden, 3, groups=hidden, act=nn.ReLU6)
        self.project = nn.Sequential(nn.Conv2d(hidden, channels, 1, bias=False), nn.BatchNorm2d(channels))

    def forward(self, x):
        return x + self.project(self.depthwise(self.expand(x)))


class DepthwiseSeparableNet(nn.Module):
    """A MobileNet-style network: depthwise-separable convs and inverted residuals."""

    def __init__(self, num_classes=10):
        super().__init__()
        self.stem = conv_bn_act(3, 32, stride=2)
        self.separable = nn.Sequential(conv_bn_act(32, 32, 3, groups=32), conv_bn_act(32, 48, 1))
        self.block1 = InvertedResidual(48)
        self.block2 = InvertedResidual(48)
        self.classifier = nn.Sequential(nn.Flatten(), nn.Linear(48 * 16 * 16, num_classes))

    def forward(self, x):
        return self.classifier(self.block2(self.block1(self.separable(self.stem(x)))))


class CSPBlock(nn.Module):
    """YOLOv5 C3-style block: two 1x1 branches, bottlenecks on one, concatenated."""

    def __init__(self, in_channels, out_channels, depth=1):
        super().__init__()
        hidden = out_channels // 2
        self.branch_a = conv_bn_act(in_channels, hidden, 1, act=nn.SiLU)
        self.branch_b = conv_bn_act(in_channels, hidden, 1, act=nn.SiLU)
        self.blocks = nn.Sequential(*[
            nn.Sequential(conv_bn_act(hidden, hidden, 1, act=nn.SiLU), conv_bn_act(hidden, hidden, 3, act=nn.SiLU))
            for _ in range(depth)
        ])
        self.fuse = conv_bn_act(2 * hidden, out_channels, 1, act=nn.SiLU)

    def forward(self, x):
        a = self.branch_a(x)
        for block in self.blocks:
            a = a + block(a)
        return self.fuse(torch.cat([a, self.branch_b(x)], 1))


class SPPF(nn.Module):
    """Spatial pyramid pooling (fast): one max pool applied three times, concatenated."""

    def __init__(self, in_channels, out_channels):
        super().__init__()
        hidden = in_channels // 2
        self.reduce = conv_bn_act(in_channels, hidden, 1, act=nn.SiLU)
        self.pool = nn.MaxPool2d(5, 1, 2)
        self.fuse = conv_bn_act(4 * hidden, out_channels, 1, act=nn.SiLU)

    def forward(self, x):
        x = self.reduce(x)
        y1 = self.pool(x)
        y2 = self.pool(y1)
        return self.fuse(torch.cat([x, y1, y2, self.pool(y2)], 1))


class TinyDetector(nn.Module):
    """A YOLO-style detector: CSP backbone, SPPF, a top-down neck and two heads.

    Returns one prediction map per scale, as detection models do.
    """

    def __init__(self, num_outputs=3 * (5 + 4)):
        super().__init__()
        self.stem = conv_bn_act(3, 24, 3, 2, act=nn.SiLU)
        self.down1 = conv_bn_act(24, 32, 3, 2, act=nn.SiLU)
        self.csp1 = CSPBlock(32, 48)
        self.down2 = conv_bn_act(48, 64, 3, 2, act=nn.SiLU)
        self.csp2 = CSPBlock(64, 64)
        self.down3 = conv_bn_act(64, 96, 3, 2, act=nn.SiLU)
        self.sppf = SPPF(96, 96)
        self.lateral = conv_bn_act(96, 64, 1, act=nn.SiLU)
        self.upsample = nn.Upsample(scale_factor=2, mode="nearest")
        self.neck = CSPBlock(128, 64)
        self.head_small = nn.Conv2d(64, num_outputs, 1)
        self.head_large = nn.Conv2d(64, num_outputs, 1)

    def forward(self, x):
        x = self.csp1(self.down1(self.stem(x)))
        fine = self.csp2(self.down2(x))
        coarse = self.lateral(self.sppf(self.down3(fine)))
        merged = self.neck(torch.cat([self.upsample(coarse), fine], 1))
        return self.head_small(merged), self.head_large(coarse)


# --- Blocks of the architectures people prune --------------------------------
# Small re-creations, after their public definitions, of the patterns that
# need gates in equal parts: chunks and splits (YOLOv8's C2f, CSPNet,
# ShuffleNetV2, YOLO11's C2PSA), grouped convolutions (ResNeXt) and several
# convolutions producing one residual stream (MixNet).


class C2f(nn.Module):
    """YOLOv8's C2f: a 1x1 conv chunked in two, bottlenecks on the second half, all halves fused."""

    def __init__(self, in_channels, out_channels, depth=1, shortcut=True):
        super().__init__()
        self.hidden = out_channels // 2
        self.cv1 = conv_bn_act(in_channels, 2 * self.hidden, 1, act=nn.SiLU)
        self.m = nn.ModuleList(
            nn.Sequential(conv_bn_act(self.hidden, self.hidden, 3, act=nn.SiLU), conv_bn_act(self.hidden, self.hidden, 3, act=nn.SiLU))
            for _ in range(depth)
        )
        self.shortcut = shortcut
        self.cv2 = conv_bn_act((2 + depth) * self.hidden, out_channels, 1, act=nn.SiLU)

    def forward(self, x):
        y = list(self.cv1(x).chunk(2, 1))
        for block in self.m:
            y.append(y[-1] + block(y[-1]) if self.shortcut else block(y[-1]))
        return self.cv2(torch.cat(y, 1))


class CrossStage(nn.Module):
    """CSPNet's cross stage: expand, split off a fixed first half, blocks on the rest, merge."""

    def __init__(self, in_channels, out_channels, depth=1):
        super().__init__()
        self.expand_channels = out_channels
        self.conv_exp = conv_bn_act(in_channels, out_channels, 1)
        half = out_channels // 2
        self.blocks = nn.Sequential(*[Bottleneck(half, half // 2) for _ in range(depth)])
        self.transition_b = conv_bn_act(half, half, 1)
        self.transition = conv_bn_act(out_channels, out_channels, 1)

    def forward(self, x):
        shortcut, x = self.conv_exp(x).split(self.expand_channels // 2, dim=1)
        x = self.transition_b(self.blocks(x))
        return self.transition(torch.cat([shortcut, x], 1))


def ResNeXtBottleneck(in_channels, width, groups, out_channels, stride=1):
    """ResNeXt's bottleneck: 1x1 reduce, grouped 3x3 ("spatial"), 1x1 expand, residual."""
    return Bottleneck(in_channels, width, stride, out_channels / width, groups)


def split_sizes(channels, parts):
    """MixNet's split: equal parts, the first taking the remainder."""
    sizes = [channels // parts] * parts
    sizes[0] += channels - sum(sizes)
    return sizes


class MixedConv(nn.Module):
    """MixNet's mixed convolution: input and output split into parts, one kernel size each."""

    def __init__(self, in_channels, out_channels, kernels, depthwise=False, out_sizes=None):
        super().__init__()
        self.in_sizes = split_sizes(in_channels, len(kernels))
        out_sizes = out_sizes or split_sizes(out_channels, len(kernels))
        self.convs = nn.ModuleList(
            nn.Conv2d(cin, cout, k, padding=k // 2, groups=cout if depthwise else 1, bias=False)
            for cin, cout, k in zip(self.in_sizes, out_sizes, kernels)
        )

    def forward(self, x):
        pieces = torch.split(x, self.in_sizes, 1)
        return torch.cat([conv(piece) for conv, piece in zip(self.convs, pieces)], 1)


class MixBlock(nn.Module):
    """MixNet's inverted residual: expand, mixed depthwise, mixed pointwise projection, residual."""

    def __init__(self, channels, expansion=2, out_sizes=None):
        super().__init__()
        hidden = channels * expansion
        self.expand = conv_bn_act(channels, hidden, 1)
        self.depthwise = nn.Sequential(MixedConv(hidden, hidden, (3, 5), depthwise=True), nn.BatchNorm2d(hidden), nn.ReLU())
        self.project = nn.Sequential(MixedConv(hidden, channels, (1, 1), out_sizes=out_sizes), nn.BatchNorm2d(channels))

    def forward(self, x):
        return x + self.project(self.depthwise(self.expand(x)))


def channel_shuffle(x, groups):
    batch, channels, height, width = x.shape
    x = x.view(batch, groups, channels // groups, height, width).transpose(1, 2).contiguous()
    return x.view(batch, channels, height, width)


def permuted_shuffle(x, groups):
    """The same shuffle written with reshape and permute, as some ports do."""
    batch, _, height, width = x.shape
    return x.reshape(batch, groups, -1, height, width).permute(0, 2, 1, 3, 4).reshape(batch, -1, height, width)


class ShuffleUnit(nn.Module):
    """ShuffleNetV2's unit: split in two (or, downsampling, two branches on all), merge, shuffle."""

    def __init__(self, in_channels, out_channels, stride=1, groups=2, shuffle=channel_shuffle):
        super().__init__()
        self.stride, self.groups, self.shuffle = stride, groups, shuffle
        branch = out_channels // 2
        source = in_channels if stride > 1 else branch
        if stride > 1:
            self.branch1 = nn.Sequential(
                nn.Conv2d(in_channels, in_channels, 3, stride, 1, groups=in_channels, bias=False),
                nn.BatchNorm2d(in_channels),
                conv_bn_act(in_channels, branch, 1),
            )
        self.branch2 = nn.Sequential(
            conv_bn_act(source, branch, 1),
            nn.Conv2d(branch, branch, 3, stride, 1, groups=branch, bias=False),
            nn.BatchNorm2d(branch),
            conv_bn_act(branch, branch, 1),
        )

    def forward(self, x):
        if self.stride == 1:
            x1, x2 = x.chunk(2, dim=1)
            out = torch.cat((x1, self.branch2(x2)), 1)
        else:
            out = torch.cat((self.branch1(x), self.branch2(x)), 1)
        return self.shuffle(out, self.groups)


def ShuffleStage(in_channels, out_channels, units, **shuffle):
    """A ShuffleNetV2 stage: a downsampling unit, then units passing half their channels on."""
    return nn.Sequential(
        ShuffleUnit(in_channels, out_channels, 2, **shuffle), *(ShuffleUnit(out_channels, out_channels, **shuffle) for _ in range(units - 1))
    )


class MaxFeatureMap(nn.Module):
    """LightCNN's max-feature-map: a conv of twice the width, then the larger of each pair of halves."""

    def __init__(self, in_channels, out_channels):
        super().__init__()
        self.conv = nn.Sequential(nn.Conv2d(in_channels, 2 * out_channels, 3, padding=1, bias=False), nn.BatchNorm2d(2 * out_channels))

    def forward(self, x):
        y = self.conv(x)
        batch, channels, height, width = y.shape
        return y.view(batch, 2, channels // 2, height, width).amax(1)


class FixedWidthShuffle(nn.Module):
    """A shuffle written with the width of its groups fixed, ``view(b, c // width, width, ...)``:
    its trace looks like a shuffle of ``c // width`` groups, but pruning changes that number."""

    def __init__(self, in_channels, out_channels, width):
        super().__init__()
        self.width = width
        self.conv = conv_bn_act(in_channels, out_channels, 1)

    def forward(self, x):
        y = self.conv(x)
        batch, channels, height, width = y.shape
        return y.view(batch, channels // self.width, self.width, height, width).transpose(1, 2).reshape(y.shape)


class Attention(nn.Module):
    """YOLO11's attention: a qkv 1x1 conv viewed as heads, a positional depthwise conv, a projection."""

    def __init__(self, dim, num_heads=2, attn_ratio=0.5):
        super().__init__()
        self.num_heads, self.head_dim = num_heads, dim // num_heads
        self.key_dim = int(self.head_dim * attn_ratio)
        self.scale = self.key_dim**-0.5
        self.qkv = nn.Sequential(nn.Conv2d(dim, dim + 2 * self.key_dim * num_heads, 1, bias=False), nn.BatchNorm2d(dim + 2 * self.key_dim * num_heads))
        self.proj = nn.Sequential(nn.Conv2d(dim, dim, 1, bias=False), nn.BatchNorm2d(dim))
        self.pe = nn.Sequential(nn.Conv2d(dim, dim, 3, 1, 1, groups=dim, bias=False), nn.BatchNorm2d(dim))

    def forward(self, x):
        batch, channels, height, width = x.shape
        q, k, v = self.qkv(x).view(batch, self.num_heads, self.key_dim * 2 + self.head_dim, height * width).split(
            [self.key_dim, self.key_dim, self.head_dim], dim=2
        )
        attention = ((q.transpose(-2, -1) @ k) * self.scale).softmax(dim=-1)
        x = (v @ attention.transpose(-2, -1)).view(batch, channels, height, width)
        return self.proj(x + self.pe(v.reshape(batch, channels, height, width)))


class C2PSA(nn.Module):
    """YOLO11's C2PSA: split in two fixed halves, attention and feed-forward on the second, fuse."""

    def __init__(self, channels):
        super().__init__()
        self.hidden = channels // 2
        self.cv1 = conv_bn_act(channels, 2 * self.hidden, 1, act=nn.SiLU)
        self.attn = Attention(self.hidden, num_heads=max(1, self.hidden // 64) * 2)
        self.ffn = nn.Sequential(conv_bn_act(self.hidden, 2 * self.hidden, 1, act=nn.SiLU), nn.Conv2d(2 * self.hidden, self.hidden, 1))
        self.cv2 = conv_bn_act(2 * self.hidden, channels, 1, act=nn.SiLU)

    def forward(self, x):
        a, b = self.cv1(x).split((self.hidden, self.hidden), dim=1)
        b = b + self.attn(b)
        b = b + self.ffn(b)
        return self.cv2(torch.cat((a, b), 1))


class PatternNet(nn.Module):
    """A stem, one block of a pattern and a classifier, so the block's gates are not model outputs."""

    def __init__(self, block, in_channels, out_channels, stem_stride=1, num_classes=10):
        super().__init__()
        self.stem = conv_bn_act(3, in_channels, 3, stem_stride)
        self.block = block
        self.head = nn.Sequential(conv_bn_act(out_channels, 32, 1), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, num_classes))

    def forward(self, x):
        return self.head(self.block(self.stem(x)))


class DetectorWithFeatures(nn.Module):
    """A YOLO-style detector whose forward returns the neck's feature maps beside the predictions,
    as detectors do for distillation or tracking."""

    def __init__(self, num_outputs=16, return_features=True):
        super().__init__()
        self.return_features = return_features
        self.stem = conv_bn_act(3, 32, 3, 2, act=nn.SiLU)
        self.c2f1 = C2f(32, 48)
        self.down = conv_bn_act(48, 64, 3, 2, act=nn.SiLU)
        self.c2f2 = C2f(64, 64, depth=2)
        self.up = nn.Upsample(scale_factor=2)
        self.neck = C2f(64 + 48, 48, shortcut=False)
        self.detect_fine = nn.Sequential(conv_bn_act(48, 32, 3, act=nn.SiLU), nn.Conv2d(32, num_outputs, 1))
        self.detect_coarse = nn.Sequential(conv_bn_act(64, 32, 3, act=nn.SiLU), nn.Conv2d(32, num_outputs, 1))

    def forward(self, x):
        fine = self.c2f1(self.stem(x))
        coarse = self.c2f2(self.down(fine))
        neck = self.neck(torch.cat([self.up(coarse), fine], 1))
        predictions = (self.detect_fine(neck), self.detect_coarse(coarse))
        return (predictions, [neck, coarse]) if self.return_features else predictions


# --- Layers the FLOP count must follow: grouped convs, linear and matmul layers ----


class GroupedBottleneckNet(nn.Module):
    """ResNeXt-style: a 1x1 reduce, a 3x3 grouped conv, a 1x1 expand, with a shortcut."""

    def __init__(self, num_classes=10, groups=4):
        super().__init__()
        self.stem = conv_bn_act(3, 32, stride=2)
        self.reduce = conv_bn_act(32, 64, 1)
        self.grouped = conv_bn_act(64, 64, 3, groups=groups)
        self.expand = nn.Sequential(nn.Conv2d(64, 32, 1, bias=False), nn.BatchNorm2d(32))
        self.fuse = conv_bn_act(32, 48, 3, stride=2)
        self.head = nn.Linear(48, num_classes)

    def forward(self, x):
        x = self.stem(x)
        x = torch.relu(x + self.expand(self.grouped(self.reduce(x))))
        return self.head(self.fuse(x).mean((2, 3)))


class TokenMixerNet(nn.Module):
    """Conv features as tokens through linear layers, matmul, bmm and einsum attention, layer and
    group norms and bilinear upsampling."""

    def __init__(self, num_classes=10):
        super().__init__()
        self.stem = conv_bn_act(3, 32, stride=2)
        self.features = conv_bn_act(32, 48, 3, stride=2)
        self.norm = nn.LayerNorm(48)
        self.query = nn.Linear(48, 32)
        self.key = nn.Linear(48, 32)
        self.value = nn.Linear(48, 40)
        self.mlp = nn.Sequential(nn.Linear(40, 64), nn.GELU(), nn.Linear(64, 48))
        self.refine = nn.Sequential(nn.Conv2d(48, 36, 3, padding=1), nn.GroupNorm(4, 36), nn.SiLU())
        self.upsample = nn.Upsample(scale_factor=2, mode="bilinear", align_corners=False)
        self.head = nn.Linear(36, num_classes)

    def forward(self, x):
        x = self.features(self.stem(x))
        b, c, h, w = x.shape
        tokens = self.norm(x.flatten(2).transpose(1, 2))
        q, k, v = self.query(tokens), self.key(tokens), self.value(tokens)
        attention = torch.softmax(torch.matmul(q, k.transpose(1, 2)) / 8.0, dim=-1)
        mixed = torch.bmm(attention, v)
        mixed = torch.einsum("bts,bsd->btd", attention, mixed)
        tokens = tokens + self.mlp(mixed)
        x = tokens.transpose(1, 2).reshape(b, c, h, w)
        x = self.upsample(self.refine(x))
        return self.head(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))
