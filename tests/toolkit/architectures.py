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

    def __init__(self, in_channels, width, stride=1, expansion=2):
        super().__init__()
        out_channels = width * expansion
        self.reduce = conv_bn_act(in_channels, width, 1)
        self.spatial = conv_bn_act(width, width, 3, stride)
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
