"""Prune a bundled example model to a FLOP target with the genetic search.

    python -m vorn.pruning.demo [--model residual] [--ratio 0.5] [--target MFLOPS]
                                [--size 32] [--seed 0] [--output demo_output]

Runs a real search (200 individuals, 50 generations: about 9,300 prunes and
FLOP counts), shows its progress on standard error, leaves the search's own
report on standard output, then applies the labels it returns and reports the
result. Writes, in the output folder: "info.yaml" (the per-gate criteria,
written by the search), "configuration.yaml" (the channels each gate keeps)
and "channels.png" (channels per gate: unpruned, equal-rate, found).
"""
import argparse
import contextlib
import os
import random
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, TextIO, TypeVar, Union

import numpy as np
import numpy.typing as npt
import torch
import yaml
from torch import nn

import vorn.pruning.genetic_selection as gs
from vorn.pruning import example_models
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import Label, ModelPruningInfo
from vorn.pruning.prune_strategy import get_criteria_label_dict

# 200 initial evaluations, then about 91 % of 200 offspring changed per generation
EXPECTED_EVALUATIONS = 200 + 50 * 182

_T = TypeVar("_T")


@dataclass
class DemoResult:
    model_name: str
    size: int
    ratio: float
    unpruned_mflops: float
    target_mflops: float
    found_mflops: float
    equal_rate_mflops: float
    gates: List[str]
    channels: List[int]
    found_channels: List[int]
    equal_rate_channels: List[int]
    labels: List[int]
    evaluations: int
    seconds: float
    files: Dict[str, Path] = field(default_factory=dict)

    @property
    def deviation(self) -> float:
        return (self.found_mflops - self.target_mflops) / self.target_mflops


class Progress:
    """Counts prune_model calls and draws a progress bar on standard error."""

    def __init__(
        self, prune: Callable[..., nn.Module], expected: int, stream: TextIO = sys.stderr, width: int = 30
    ) -> None:
        self.prune, self.expected, self.stream, self.width = prune, expected, stream, width
        self.count, self.start, self.last_draw = 0, time.monotonic(), 0.0

    def __call__(self, **kwargs: Any) -> nn.Module:
        self.count += 1
        now = time.monotonic()
        if now - self.last_draw >= 0.5:
            self.last_draw = now
            self.draw(now)
        return self.prune(**kwargs)

    def draw(self, now: float, final: bool = False) -> None:
        elapsed = now - self.start
        share = 1.0 if final else min(self.count / self.expected, 0.999)
        left = 0.0 if final or self.count == 0 else elapsed / self.count * max(self.expected - self.count, 0)
        bar = "#" * int(share * self.width)
        self.stream.write(
            f"\r[{bar:<{self.width}}] {self.count:5d} evaluations, {elapsed:5.0f} s elapsed, ~{left:4.0f} s left "
        )
        if final:
            self.stream.write("\n")
        self.stream.flush()


@contextlib.contextmanager
def module_attribute(module: object, name: str, value: _T) -> Iterator[_T]:
    previous = getattr(module, name)
    setattr(module, name, value)
    try:
        yield value
    finally:
        setattr(module, name, previous)


@contextlib.contextmanager
def working_directory(path: Union[str, os.PathLike[str]]) -> Iterator[None]:
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


def mflops(model: nn.Module, size: int) -> float:
    return gs.test_model_fvcore(model, size=size, bs=1)


def equal_rate_labels(criteria_label: Mapping[str, Mapping[str, npt.NDArray[Any]]], ratio: float) -> List[Label]:
    labels: List[Label] = []
    for cl in criteria_label.values():
        labels.extend(gs.select_most_useless(cl["criteria"], cl["label"], int(len(cl["label"]) * ratio)))
    return sorted(set(labels))


def kept_channels(info: ModelPruningInfo, labels: Iterable[Label]) -> List[int]:
    pruned: Dict[str, int] = {}
    for label in labels:
        gate, _ = info.locate(label)
        pruned[gate] = pruned.get(gate, 0) + 1
    return [info.gate(name).size - pruned.get(name, 0) for name in info.gate_names]


def run_demo(
    model_name: str = "residual",
    ratio: float = 0.5,
    target: Optional[float] = None,
    size: int = 32,
    seed: int = 0,
    output: Union[str, os.PathLike[str]] = "demo_output",
    progress: bool = True,
) -> DemoResult:
    """Runs one search and applies its result; returns a DemoResult."""
    # one thread is fastest for passes this small, and far faster on a busy machine
    torch.set_num_threads(1)
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    model = example_models.EXAMPLE_MODELS[model_name]()
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=size))
    unpruned = mflops(model, size)
    target = unpruned / 2 if target is None else target
    output = Path(output)
    output.mkdir(parents=True, exist_ok=True)

    # The stub leaves out the module's prune_model global, which the search
    # looks up on every evaluation and which is counted here.
    with contextlib.ExitStack() as stack:
        counter = Progress(
            gs.prune_model,  # type: ignore[attr-defined]
            EXPECTED_EVALUATIONS,
            stream=sys.stderr if progress else stack.enter_context(open(os.devnull, "w")),
        )
        start = time.monotonic()
        with module_attribute(gs, "prune_model", counter), working_directory(output):
            labels = gs.genetic_selection(model, info, ratio, latency_type="mac", speed_restriction=target, size=size)
        counter.draw(time.monotonic(), final=True)
        seconds = time.monotonic() - start

    criteria_label = get_criteria_label_dict(info)
    found = prune_model(model=model, pruning_info=info, prune_labels=sorted(set(labels)), inplace=False)
    equal_rate = equal_rate_labels(criteria_label, ratio)
    equal_model = prune_model(model=model, pruning_info=info, prune_labels=equal_rate, inplace=False)
    result = DemoResult(
        model_name=model_name, size=size, ratio=ratio,
        unpruned_mflops=unpruned, target_mflops=target,
        found_mflops=mflops(found, size), equal_rate_mflops=mflops(equal_model, size),
        gates=list(info.gate_names),
        channels=[info.gate(name).size for name in info.gate_names],
        found_channels=kept_channels(info, labels),
        equal_rate_channels=kept_channels(info, equal_rate),
        labels=labels, evaluations=counter.count, seconds=seconds,
    )
    result.files = {
        "criteria": output / "info.yaml",
        "configuration": write_configuration(result, output / "configuration.yaml"),
        "chart": write_chart(result, output / "channels.png"),
    }
    return result


def write_configuration(result: DemoResult, path: Path) -> Path:
    configuration = {
        "model": result.model_name,
        "input_size": result.size,
        "target_mflops": float(result.target_mflops),
        "found_mflops": float(result.found_mflops),
        "gates": {
            name: {"channels": int(total), "kept": int(kept), "pruned": int(total - kept)}
            for name, total, kept in zip(result.gates, result.channels, result.found_channels)
        },
        "prune_labels": [int(label) for label in sorted(set(result.labels))],
    }
    path.write_text(yaml.dump(configuration, sort_keys=False))
    return path


def write_chart(result: DemoResult, path: Path) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    positions = np.arange(len(result.gates))
    figure, axes = plt.subplots(figsize=(max(6, 1.2 * len(result.gates)), 4))
    for offset, (label, values) in zip(
        (-0.27, 0.0, 0.27),
        (("unpruned", result.channels), ("equal rate", result.equal_rate_channels), ("found", result.found_channels)),
    ):
        axes.bar(positions + offset, values, width=0.27, label=label)
    axes.set_xticks(positions, result.gates, rotation=30, ha="right")
    axes.set_ylabel("channels")
    axes.set_title(
        f"{result.model_name}: {result.unpruned_mflops:.2f} -> {result.found_mflops:.2f} MFLOPs "
        f"(target {result.target_mflops:.2f})"
    )
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return path


def summary(result: DemoResult) -> str:
    lines = [
        "",
        f"Pruning summary: {result.model_name} at {result.size}x{result.size}, "
        f"{result.evaluations} evaluations in {result.seconds:.0f} s",
        f"  {'unpruned':<12s} {result.unpruned_mflops:10.3f} MFLOPs",
        f"  {'target':<12s} {result.target_mflops:10.3f} MFLOPs",
        f"  {'found':<12s} {result.found_mflops:10.3f} MFLOPs  ({result.deviation:+.1%} from the target)",
        f"  {'equal rate':<12s} {result.equal_rate_mflops:10.3f} MFLOPs  (every gate pruned by {result.ratio:.0%})",
        "",
        f"  {'gate':<28s} {'channels':>8s} {'equal rate':>10s} {'found':>8s}",
    ]
    for name, total, equal, kept in zip(result.gates, result.channels, result.equal_rate_channels, result.found_channels):
        lines.append(f"  {name:<28s} {total:8d} {equal:10d} {kept:8d}")
    lines.append("")
    lines.append(f"  criteria:      {result.files['criteria']}")
    lines.append(f"  configuration: {result.files['configuration']}")
    lines.append(f"  chart:         {result.files['chart']}")
    return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m vorn.pruning.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", choices=sorted(example_models.EXAMPLE_MODELS), default="residual")
    parser.add_argument("--ratio", type=float, default=0.5, help="share of channels the equal-rate seed prunes")
    parser.add_argument("--target", type=float, help="target cost in MFLOPs (default: half the unpruned model's)")
    parser.add_argument("--size", type=int, default=32, help="input height and width")
    parser.add_argument("--seed", type=int, default=0, help="seed of Python's, NumPy's and PyTorch's generators")
    parser.add_argument("--output", default="demo_output", help="folder for the files the demo writes")
    args = parser.parse_args(argv)
    result = run_demo(args.model, args.ratio, args.target, args.size, args.seed, args.output)
    print(summary(result))


if __name__ == "__main__":
    main()
