"""The task of bench_pretrained.py: timm's ImageNet ResNet-18 fine-tuned to
the 16 classes of data_aware_task.py's shapes and textures, drawn at 64 px.

The fine-tuned weights are cached outside the repository, in
``$VORN_BENCH_CACHE`` (by default ``~/.cache/vorn-bench``); the hub's own
cache keeps the downloaded weights. Nothing is committed.
"""

import os
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import torch
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data_aware_task as task  # noqa: E402
import hub_models  # noqa: E402

MODEL = "resnet18.a1_in1k"
SIZE = 64
CLASSES = task.CLASSES
CACHE = Path(os.environ.get("VORN_BENCH_CACHE", Path.home() / ".cache" / "vorn-bench"))
FINE_TUNE_IMAGES = 3 * 16384
BATCH = 128


def images(count: int, seed: int) -> Tuple[torch.Tensor, torch.Tensor]:
    return task.images(count, seed, size=SIZE)


def fresh_batches(seed: int, per_chunk: int = 4096) -> Callable[[int], Tuple[torch.Tensor, torch.Tensor]]:
    """Training batches drawn afresh, chunk by chunk, from ``seed``: no image is seen twice."""
    chunk: List[Tuple[torch.Tensor, torch.Tensor]] = []
    per = per_chunk // BATCH

    def batch_at(step: int) -> Tuple[torch.Tensor, torch.Tensor]:
        index, within = divmod(step, per)
        if within == 0 or not chunk:
            chunk[:] = [images(per_chunk, seed * 100_003 + index)]
        x, y = chunk[0]
        return x[within * BATCH:(within + 1) * BATCH], y[within * BATCH:(within + 1) * BATCH]

    return batch_at


def fine_tuned_model(seed: int, log: Callable[[str], None] = print) -> nn.Module:
    """The pretrained net with a 16-class head, fine-tuned from ``seed`` (cached)."""
    torch.manual_seed(seed)
    model = hub_models.pretrained(MODEL, CLASSES)
    path = CACHE / f"{MODEL}_shapes{SIZE}_seed{seed}_{FINE_TUNE_IMAGES}.pt"
    if path.exists():
        model.load_state_dict(torch.load(path, weights_only=True))
        return model.eval()
    start = time.monotonic()
    task.train(model, FINE_TUNE_IMAGES // BATCH, fresh_batches(60_000 + seed), 0.05)
    CACHE.mkdir(parents=True, exist_ok=True)
    torch.save(model.state_dict(), path)
    log(f"fine-tuned {MODEL} to the {SIZE} px task from seed {seed} in {time.monotonic() - start:.0f} s")
    return model.eval()


if __name__ == "__main__":
    torch.set_num_threads(int(os.environ.get("THREADS", "8")))
    for seed in map(int, sys.argv[1:] or ["0"]):
        model = fine_tuned_model(seed)
        test = images(2000, 30_000 + seed)
        print(f"seed {seed}: test accuracy {task.accuracy(model, *test):.3f}")


def cell(key: str, value: float) -> str:
    """A bench's figure as its name says it is: seconds, a count of layers, a signed share, else an accuracy in %."""
    if key.endswith("seconds"):
        return f"{value:.1f} s"
    if key.endswith("layers") or key.endswith("refitted"):
        return f"{value:.0f}"
    if key.endswith("off"):
        return f"{100 * value:+.2f} %"
    return f"{100 * value:.1f}"


def print_table(rows: List[Tuple[int, float, Dict[str, float]]], steps: int, pruned_by: str) -> None:
    """A markdown table of ``rows`` (seed, kept share of the FLOPs, figures by arm): an arm a row,
    each kept share a column, every seed's figure and then their mean."""
    kepts = sorted({kept for _, kept, _ in rows}, reverse=True)
    seeds = sorted({seed for seed, _, _ in rows})
    keys = list(dict.fromkeys(key for _, _, figures in rows for key in figures))
    print(f"\nTest accuracy (%) of {MODEL} on the 64 px task, {pruned_by}; "
          f"seeds {', '.join(map(str, seeds))} (each, then the mean); 'steps' = {steps} recovery steps\n")
    print("| arm | " + " | ".join(f"{kept:.0%} kept" for kept in kepts) + " |")
    print("|---|" + "---|" * len(kepts))
    for key in keys:
        cells = []
        for kept in kepts:
            values = [figures[key] for _, k, figures in rows if k == kept and key in figures]
            each = " / ".join(cell(key, v) for v in values)
            cells.append(each + (f" (mean {cell(key, statistics.mean(values))})" if len(values) > 1 else ""))
        print(f"| {key.replace('steps', f'{steps} steps')} | " + " | ".join(cells) + " |")
    sys.stdout.flush()
