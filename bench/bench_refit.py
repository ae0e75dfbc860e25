"""One refit of a pruned pretrained ResNet-50: the forwards from the image against the paused forwards.

timm's ``resnet50.a1_in1k`` from the hub at 224 px, every gate pruned at
one equal rate (magnitude criterion) to about half its FLOPs; 512
random-normal images in 16 batches of 32; PyTorch on ``--threads``
threads (one, as on the search's workers). One ``ConsumerRefit`` serves
both paths, each on its own copy of the pruned model:

- "from the image": every consumer's rows from a forward of the whole
  model from each batch it needs, stopped at it (the refit before the
  paused forwards, kept for comparison);
- "paused": ``ConsumerRefit.refit``, one forward per batch held at each
  consumer until it is refitted.

Printed: the held memory the refit estimates (on the unpruned model and
on the cut), the seconds of each, the peak memory each adds to the process
(resident set, sampled), the largest weight difference between the two
refitted models, and whether their reports agree.

    python bench/bench_refit.py                  # both paths (the first takes tens of minutes)
    python bench/bench_refit.py --paused-only
    python bench/bench_refit.py --model timm/resnet18.a1_in1k --size 64 --images 2048 --batch-size 128
"""

import argparse
import copy
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Tuple

import torch

# timm imports torchvision, whose wheel here is built for another torch: the
# tests' helper defines the two operator schemas its import needs (see there)
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from torchvision_ops import make_torchvision_importable  # noqa: E402

make_torchvision_importable()

from vorn.pruning.compensation import ConsumerRefit, RefitReport  # noqa: E402
from vorn.pruning.counting import rates  # noqa: E402
from vorn.pruning.models import load_model  # noqa: E402
from vorn.pruning.processes.allocator import give_back_free_memory  # noqa: E402
from vorn.pruning.prune import prune_model  # noqa: E402
from vorn.pruning.pruning_info import ModelPruningInfo  # noqa: E402


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def measured(call: Callable[[], Any]) -> Tuple[Any, float, int]:
    """``call()``'s result, seconds and the peak resident memory it added (sampled every 20 ms),
    from what the process holds once the allocator has given back what it keeps free (else
    the second call measured would reuse what the first freed and look smaller)."""
    give_back_free_memory()
    base, peak, running = resident_bytes(), [0], [True]

    def sample() -> None:
        while running[0]:
            peak[0] = max(peak[0], resident_bytes())
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.monotonic()
    try:
        result = call()
    finally:
        seconds = time.monotonic() - start
        running[0] = False
        sampler.join()
    return result, seconds, max(0, peak[0] - base)


def same_report(a: RefitReport, b: RefitReport) -> bool:
    decisions = [(layer.name, layer.kept) for layer in a.layers] == [(layer.name, layer.kept) for layer in b.layers]
    return decisions and a.left_alone == b.left_alone


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default="timm/resnet50.a1_in1k")
    parser.add_argument("--size", type=int, default=224)
    parser.add_argument("--kept", type=float, default=0.5, help="share of the FLOPs kept")
    parser.add_argument("--images", type=int, default=512)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--paused-only", action="store_true", help="skip the forwards from the image")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    model = load_model(f"hub:{args.model}").eval()
    size = args.size
    example = torch.randn(1, 3, size, size)
    info = ModelPruningInfo.from_model(model, example)
    target = rates.mflops(model, size) * args.kept
    rate = rates.equal_rate_for(info, target, lambda labels: rates.mflops(prune_model(model, info, labels), size), steps=12)
    labels = rates.labels_for_counts(info, rates.equal_rate_counts(info, rate))
    pruned = prune_model(model, info, labels)
    generator = torch.Generator().manual_seed(0)
    batches = [torch.randn(args.batch_size, 3, size, size, generator=generator)
               for _ in range(args.images // args.batch_size)]
    print(f"{args.model} at {size} px, equal rate {rate:.3f}: {rates.mflops(pruned, size):.0f} of "
          f"{rates.mflops(model, size):.0f} MFLOPs; {len(batches)} batches of {args.batch_size}; "
          f"{torch.get_num_threads()} torch thread(s)")
    refit, seconds, _ = measured(lambda: ConsumerRefit(model, info, batches))
    print(f"   ConsumerRefit(...): {seconds:7.1f} s; a refit's held memory estimated at {refit.held_bytes / 2**30:.2f} GB "
          f"on the unpruned model, {refit.held_bytes_of(pruned, labels) / 2**30:.2f} GB on this cut")
    plain_model, paused_model = copy.deepcopy(pruned), copy.deepcopy(pruned)
    if not args.paused_only:
        plain, seconds, memory = measured(lambda: refit._refit(plain_model, labels, paused=False))
        print(f"   from the image:     {seconds:7.1f} s, peak +{memory / 2**30:.2f} GB; {plain}")
    paused, seconds, memory = measured(lambda: refit.refit(paused_model, labels))
    print(f"   paused:             {seconds:7.1f} s, peak +{memory / 2**30:.2f} GB; {paused}")
    if args.paused_only:
        return
    state = paused_model.state_dict()
    difference = max(float((tensor - state[name]).abs().max()) for name, tensor in plain_model.state_dict().items()
                     if tensor.is_floating_point() and tensor.numel())
    print(f"   largest weight difference {difference:.2e}; reports agree: {same_report(plain, paused)}")


if __name__ == "__main__":
    main()
