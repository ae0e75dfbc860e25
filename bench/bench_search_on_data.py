"""The whole search on data, as saved, on the pretrained bench network.

timm's ImageNet ResNet-18 fine-tuned to the 64 px task of
``bench_pretrained.py`` (the same cached weights, calibration and test
images). For each fine-tuning seed and kept share of FLOPs:

- "search, defaults": ``run_search`` with the 2,048 calibration images as
  ``data`` (no labels) and default options otherwise (taylor, refit, the
  refitted model not re-estimated); test accuracy of the saved file;
- "equal rate, the same steps": every gate at the rate the search's own
  equal-rate candidate has, its channels chosen by the same criterion, cut
  and refitted the same way (what the search's ranking scores it as);
- "search, magnitude, no refit": the old default with data (magnitude,
  cut, re-estimated), for the cost and the accuracy;
- with ``--recover-steps N``: the default search with N recovery steps, and
  the equal rate given the same ``recover``.

The search's wall time is given for each search arm, with the refit's
seconds on the saved model.

    python bench/bench_search_on_data.py                         # seeds 0 1, 50 % and 30 % kept
    python bench/bench_search_on_data.py --seeds 0 --kept 0.5 --recover-steps 300
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Tuple

import torch
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data_aware_task as task  # noqa: E402
import pretrained_task  # noqa: E402

from vorn.pruning.compensation import ConsumerRefit, recover  # noqa: E402
from vorn.pruning.counting.rates import labels_for_counts  # noqa: E402
from vorn.pruning.guided import search as guided_search  # noqa: E402
from vorn.pruning.prune import load_pruned, prune_model  # noqa: E402
from vorn.pruning.pruning_info import ModelPruningInfo  # noqa: E402
from vorn.pruning.runs.run import run_search  # noqa: E402

SIZE = pretrained_task.SIZE


def log(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, seed: int, args: argparse.Namespace) -> None:
        self.seed, self.args = seed, args
        self.model = pretrained_task.fine_tuned_model(seed, log=log)
        inputs, _ = pretrained_task.images(2048, 10_000 + seed)
        self.batches = [inputs[i:i + 128] for i in range(0, 2048, 128)]
        self.test = pretrained_task.images(2000, 30_000 + seed)
        self.example = torch.randn(1, 3, SIZE, SIZE)

    def accuracy(self, model: nn.Module) -> float:
        return task.accuracy(model, *self.test)

    def search(self, kept: float, **options: Any) -> Tuple[nn.Module, Any, float]:
        with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(io.StringIO()):
            start = time.monotonic()
            result = run_search(self.model, size=SIZE, flops_ratio=1 - kept, data=self.batches, seed=self.seed,
                                workers=self.args.workers, output=folder, progress=False, charts=False, **options)
            seconds = time.monotonic() - start
            saved = load_pruned(self.model, self.example, Path(folder) / "pruned_model.pt")
        return saved.eval(), result, seconds

    def equal_rate(self, result: Any) -> nn.Module:
        """The search's equal-rate candidate, made with the same steps as the search's ranking makes it."""
        outcome = result.guided
        info = ModelPruningInfo.from_model(self.model, self.example, calibration_batches=self.batches,
                                           criterion=outcome.criterion)
        labels = labels_for_counts(info, outcome.equal_rate.counts)
        pruned = prune_model(self.model, info, labels).eval()
        ConsumerRefit(self.model, info, self.batches, seed=self.seed).refit(pruned, labels)
        return pruned

    def row(self, kept: float) -> Dict[str, float]:
        figures: Dict[str, float] = {"unpruned": self.accuracy(self.model)}
        saved, result, seconds = self.search(kept)
        outcome = result.guided
        figures["search, defaults"] = self.accuracy(saved)
        figures["search, defaults: seconds"] = seconds
        figures["search, defaults: refit seconds"] = (outcome.refit or {}).get("seconds", 0.0)
        figures["search, defaults: layers refitted"] = (outcome.refit or {}).get("refitted", 0)
        log(f"seed {self.seed}, {kept:.0%}: search {figures['search, defaults']:.3f} in {seconds:.0f} s "
            f"(chosen {outcome.chosen.name}, steps {outcome.steps})")
        equal = self.equal_rate(result)
        figures["equal rate, the same steps"] = self.accuracy(equal)
        if not self.args.no_old:
            old, _, old_seconds = self.search(kept, criterion="magnitude", refit=False)
            figures["search, magnitude, no refit"] = self.accuracy(old)
            figures["search, magnitude, no refit: seconds"] = old_seconds
        steps = self.args.recover_steps
        if steps:
            recovered, _, recovered_seconds = self.search(kept, recover_steps=steps)
            figures["search, defaults + steps"] = self.accuracy(recovered)
            figures["search, defaults + steps: seconds"] = recovered_seconds
            figures["equal rate + steps"] = self.accuracy(recover(equal, self.model, self.batches, steps).model.eval())
        log(f"seed {self.seed}, {kept:.0%}: " + ", ".join(f"{k} {pretrained_task.cell(k, v)}" for k, v in figures.items()))
        return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--kept", type=float, nargs="+", default=[0.5, 0.3])
    parser.add_argument("--recover-steps", type=int, default=0)
    parser.add_argument("--workers", type=int, default=int(os.environ.get("WORKERS", "8")))
    parser.add_argument("--no-old", action="store_true", help="skip the old default's search")
    parser.add_argument("--screening-positions", type=int, default=guided_search.SCREENING_POSITIONS,
                        help="positions per layer of the screening's refit; 0: screening without refit")
    args = parser.parse_args()
    guided_search.SCREENING_POSITIONS = args.screening_positions  # the forked workers inherit it
    rows = []
    for seed in args.seeds:
        bench = Bench(seed, args)
        for kept in args.kept:
            rows.append((seed, kept, bench.row(kept)))
            pretrained_task.print_table(rows, args.recover_steps, "pruned by the search on data")


if __name__ == "__main__":
    main()
