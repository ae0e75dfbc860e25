"""One screening of a data-aware search, step by step, on one thread.

A screening is what the outer loop pays for every proposal on a worker:
the model cut to a configuration (here the equal rate nearest half the
FLOPs), its batch norms re-estimated on ``--batches`` batches and its
top-1 agreement with the unpruned model taken on as many others
(:class:`vorn.pruning.guided.scoring.Scorer`, as the search makes it).
The bench prints the seconds of the cut alone, of the scorer's whole
model (cut and re-estimated), of the score, and of the whole screening as
a worker runs it (with freed memory kept,
:mod:`vorn.pruning.processes.allocator`), the median of ``--repeats``
runs; run it under ``taskset -c N`` to keep it on one core.

    taskset -c 3 python bench/bench_screening.py                  # timm's resnet50 at 224 px
    taskset -c 3 python bench/bench_screening.py --model resnet18 --size 112
"""

import argparse
import resource
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, List, Tuple

import torch

# timm imports torchvision, whose wheel here is built for another torch (see tests/torchvision_ops.py)
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from torchvision_ops import make_torchvision_importable  # noqa: E402

from vorn.pruning.counting.rates import equal_rate_counts, equal_rate_for, labels_for_counts, mflops  # noqa: E402
from vorn.pruning.guided.on_workers import Passes  # noqa: E402
from vorn.pruning.guided.scoring import Scorer  # noqa: E402
from vorn.pruning.prune import prune_model  # noqa: E402
from vorn.pruning.pruning_info import ModelPruningInfo  # noqa: E402


def timed(work: Callable[[], object], repeats: int) -> Tuple[float, object]:
    seconds, made = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        made = work()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds), made


def half_the_flops(model: torch.nn.Module, info: ModelPruningInfo, size: int) -> List[int]:
    def cost(labels: list) -> float:
        return mflops(prune_model(model=model, pruning_info=info, prune_labels=labels), size)

    rate = equal_rate_for(info, 0.5 * mflops(model, size), cost, steps=8)
    return equal_rate_counts(info, rate)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default="resnet50", help="a timm model name (random weights)")
    parser.add_argument("--size", type=int, default=224)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--batches", type=int, default=8, help="re-estimation batches, and as many scoring ones")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(1)
    make_torchvision_importable()
    import timm  # type: ignore[import-untyped]

    torch.manual_seed(0)
    model = timm.create_model(args.model, pretrained=False).eval()
    generator = torch.Generator().manual_seed(0)
    data = [torch.randn(args.batch_size, 3, args.size, args.size, generator=generator)
            for _ in range(2 * args.batches)]
    info = ModelPruningInfo.from_model(model, data[0][:1])
    counts = half_the_flops(model, info, args.size)
    labels = labels_for_counts(info, counts)
    images = args.batches * args.batch_size
    print(f"one screening: {args.model} at {args.size} px, re-estimated on {images} images, scored on {images}, "
          f"one thread, median of {args.repeats}")
    print(f"  configuration: {mflops(prune_model(model=model, pruning_info=info, prune_labels=labels), args.size):.0f}"
          f" of {mflops(model, args.size):.0f} MFLOPs")
    made, scorer = timed(lambda: Scorer(model, info, data[0::2], data[1::2]), 1)
    print(f"  scorer made (the unpruned model's outputs): {made:7.2f} s")
    cut, _ = timed(lambda: prune_model(model=model, pruning_info=info, prune_labels=labels), args.repeats)
    print(f"  cut alone:                                  {cut:7.2f} s")
    pruned_seconds, pruned = timed(lambda: scorer.pruned(counts), args.repeats)
    print(f"  cut and re-estimated (Scorer.pruned):       {pruned_seconds:7.2f} s")
    scored, score = timed(lambda: scorer.score(pruned), args.repeats)
    print(f"  scored (Scorer.score):                      {scored:7.2f} s   (agreement {score:.4f})")
    print(f"  one screening, the two above:               {pruned_seconds + scored:7.2f} s")
    passes = Passes(lambda item: counts, scorer, scorer)
    worker, _ = timed(lambda: passes(("screen", counts)), args.repeats)
    print(f"  one screening as a worker runs it (Passes): {worker:7.2f} s")
    print(f"  peak memory of this process:                {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:7.0f} MB")


if __name__ == "__main__":
    main()
