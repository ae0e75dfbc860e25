"""Channel criteria, refit and recovery on a pretrained network from the hub.

timm's ImageNet ResNet-18 (``resnet18.a1_in1k``, downloaded from the hub),
fine-tuned to the 16 classes of shapes and textures at 64 px
(pretrained_task.py; cached outside the repository). For each fine-tuning
seed and kept share of FLOPs, every gate is pruned at one equal rate,
FLOP-matched (within 0.5 %), its channels chosen by each criterion
(magnitude, activation, taylor, reconstruction; the data criteria on the
2,048 calibration images, no labels). Every arm's batch norms are
re-estimated on the same 2,048 calibration images (16 batches of 128); test
accuracy on 2,000 held-out images no step saw:

- "cut": pruned, batch norms re-estimated;
- "refit": pruned, the layers reading cut channels refitted
  (``ConsumerRefit``, one per model, reused by every criterion), no
  re-estimation afterwards;
- "refit + BN": the same, then re-estimated;
- "+ N steps": ``recover`` for N steps (distillation from the unpruned
  model on the calibration batches, no labels; defaults otherwise) after
  "refit + BN", or after "cut" where there is no refit;
- Torch-Pruning's MetaPruner with L2 magnitude importance, uniform and
  global, its ratio bisected to the same FLOPs, re-estimated, and with the
  same recovery.

    python bench/bench_pretrained.py                   # seeds 0 1, 50 % and 30 % kept, 300 steps
    python bench/bench_pretrained.py --seeds 0 --kept 0.5 --recover-steps 100
"""

import argparse
import copy
import os
import sys
import time
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

import torch
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data_aware_task as task  # noqa: E402
import pretrained_task  # noqa: E402

import torch_pruning as tp  # noqa: E402
from vorn.pruning.batch_norm import reestimate_batch_norm  # noqa: E402
from vorn.pruning.compensation import ConsumerRefit, recover  # noqa: E402
from vorn.pruning.prune import prune_model  # noqa: E402
from vorn.pruning.pruning_info import ModelPruningInfo  # noqa: E402
from vorn.pruning.search import candidates, rates  # noqa: E402

SIZE = pretrained_task.SIZE
CRITERIA = ("magnitude", "activation", "taylor", "reconstruction")


class Bench:
    def __init__(self, seed: int, args: argparse.Namespace) -> None:
        self.seed, self.args = seed, args
        self.model = pretrained_task.fine_tuned_model(seed, log=lambda line: print(line, file=sys.stderr))
        inputs, labels = pretrained_task.images(2048, 10_000 + seed)
        self.batches = [inputs[i:i + 128] for i in range(0, 2048, 128)]
        self.test = pretrained_task.images(2000, 30_000 + seed)
        self.example = torch.randn(1, 3, SIZE, SIZE)
        start = time.monotonic()
        self.infos = {c: ModelPruningInfo.from_model(self.model, self.example, calibration_batches=None if c == "magnitude" else self.batches,
                                                     criterion=c) for c in CRITERIA}
        self.criteria_seconds = time.monotonic() - start
        start = time.monotonic()
        self.refit = ConsumerRefit(self.model, self.infos["magnitude"], self.batches)
        self.refit_setup_seconds = time.monotonic() - start
        self.unpruned_mflops = rates.mflops(self.model, SIZE)

    def accuracy(self, model: nn.Module) -> float:
        return task.accuracy(model, *self.test)

    def reestimated(self, model: nn.Module) -> nn.Module:
        reestimate_batch_norm(model, self.batches)
        return model.eval()

    def recovered(self, model: nn.Module) -> nn.Module:
        result = recover(model, self.model, self.batches, self.args.recover_steps)
        return result.model.eval()

    def counts_for(self, kept: float) -> Sequence[int]:
        info = self.infos["magnitude"]

        def mflops_of(counts: Sequence[int]) -> float:
            return rates.mflops(prune_model(self.model, info, rates.labels_for_counts(info, counts)), SIZE)

        target = self.unpruned_mflops * kept
        rate = rates.equal_rate_for(info, target, lambda labels: rates.mflops(prune_model(self.model, info, labels), SIZE))
        matching = candidates.Matching(info, mflops_of, target)
        counts = matching.matched(rates.equal_rate_counts(info, rate))
        assert matching.within(counts), (mflops_of(counts), target)
        return counts

    def row(self, kept: float) -> Dict[str, float]:
        figures: Dict[str, float] = {"unpruned": self.accuracy(self.model)}
        counts = self.counts_for(kept)
        steps = self.args.recover_steps
        for criterion in CRITERIA:
            info = self.infos[criterion]
            labels = rates.labels_for_counts(info, counts)
            cut = prune_model(self.model, info, labels)
            figures[f"{criterion} as cut"] = self.accuracy(cut)
            cut_bn = self.reestimated(copy.deepcopy(cut))
            figures[f"{criterion} cut"] = self.accuracy(cut_bn)
            refitted = copy.deepcopy(cut)
            report = self.refit.refit(refitted, labels)
            figures[f"{criterion} refit seconds"] = report.seconds
            figures[f"{criterion} refitted layers"] = report.refitted
            figures[f"{criterion} refit"] = self.accuracy(refitted)
            refitted_bn = self.reestimated(refitted)
            figures[f"{criterion} refit + BN"] = self.accuracy(refitted_bn)
            if steps:
                figures[f"{criterion} refit + BN + steps"] = self.accuracy(self.recovered(refitted_bn))
                if criterion == "activation":
                    figures[f"{criterion} cut + steps"] = self.accuracy(self.recovered(cut_bn))
            log(f"seed {self.seed}, {kept:.0%}, {criterion}: " + ", ".join(
                f"{k.split(' ', 1)[1]} {pretrained_task.cell(k, v)}" for k, v in figures.items() if k.startswith(criterion)))
        for mode in ("uniform", "global"):
            pruned, mflops = self.torch_pruning(kept, mode == "global")
            pruned = self.reestimated(pruned)
            figures[f"TP {mode} cut"] = self.accuracy(pruned)
            figures[f"TP {mode} MFLOPs off"] = (mflops - self.unpruned_mflops * kept) / (self.unpruned_mflops * kept)
            if steps:
                figures[f"TP {mode} cut + steps"] = self.accuracy(self.recovered(pruned))
        return figures

    def torch_pruning(self, kept: float, global_pruning: bool) -> Tuple[nn.Module, float]:
        """MetaPruner with L2 magnitude, its ratio bisected to the FLOP target."""
        target = self.unpruned_mflops * kept

        def pruned_at(ratio: float) -> nn.Module:
            model = copy.deepcopy(self.model)
            pruner = tp.pruner.MetaPruner(model, self.example, importance=tp.importance.MagnitudeImportance(p=2),
                                          pruning_ratio=ratio, global_pruning=global_pruning, ignored_layers=[model.fc],
                                          max_pruning_ratio=0.95)
            pruner.step()
            return model.eval()

        low, high = 0.0, 0.95
        best = (float("inf"), None, 0.0)
        for _ in range(14):
            middle = (low + high) / 2
            model = pruned_at(middle)
            mflops = rates.mflops(model, SIZE)
            if abs(mflops - target) < best[0]:
                best = (abs(mflops - target), model, mflops)
            low, high = (middle, high) if mflops > target else (low, middle)
            if abs(mflops - target) / target < 0.005:
                break
        assert best[1] is not None
        return best[1], best[2]


def log(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--kept", type=float, nargs="+", default=[0.5, 0.3])
    parser.add_argument("--recover-steps", type=int, default=300)
    parser.add_argument("--threads", type=int, default=int(os.environ.get("THREADS", "8")))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    rows = []
    for seed in args.seeds:
        bench = Bench(seed, args)
        log(f"seed {seed}: criteria in {bench.criteria_seconds:.1f} s, the refit's unpruned targets in "
            f"{bench.refit_setup_seconds:.1f} s")
        for kept in args.kept:
            rows.append((seed, kept, bench.row(kept)))
            pretrained_task.print_table(rows, args.recover_steps, "every gate at one FLOP-matched rate")
    pretrained_task.print_table(rows, args.recover_steps, "every gate at one FLOP-matched rate")


if __name__ == "__main__":
    main()
