"""Pretrained networks from the hub, pruned as a user would: figures for docs/pruning-a-model-from-the-hub.md.

1. A data-aware search of ResNet-50 at 224 px on a folder of 512 images
   (preprocessed as the model's own configuration says), beside the
   data-free search of the same model and target, both on ``--workers``
   processes: the seconds of each whole ``run_search`` call, and what the
   data-aware one chose.
2. Measured CPU latency against FLOPs: ResNet-18 and ResNet-50 searched
   without data to 50 % and 30 % of their FLOPs, the saved model timed
   against the unpruned one at batch 1 and ``--batch-size`` (the run's own
   latency measurement: median after warm-up, one thread).

No data set can be downloaded here, so the images are rendered: four
classes of procedurally drawn pictures (discs, boxes, stripes, blobs) on
noisy gradients, 256 px, PNG, in class subfolders of a temporary folder.
The pretrained models come from the hub (HF_ENDPOINT and HF_HUB_* as set).

    python bench/bench_hub.py                           # both parts, default models
    python bench/bench_hub.py --part latency --models timm/resnet18.a1_in1k
    python bench/bench_hub.py --part data --candidates 12 --images 512
"""

import argparse
import contextlib
import io
import os
import re
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# timm imports torchvision, whose wheel here is built for another torch: the
# tests' helper defines the two operator schemas its import needs (see there)
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from torchvision_ops import make_torchvision_importable  # noqa: E402

make_torchvision_importable()

from vorn.pruning.data.images import image_folder_batches  # noqa: E402
from vorn.pruning.models import load_model  # noqa: E402
from vorn.pruning.models.hub import hub_input_config  # noqa: E402
from vorn.pruning.options import SearchOptions  # noqa: E402
from vorn.pruning.processes.cores import available_cores  # noqa: E402
from vorn.pruning.runs.run import run_search  # noqa: E402

CLASSES = ("discs", "boxes", "stripes", "blobs")


def render_images(folder: Path, count: int, size: int = 256, seed: int = 0) -> Path:
    """``count`` pictures, the classes in turn, as PNG files in class subfolders of ``folder``."""
    from PIL import Image, ImageDraw

    generator = np.random.default_rng(seed)
    for number in range(count):
        kind = CLASSES[number % len(CLASSES)]
        top, bottom = generator.integers(0, 256, 3), generator.integers(0, 256, 3)
        ramp = np.linspace(0.0, 1.0, size)[:, None, None]
        pixels = (top * (1 - ramp) + bottom * ramp) * np.ones((1, size, 1))
        pixels = np.clip(pixels + generator.normal(0, 12, (size, size, 3)), 0, 255).astype(np.uint8)
        image = Image.fromarray(pixels)
        draw = ImageDraw.Draw(image)
        for _ in range(int(generator.integers(2, 6))):
            x, y = generator.integers(0, size, 2)
            r = int(generator.integers(size // 12, size // 4))
            colour = tuple(int(c) for c in generator.integers(0, 256, 3))
            if kind == "discs":
                draw.ellipse((x - r, y - r, x + r, y + r), fill=colour)
            elif kind == "boxes":
                draw.rectangle((x - r, y - r // 2, x + r, y + r // 2), fill=colour)
            elif kind == "stripes":
                for offset in range(-size, size, max(4, r // 3) * 2):
                    draw.line((offset + x, 0, offset + x + size // 2, size), fill=colour, width=max(2, r // 6))
                break
            else:
                points = [(int(x + r * np.cos(a) * generator.uniform(0.5, 1.2)),
                           int(y + r * np.sin(a) * generator.uniform(0.5, 1.2))) for a in np.linspace(0, 2 * np.pi, 9)]
                draw.polygon(points, fill=colour)
        target = folder / kind
        target.mkdir(parents=True, exist_ok=True)
        image.save(target / f"{number:04d}.png")
    return folder


def quiet_search(model, options: SearchOptions, **overrides):
    """run_search with its report and progress kept off the bench's output; (result, seconds, progress)."""
    start = time.monotonic()
    report = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(report):
        result = run_search(model, options, progress=True, charts=False, **overrides)
    return result, time.monotonic() - start, report.getvalue()


def phase_seconds(report: str) -> str:
    """The guided search's phases as its report's last progress line of each gives them."""
    last = {}
    for line in report.replace("\r", "\n").splitlines():
        found = re.search(r"guided search: (screening|ranking on all the data) .* (\d+) s elapsed", line)
        if found:
            last[found.group(1)] = found.group(2)
    return ", ".join(f"{phase} {seconds} s" for phase, seconds in last.items())


def data_part(args: argparse.Namespace, scratch: Path) -> None:
    name = args.data_model
    config = hub_input_config(name)
    print(f"== data-aware search of {name} at {config.input_size[1]} px on {args.images} rendered images, "
          f"{args.workers} workers, {args.candidates} candidates")
    folder = render_images(scratch / "images", args.images)
    start = time.monotonic()
    batches = image_folder_batches(folder, config=config, batch_size=args.batch_size, limit=args.images)
    print(f"   images read and preprocessed: {time.monotonic() - start:.1f} s ({len(batches)} batches)")
    model = load_model(f"hub:{name}")
    options = SearchOptions(model_name=f"hub:{name}", size=config.input_size[1], workers=args.workers,
                            flops_ratio=0.5, latency=False)
    free, free_seconds, _ = quiet_search(model, options, output=scratch / "free")
    aware, aware_seconds, report = quiet_search(model, options, output=scratch / "aware", data=batches,
                                                candidates=args.candidates)
    outcome = aware.guided
    print(f"   data-free:  {free_seconds:7.1f} s, {free.found_mflops:.1f} MFLOPs of {free.unpruned_mflops:.1f}")
    print(f"   data-aware: {aware_seconds:7.1f} s, {aware.found_mflops:.1f} MFLOPs; data phase {outcome.seconds:.1f} s; "
          f"{outcome.score_kind}: chosen {outcome.chosen.score:.4f} ({outcome.chosen.name}), "
          f"equal rate {outcome.equal_rate.score:.4f}")
    print(f"   of the data phase: {phase_seconds(report)}")


def latency_part(args: argparse.Namespace, scratch: Path) -> None:
    print(f"== measured CPU speed-up against the FLOP ratio (data-free searches, {args.workers} workers; "
          f"latency on 1 thread, batch 1 and {args.batch_size})")
    print(f"   {'model':<26s} {'kept FLOPs':>10s} {'MFLOPs':>9s} {'FLOP ratio':>10s} "
          f"{'speed-up b1':>11s} {'speed-up b' + str(args.batch_size):>12s} {'ms b1':>13s}")
    for name in args.models:
        size = hub_input_config(name).input_size[1]
        model = load_model(f"hub:{name}")
        options = SearchOptions(model_name=name, size=size, workers=args.workers, latency_batch_size=args.batch_size)
        for kept in args.kept:
            result, _, _ = quiet_search(model, options, flops_ratio=1.0 - kept, output=scratch / f"{name}-{kept}")
            latency = result.latency
            speed_up = latency.speed_up
            print(f"   {name:<26s} {kept:10.0%} {result.found_mflops:9.0f} {result.unpruned_mflops / result.found_mflops:9.2f}x "
                  f"{speed_up[1]:10.2f}x {speed_up[args.batch_size]:11.2f}x "
                  f"{latency.unpruned.milliseconds[1]:6.1f}->{latency.pruned.milliseconds[1]:.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--part", choices=("data", "latency", "both"), default="both")
    parser.add_argument("--data-model", default="timm/resnet50.a1_in1k")
    parser.add_argument("--models", nargs="+", default=["timm/resnet18.a1_in1k", "timm/resnet50.a1_in1k"])
    parser.add_argument("--kept", nargs="+", type=float, default=[0.5, 0.3])
    parser.add_argument("--images", type=int, default=512)
    parser.add_argument("--candidates", type=int, default=SearchOptions().candidates)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--workers", type=int, default=available_cores())
    args = parser.parse_args()
    print(f"{available_cores()} cores this process may use, {os.cpu_count()} on the machine")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-hub-") as scratch:
        if args.part in ("latency", "both"):
            latency_part(args, Path(scratch))
        if args.part in ("data", "both"):
            data_part(args, Path(scratch))


if __name__ == "__main__":
    main()
