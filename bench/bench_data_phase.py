"""The data phase of a search given data, on one worker and on several.

The data phase is what ``run_search`` does after the search without data:
the proposal searches, the screening of every proposal and the final
ranking on all the data (``result.guided.seconds``, which includes starting
the pool). Each run is the same ``run_search`` call (same seed, same
batches) with only ``--workers`` changed; the bench checks that every run
chose the same configuration with the same scores, and prints the data
phase's time, its speed-up over one worker and the parallel efficiency
(speed-up per worker).

    python bench/bench_data_phase.py                          # the bundled residual net, 64 px, 256 images
    python bench/bench_data_phase.py --model resnet18 --size 112
    python bench/bench_data_phase.py --workers 1 4 8 --images 512 --candidates 40
"""

import argparse
import contextlib
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path
from typing import Any, Dict, List, Tuple

import torch

from vorn.pruning import run_search
from vorn.pruning.example_models import residual_net


def timm_model(name: str) -> torch.nn.Module:
    """timm's ``name``, its weights as timm initialises them (the time does not depend on them)."""
    # timm imports torchvision, whose wheel here is a CUDA build that does not
    # import beside the CPU torch until its two missing op schemas are defined
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    import torchvision_ops

    torchvision_ops.make_torchvision_importable()
    import timm  # type: ignore[import-untyped]

    return timm.create_model(name, pretrained=False).eval()


def calibration(images: int, size: int, batch: int) -> List[torch.Tensor]:
    generator = torch.Generator().manual_seed(0)
    return [torch.randn(min(batch, images - start), 3, size, size, generator=generator)
            for start in range(0, images, batch)]


def run(model: torch.nn.Module, data: List[torch.Tensor], workers: int,
        args: argparse.Namespace) -> Tuple[float, float, Any]:
    """The data phase's seconds, the whole run's and the run's outcome on data."""
    with tempfile.TemporaryDirectory() as output, open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        start = time.monotonic()
        result = run_search(model, model_name=args.model, size=args.size, flops_ratio=0.5, seed=1, output=output,
                            workers=workers, progress=args.progress, charts=False, data=data,
                            candidates=args.candidates)
        total = time.monotonic() - start
    return result.guided.seconds, total, result.guided


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default="residual", help="'residual' (bundled) or a timm model name")
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--images", type=int, default=256)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--candidates", type=int, default=40)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--progress", action="store_true", help="the runs' progress on standard error")
    args = parser.parse_args()
    # each run's module search makes DEAP's classes again, as the module always does
    warnings.filterwarnings("ignore", "A class named", RuntimeWarning)

    torch.manual_seed(0)
    model = residual_net() if args.model == "residual" else timm_model(args.model)
    data = calibration(args.images, args.size, args.batch_size)
    print(f"data phase of run_search: {args.model} at {args.size} px, {args.images} images in batches of "
          f"{args.batch_size}, {args.candidates} candidates screened, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    rows: Dict[int, Tuple[float, float]] = {}
    first = None
    for workers in args.workers:
        phase, total, outcome = run(model, data, workers, args)
        choice = [(c.name, c.counts, c.score, c.screening) for c in outcome.candidates], outcome.chosen.name
        if first is None:
            first = choice
        assert choice == first, f"{workers} workers chose otherwise than {args.workers[0]}"
        rows[workers] = phase, total
        print(f"  {workers:2d} workers: data phase {phase:6.1f} s (whole run {total:6.1f} s), "
              f"{outcome.screened} screened, {len(outcome.candidates)} ranked, chose {outcome.chosen.name}")
    least = args.workers[0]
    base = rows[least][0]
    print(f"\n| workers | data phase | share of {least} worker(s)' time | speed-up | efficiency per worker |")
    print("|---|---|---|---|---|")
    for workers, (phase, _) in rows.items():
        speed_up = base / phase
        print(f"| {workers} | {phase:.1f} s | {phase / base:.2f} | {speed_up:.2f} | {speed_up * least / workers:.2f} |")
    print("\nThe same configuration and scores were chosen on every number of workers.")


if __name__ == "__main__":
    main()
