"""The search scored on data against pruning every gate alike, on trained models.

For each task, trained seed and kept share of FLOPs, every arm is pruned to
the same FLOP target (within 0.5 %), has its batch norms re-estimated on
the same 4,096 training images (the search's --data, 32 batches of 128)
and is scored on 4,096 held-out test images that no search saw:

- "data-free": the search without data (``run_search`` without data), as
  saved and re-estimated;
- "equal rate": every gate pruned by the same share, FLOP-matched, as cut
  and re-estimated;
- "random (best of 5)": five random FLOP-matched configurations (drawn as
  the search draws its own), the one with the best validation accuracy
  (2,048 validation images);
- "data-aware": ``run_search`` with the 32 batches as data and the
  validation accuracy as its score (``evaluate``), or with ``--score
  agreement`` its default score, the agreement with the unpruned model
  on the 32 batches (no labels);
- after the same fine-tune of every arm (150 steps of SGD on fresh labelled
  training images, then re-estimated again; ``--fine-tune-steps 0`` leaves
  it out);
- "recovered": the data-aware search's saved model with ``recover_steps``
  (distillation from the unpruned model on the 32 batches, no labels).

The time of the data-free and the data-aware search on the same model,
both on ``--workers`` processes (the whole ``run_search`` call, the
data-aware one without its recovery), is shown beside them. The tasks (see
data_aware_task.py): "hard", 16 classes, a 0.7 M-parameter residual CNN;
"easy", 10 classes, the bundled ``residual_net``. Trained models are kept
in bench/.cache, so a second run skips training.

    python bench/bench_data_aware.py                      # hard task, seeds 0 1 2, 50 % and 30 % kept
    python bench/bench_data_aware.py --task easy --seeds 0
    python bench/bench_data_aware.py --quick              # one seed, 50 %, 12 candidates, short fine-tune
    python bench/bench_data_aware.py --score agreement --fine-tune-steps 0 --recover-steps 0
"""

import argparse
import contextlib
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data_aware_task as task  # noqa: E402

from vorn.pruning.batch_norm import reestimate_batch_norm  # noqa: E402
from vorn.pruning.example_models import example_input  # noqa: E402
from vorn.pruning.prune import load_pruned, prune_model  # noqa: E402
from vorn.pruning.pruning_info import ModelPruningInfo  # noqa: E402
from vorn.pruning import run_search  # noqa: E402
from vorn.pruning.counting import rates  # noqa: E402
from vorn.pruning.guided import candidates  # noqa: E402

THREADS = 4  # for training and scoring here; the searches run one thread per process


def labelled_split(count: int, seed: int, easy: bool) -> Tuple[torch.Tensor, torch.Tensor]:
    return task.images(count, seed, easy)


class Bench:
    def __init__(self, name: str, model: torch.nn.Module, easy: bool, seed: int, args: argparse.Namespace) -> None:
        self.name, self.model, self.easy, self.seed, self.args = name, model, easy, seed, args
        inputs, labels = labelled_split(4096, 10_000 + seed, easy)
        self.data = [(inputs[i:i + 128], labels[i:i + 128]) for i in range(0, 4096, 128)]
        self.validation = labelled_split(2048, 20_000 + seed, easy)
        self.test = labelled_split(4096, 30_000 + seed, easy)
        self.info = ModelPruningInfo.from_model(model, example_input(size=32))

    def validation_accuracy(self, model: torch.nn.Module) -> float:
        torch.set_num_threads(1)  # called in the search's processes
        return task.accuracy(model, *self.validation)

    def mflops_of(self, counts: Sequence[int]) -> float:
        labels = rates.labels_for_counts(self.info, counts)
        return rates.mflops(prune_model(model=self.model, pruning_info=self.info, prune_labels=labels), 32)

    def pruned(self, counts: Sequence[int], reestimated: bool = True) -> torch.nn.Module:
        labels = rates.labels_for_counts(self.info, counts)
        pruned = prune_model(model=self.model, pruning_info=self.info, prune_labels=labels)
        if reestimated:
            reestimate_batch_norm(pruned, self.data)
        return pruned.eval()

    def test_accuracy(self, model: torch.nn.Module) -> float:
        torch.set_num_threads(THREADS)
        return task.accuracy(model, *self.test)

    def fine_tuned(self, model: torch.nn.Module) -> torch.nn.Module:
        torch.set_num_threads(THREADS)
        batches = task.fresh_batches(40_000 + self.seed, self.easy)
        task.train(model, self.args.fine_tune_steps, batches, 0.02)
        reestimate_batch_norm(model, self.data)
        return model

    def search(self, kept: float, **options) -> Tuple[Tuple[int, ...], float, object]:
        with tempfile.TemporaryDirectory() as output, open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
            start = time.monotonic()
            result = run_search(self.model, model_name=self.name, size=32, flops_ratio=1 - kept, seed=self.seed,
                                output=output, workers=self.args.workers, progress=False, charts=False, **options)
            seconds = time.monotonic() - start
            if result.guided is not None:
                seconds -= result.guided.recovery_seconds  # the search's own time, beside the data-free one
            saved = None
            if options.get("recover_steps"):
                saved = load_pruned(type(self.model)() if self.easy else task.task_net(), example_input(size=32),
                                    Path(output) / "pruned_model.pt")
        counts = tuple(gate.size - kept_ for gate, kept_ in zip(self.info.gates, result.found_channels))
        return counts, seconds, (result, saved)

    def row(self, kept: float) -> Dict[str, float]:
        unpruned_mflops = rates.mflops(self.model, 32)
        target = unpruned_mflops * kept
        matching = candidates.Matching(self.info, self.mflops_of, target)
        figures: Dict[str, float] = {"unpruned": self.test_accuracy(self.model)}

        free, figures["time data-free"], _ = self.search(kept)
        score = {"evaluate": self.validation_accuracy} if self.args.score == "validation" else {}
        aware, figures["time data-aware"], (result, recovered) = self.search(
            kept, data=self.data, candidates=self.args.candidates, recover_steps=self.args.recover_steps, **score)
        rate = rates.equal_rate_for(self.info, target, lambda labels: rates.mflops(
            prune_model(model=self.model, pruning_info=self.info, prune_labels=labels), 32))
        equal = matching.matched(rates.equal_rate_counts(self.info, rate))
        generator = np.random.default_rng(50_000 + self.seed)
        randoms = [c for c in (matching.random(generator) for _ in range(20)) if c is not None][:5]
        best_random = max(randoms, key=lambda c: self.validation_accuracy(self.pruned(c)))

        arms = {"data-free": free, "equal rate": equal, "random": best_random, "data-aware": aware}
        for arm, counts in arms.items():
            assert matching.within(counts) or arm == "data-free", (arm, self.mflops_of(counts), target)
        figures["data-free as saved"] = self.test_accuracy(self.pruned(free, reestimated=False))
        figures["equal rate as saved"] = self.test_accuracy(self.pruned(equal, reestimated=False))
        for arm, counts in arms.items():
            figures[arm] = self.test_accuracy(self.pruned(counts))
        for arm, counts in arms.items():
            tuned = self.fine_tuned(self.pruned(counts)) if self.args.fine_tune_steps else None
            figures[f"{arm} tuned"] = float("nan") if tuned is None else self.test_accuracy(tuned)
        figures["recovered"] = self.test_accuracy(recovered) if recovered is not None else float("nan")
        figures["chosen"] = result.guided.chosen.name  # type: ignore[assignment]
        return figures


TABLES = [
    ("Test accuracy (%), pruned to the target, batch norms re-estimated unless said", [
        ("unpruned", "unpruned"), ("data-free as saved", "data-free, as saved"),
        ("equal rate as saved", "equal rate, as saved"), ("data-free", "data-free"), ("equal rate", "equal rate"),
        ("random", "random, best of 5"), ("data-aware", "data-aware"), ("chosen", "chosen"),
    ]),
    ("After the same fine-tune of every arm, with recovery, and the searches' time", [
        ("equal rate tuned", "equal rate"), ("random tuned", "random"), ("data-free tuned", "data-free"),
        ("data-aware tuned", "data-aware"), ("recovered", "data-aware, recovered (no fine-tune)"),
        ("time data-free", "time data-free"), ("time data-aware", "time data-aware"),
    ]),
]


def cell(key: str, value: object) -> str:
    if isinstance(value, str):
        return value
    assert isinstance(value, float)
    if key.startswith("time"):
        return f"{value:.0f} s"
    return "n/a" if value != value else f"{100 * value:.1f}"


def print_tables(rows: List[Tuple[str, float, Dict[str, float]]]) -> None:
    for title, columns in TABLES:
        print(f"\n{title}\n")
        print("| model | kept FLOPs | " + " | ".join(name for _, name in columns) + " |")
        print("|---|---|" + "---|" * len(columns))
        for model, kept, figures in rows:
            print(f"| {model} | {kept:.0%} | " + " | ".join(cell(key, figures[key]) for key, _ in columns) + " |")
        for kept in sorted({kept for _, kept, _ in rows}, reverse=True):
            same = [f for _, k, f in rows if k == kept]
            means = [cell(key, statistics.mean(f[key] for f in same)) if key != "chosen" else ""
                     for key, _ in columns]
            print(f"| mean of {len(same)} | {kept:.0%} | " + " | ".join(means) + " |")
    print("\nAgainst the goals, per kept share (points of test accuracy; each seed, then the mean):\n")
    for kept in sorted({kept for _, kept, _ in rows}, reverse=True):
        same = [f for _, k, f in rows if k == kept]

        def gaps(key: str, other: str) -> str:
            each = [100 * (f[key] - f[other]) for f in same]
            if any(gap != gap for gap in each):
                return "n/a"
            return " / ".join(f"{gap:+.1f}" for gap in each) + f" (mean {statistics.mean(each):+.1f})"

        recovered = " / ".join(f"{100 * (1 - f['recovered'] / f['unpruned']):.1f} %" for f in same)
        recovered = "n/a" if "nan" in recovered else recovered
        times = " / ".join(f"{f['time data-aware'] / f['time data-free']:.1f}x" for f in same)
        print(f"- {kept:.0%} kept: data-aware - equal rate {gaps('data-aware', 'equal rate')}; "
              f"- best random {gaps('data-aware', 'random')}; tuned, - equal rate "
              f"{gaps('data-aware tuned', 'equal rate tuned')}; recovered below unpruned by {recovered}; "
              f"time {times} the data-free search's")
    sys.stdout.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--task", choices=("hard", "easy"), default="hard")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--kept", type=float, nargs="+", default=[0.5, 0.3])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--candidates", type=int, default=40)
    parser.add_argument("--fine-tune-steps", type=int, default=150)
    parser.add_argument("--recover-steps", type=int, default=300)
    parser.add_argument("--score", choices=("validation", "agreement"), default="validation",
                        help="the data-aware search's score: validation accuracy (evaluate), or its default, the "
                        "agreement with the unpruned model on the data (no labels)")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.seeds, args.kept, args.candidates, args.fine_tune_steps, args.recover_steps = args.seeds[:1], [0.5], 12, 30, 30
    torch.set_num_threads(THREADS)
    rows = []
    for seed in args.seeds:
        model = task.trained_model(seed, args.task, log=lambda line: print(line, file=sys.stderr))
        name = f"{args.task} seed {seed}"
        bench = Bench(name, model, args.task == "easy", seed, args)
        for kept in args.kept:
            figures = bench.row(kept)
            rows.append((name, kept, figures))
            print(f"{name}, {kept:.0%} kept: " + ", ".join(f"{k} {cell(k, v)}" for k, v in figures.items()),
                  file=sys.stderr, flush=True)
    print(f"\n{args.task} task, scored by {args.score}, {args.candidates} candidates, {args.workers} workers, "
          f"{args.fine_tune_steps} fine-tune steps, {args.recover_steps} recovery steps")
    print_tables(rows)


if __name__ == "__main__":
    main()
