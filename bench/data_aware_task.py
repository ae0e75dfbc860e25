"""The benchmark task of bench_data_aware.py: 16 classes of random shapes and textures at 32 px.

A class is one of four shapes (disc, square, triangle, cross) filled with
one of four textures (stripes, checkers, dots, rings), at a random place,
size, rotation, frequency and in random colours, on a background textured
at random with the same kinds of pattern, plus pixel noise. Everything is
drawn from a seeded generator; nothing is downloaded.

The network is a residual CNN of about 0.7 M parameters: a stem at 32 px,
then three stages of two basic blocks at 16, 8 and 4 px (32, 64 and 128
channels).
"""

import argparse
import math
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Sequence, Tuple

import torch
from torch import nn
from torch.nn import functional as F

SIZE = 32
CLASSES = 16
CACHE = Path(__file__).resolve().parent / ".cache"


def _patterns(kind: torch.Tensor, x: torch.Tensor, y: torch.Tensor, frequency: torch.Tensor, angle: torch.Tensor) -> torch.Tensor:
    """One binary pattern per image, of the kind ``kind`` (0..3) gives."""
    cos, sin = torch.cos(angle), torch.sin(angle)
    a, b = x * cos + y * sin, -x * sin + y * cos
    stripes = torch.sin(frequency * a) > 0
    checkers = torch.sin(frequency * a) * torch.sin(frequency * b) > 0
    dots = torch.cos(frequency * a) + torch.cos(frequency * b) > 1.0
    rings = torch.sin(frequency * torch.sqrt(x * x + y * y)) > 0
    every = torch.stack([stripes, checkers, dots, rings]).float()
    return every.gather(0, kind.view(1, -1, 1, 1).expand(1, *x.shape)).squeeze(0)


def images(count: int, seed: int, easy: bool = False, size: int = SIZE) -> Tuple[torch.Tensor, torch.Tensor]:
    """``count`` normalised images (count, 3, size, size) and their labels, drawn from ``seed``.

    The scene is drawn in coordinates relative to the image, so at another
    ``size`` it is the same picture at another resolution.

    ``easy``: the 10-class task of the bundled nets, five shapes (a bar
    added) filled with stripes or checkers, on a plain background with
    little noise.
    """
    generator = torch.Generator().manual_seed(seed)
    shapes_drawn, textures_drawn = (5, 2) if easy else (4, 4)

    def uniform(*shape: int) -> torch.Tensor:
        return torch.rand(*shape, generator=generator)

    line = torch.linspace(-1, 1, size)
    grid_y, grid_x = torch.meshgrid(line, line, indexing="ij")
    shape = torch.randint(0, shapes_drawn, (count,), generator=generator)
    texture = torch.randint(0, textures_drawn, (count,), generator=generator)
    centre_x, centre_y = (uniform(count) - 0.5) * 0.5, (uniform(count) - 0.5) * 0.5
    radius = ((0.5 if easy else 0.45) + (0.2 if easy else 0.3) * uniform(count))[:, None, None]
    turn = (uniform(count) * 2 * math.pi)[:, None, None]
    x, y = grid_x[None] - centre_x[:, None, None], grid_y[None] - centre_y[:, None, None]
    u = (x * torch.cos(turn) + y * torch.sin(turn)) / radius
    v = (-x * torch.sin(turn) + y * torch.cos(turn)) / radius
    shapes = torch.stack([
        u * u + v * v < 1,
        torch.maximum(u.abs(), v.abs()) < 0.8,
        (v > -0.5) & (v < 1) & (u.abs() < (1 - v) * 0.58),
        ((u.abs() < 0.3) & (v.abs() < 1)) | ((v.abs() < 0.3) & (u.abs() < 1)),
        (u.abs() < 0.35) & (v.abs() < 1),
    ]).float()
    mask = shapes.gather(0, shape.view(1, -1, 1, 1).expand(1, count, size, size)).squeeze(0)[:, None]
    front = _patterns(texture, x, y, (12 + 8 * uniform(count))[:, None, None], (uniform(count) * math.pi)[:, None, None])
    back = _patterns(
        torch.randint(0, 4, (count,), generator=generator), grid_x[None].expand(count, -1, -1),
        grid_y[None].expand(count, -1, -1), (10 + 14 * uniform(count))[:, None, None],
        (uniform(count) * math.pi)[:, None, None],
    )
    colour = uniform(count, 3, 1, 1)
    second_colour = (colour + 0.3 + 0.4 * uniform(count, 1, 1, 1)) % 1.0
    background = uniform(count, 3, 1, 1)
    if not easy:
        background = background + (0.1 + 0.25 * uniform(count))[:, None, None, None] * (back[:, None] - 0.5)
    filled = colour * front[:, None] + second_colour * (1 - front[:, None])
    noise = (0.05 if easy else 0.12) * torch.randn(count, 3, size, size, generator=generator)
    picture = mask * filled + (1 - mask) * background + noise
    return ((picture - 0.5) / 0.3).float(), shape * textures_drawn + texture


def _conv_bn(in_channels: int, out_channels: int, stride: int = 1) -> List[nn.Module]:
    return [nn.Conv2d(in_channels, out_channels, 3, stride, 1, bias=False), nn.BatchNorm2d(out_channels)]


class Block(nn.Module):
    def __init__(self, in_channels: int, out_channels: int, stride: int = 1) -> None:
        super().__init__()
        self.conv1, self.bn1 = _conv_bn(in_channels, out_channels, stride)
        self.conv2, self.bn2 = _conv_bn(out_channels, out_channels)
        self.shortcut: nn.Module = nn.Identity()
        if stride != 1 or in_channels != out_channels:
            self.shortcut = nn.Sequential(nn.Conv2d(in_channels, out_channels, 1, stride, bias=False),
                                          nn.BatchNorm2d(out_channels))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        out = F.relu(self.bn1(self.conv1(x)))
        return F.relu(self.bn2(self.conv2(out)) + self.shortcut(x))


class TaskNet(nn.Module):
    def __init__(self, widths: Tuple[int, int, int] = (32, 64, 128), classes: int = CLASSES) -> None:
        super().__init__()
        self.stem = nn.Sequential(*_conv_bn(3, widths[0]), nn.ReLU())
        self.layer1 = nn.Sequential(Block(widths[0], widths[0], 2), Block(widths[0], widths[0]))
        self.layer2 = nn.Sequential(Block(widths[0], widths[1], 2), Block(widths[1], widths[1]))
        self.layer3 = nn.Sequential(Block(widths[1], widths[2], 2), Block(widths[2], widths[2]))
        self.fc = nn.Linear(widths[2], classes)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.layer3(self.layer2(self.layer1(self.stem(x))))
        return self.fc(x.mean((2, 3)))


def task_net() -> TaskNet:
    return TaskNet().eval()


def train(model: nn.Module, steps: int, batches: Callable[[int], Tuple[torch.Tensor, torch.Tensor]],
          learning_rate: float, loss_of: Callable[..., torch.Tensor] = F.cross_entropy) -> nn.Module:
    """``steps`` of SGD with Nesterov momentum on ``batches(step)``, one-cycle learning rate; back in eval mode."""
    optimiser = torch.optim.SGD(model.parameters(), lr=learning_rate, momentum=0.9, nesterov=True, weight_decay=5e-4)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, learning_rate, total_steps=steps, pct_start=0.25)
    model.train()
    for step in range(steps):
        inputs, targets = batches(step)
        loss = loss_of(model(inputs), targets)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
    return model.eval()


def fresh_batches(seed: int, easy: bool = False, per_chunk: int = 4096,
                  batch: int = 128) -> Callable[[int], Tuple[torch.Tensor, torch.Tensor]]:
    """Training batches drawn afresh, chunk by chunk, from ``seed``: no image is seen twice."""
    chunk: List[Tuple[torch.Tensor, torch.Tensor]] = []
    per = per_chunk // batch

    def batch_at(step: int) -> Tuple[torch.Tensor, torch.Tensor]:
        index, within = divmod(step, per)
        if within == 0 or not chunk:
            chunk[:] = [images(per_chunk, seed * 100_003 + index, easy)]
        x, y = chunk[0]
        return x[within * batch:(within + 1) * batch], y[within * batch:(within + 1) * batch]

    return batch_at


def trained_model(seed: int, task: str = "hard", log: Callable[[str], None] = print,
                  steps: Optional[int] = None) -> nn.Module:
    """The task's net trained from ``seed``, from the cache when it was trained before.

    "hard": :class:`TaskNet`, 4 epochs of 16,384 images; "easy": the bundled
    ``residual_net`` on the easy task, 3 epochs of 16,384. ``steps`` trains
    for that many batches of 128 instead, cached under a name of its own.
    """
    from vorn.pruning.example_models import residual_net

    factory, epochs, per_epoch = (task_net, 4, 16384) if task == "hard" else (residual_net, 3, 16384)
    path = weights_path(seed, task, steps)
    torch.manual_seed(seed)
    model = factory()
    if path.exists():
        model.load_state_dict(torch.load(path, weights_only=True))
        return model
    start = time.monotonic()
    train(model, steps or epochs * per_epoch // 128, fresh_batches(seed, task == "easy"), 0.2)
    CACHE.mkdir(exist_ok=True)
    torch.save(model.state_dict(), path)
    log(f"trained the {task} task's net from seed {seed} in {time.monotonic() - start:.0f} s")
    return model


def weights_path(seed: int, task: str = "hard", steps: Optional[int] = None) -> Path:
    """Where :func:`trained_model` caches the state_dict it trains."""
    if steps is not None:
        return CACHE / f"{'task_net' if task == 'hard' else 'easy_residual'}_seed{seed}_{steps}_steps.pt"
    return CACHE / (f"task_net_seed{seed}_e4x16384.pt" if task == "hard" else f"easy_residual_seed{seed}.pt")


def accuracy(model: nn.Module, inputs: torch.Tensor, labels: torch.Tensor, batch: int = 512) -> float:
    model.eval()
    with torch.no_grad():
        right = sum(int((model(inputs[i:i + batch]).argmax(1) == labels[i:i + batch]).sum())
                    for i in range(0, len(inputs), batch))
    return right / len(inputs)


def chunks(inputs: torch.Tensor, labels: torch.Tensor, batch: int) -> Iterator[Tuple[torch.Tensor, torch.Tensor]]:
    for i in range(0, len(inputs), batch):
        yield inputs[i:i + batch], labels[i:i + batch]


def main(argv: Optional[Sequence[str]] = None) -> None:
    """Trains the net (or finds it in the cache) and prints where its state_dict is."""
    parser = argparse.ArgumentParser(description="Train the benchmark's net of the hard task, as bench_data_aware.py "
                                     "does, and save its state_dict in bench/.cache (kept for later runs).")
    parser.add_argument("--seed", type=int, default=0, help="seed of the initial weights and the images (default 0)")
    parser.add_argument("--steps", type=int, default=None,
                        help="batches of 128 to train on, at least 8 (default: the benchmark's 4 epochs of 16,384 images, 512)")
    args = parser.parse_args(argv)
    if args.steps is not None and args.steps < 8:
        parser.error("--steps must be at least 8: the learning-rate schedule warms up over a quarter of them")
    trained_model(args.seed, steps=args.steps)
    print(weights_path(args.seed, steps=args.steps))


if __name__ == "__main__":
    main()
