"""Real searches: what an evaluation costs and how long a whole search takes,
with fvcore's FLOP count, with the fast count, with the count from channel
counts, and on worker processes.

For each model (the bundled nets at the demo's 32 x 32, a ResNet-50 at
224 x 224 and a YOLOv8s-sized detector at 640 x 640, both built here; one
PyTorch thread in this process and in every worker):

- the preparation of the fast count and of the count from channel counts,
  serially;
- per evaluation, the median over random configurations of the module's
  fitness call, split into `prune_model` (with the count from channel
  counts: making the candidate that stands in for the copy), the FLOP count
  and the module's own work (the rest), for each count;
- a whole search (`genetic_selection`, the same seeds for every run, its
  count prepared inside the timed run): fvcore serial, and the fast count
  and the count from channel counts serial and on 2, 4, 8 and all cores,
  each with its seconds per evaluation. Every run must return the same
  labels. A serial search that would take longer than --max-seconds is not
  run but projected from the per-evaluation medians and the number of
  evaluations the other runs made, and marked so. On a machine other work
  shares, --repeat N runs each search N times and reports the fastest
  (every run alike, serial or not).
- with --sweep, a sweep of five targets (`run_sweep`) on all cores.

    python bench/bench_search.py                   # everything (over an hour)
    python bench/bench_search.py --quick           # searches cut to 1 generation, fewer samples
    python bench/bench_search.py --models resnet50 yolov8s --workers 8 --max-seconds 120 --sweep
"""
import argparse
import contextlib
import io
import os
import random
import re
import statistics
import sys
import tempfile
import time
import types
import warnings
from unittest.mock import patch

import numpy as np
import torch
from deap import algorithms

import vorn.pruning.genetic_selection as gs
from vorn.pruning import example_models
from vorn.pruning.processes.cores import available_cores
from vorn.pruning.flops import config_flop_count, fast_flop_count
from vorn.pruning.parallel import parallel_evaluation
from vorn.pruning.prune_strategy import get_criteria_label_dict
from vorn.pruning.pruning_info import GateExcludedWarning, ModelPruningInfo

from bench_flops import ResNet50  # torchvision's layout: 3-4-6-3 bottlenecks, 25.6 M parameters
from bench_architectures import YOLOv8n  # ultralytics' layout, C2f blocks and the decoupled head


def resnet50():
    return example_models._init_weights(ResNet50()).eval()  # weights as the bundled nets are initialised


def yolov8s():
    return example_models._init_weights(YOLOv8n(width=32)).eval()  # YOLOv8s: the same layout at width 0.5


MODELS = {"plain": (example_models.plain_convnet, 32), "residual": (example_models.residual_net, 32),
          "resnet50": (resnet50, 224), "yolov8s": (yolov8s, 640)}
# how each run counts FLOPs: fvcore's own count, the fast count, the count from channel counts
COUNTS = {"fvcore": None, "fast count": fast_flop_count, "config count": config_flop_count}


# ---------------------------------------------------------------------------
# Measuring


class Timed:
    """Stands in for a module global and adds up the seconds spent in it
    (for a FlopCountAnalysis stand-in: in making it and in its total())."""

    def __init__(self, function, counts=False):
        self.function, self.counts, self.seconds = function, counts, 0.0

    def __call__(self, *args, **kwargs):
        started = time.perf_counter()
        try:
            result = self.function(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - started
        return _TimedTotal(result, self) if self.counts else result


class _TimedTotal:
    def __init__(self, analysis, timer):
        self._analysis, self._timer = analysis, timer

    def __getattr__(self, name):
        return getattr(self._analysis, name)

    def total(self):
        started = time.perf_counter()
        try:
            return self._analysis.total()
        finally:
            self._timer.seconds += time.perf_counter() - started


def counting(model, info, label, inputs=None, workers=None):
    """The module's FLOP count for the block (see COUNTS); the counts prepare
    for ``inputs`` at once, else at their first count, on ``workers``
    processes (None: on as many as the pool of an enclosing parallel_evaluation)."""
    if COUNTS[label] is None:
        return contextlib.nullcontext()
    return COUNTS[label](model, info, inputs, workers=workers)


def preparation_seconds(model, info, label, size):
    started = time.perf_counter()
    with counting(model, info, label, torch.zeros(1, 3, size, size), workers=1):
        return time.perf_counter() - started


def per_evaluation(model, info, options, label, samples, seed=1):
    """Median seconds of one fitness evaluation and of its parts."""
    criteria_label = get_criteria_label_dict(info)
    np.random.seed(seed)
    individuals = [gs.initialize_pruning_configuration(criteria_label)[None, :] for _ in range(samples + 1)]
    parts = {"prune": [], "count": [], "own": [], "total": []}
    with counting(model, info, label, workers=1):
        prune, count = Timed(gs.prune_model), Timed(gs.FlopCountAnalysis, counts=True)
        with patch.object(gs, "prune_model", prune), patch.object(gs, "FlopCountAnalysis", count):
            for i, individual in enumerate(individuals):
                prune.seconds = count.seconds = 0.0
                started = time.perf_counter()
                gs.eval_max_gates_with_performance_penalty(
                    individual, criteria_label=criteria_label, model_for_pruning=model, pruning_info=info, **options
                )
                total = time.perf_counter() - started
                if i == 0:
                    continue  # warm-up
                parts["prune"].append(prune.seconds)
                parts["count"].append(count.seconds)
                parts["own"].append(total - prune.seconds - count.seconds)
                parts["total"].append(total)
    return {name: statistics.median(values) for name, values in parts.items()}


def evaluations_in(log):
    """The number of evaluations a search made, from DEAP's log book."""
    rows = re.findall(r"^(\d+)\s+(\d+)\s", log, re.M)
    return sum(int(nevals) for _, nevals in rows)


def whole_search(model, info, options, label, workers, generations, seed=0):
    """(seconds, labels, evaluations) of one search; workers None: serial."""
    random.seed(seed)
    np.random.seed(seed)
    printed = io.StringIO()
    real = algorithms.eaSimple
    shortened = types.SimpleNamespace(eaSimple=lambda p, t, **kw: real(p, t, **{**kw, "ngen": generations}))
    with tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as stack:
        previous = os.getcwd()
        os.chdir(folder)
        stack.callback(os.chdir, previous)
        if generations != 50:
            stack.enter_context(patch.object(gs, "algorithms", shortened))
        started = time.perf_counter()
        stack.enter_context(counting(model, info, label))
        if workers:
            stack.enter_context(parallel_evaluation(model, info, workers=workers))
        with contextlib.redirect_stdout(printed):
            labels = gs.genetic_selection(model, info, 0.3, **options)
        stack.close()  # the pool's shutdown counts too
        seconds = time.perf_counter() - started
    return seconds, [int(label) for label in labels], evaluations_in(printed.getvalue())


# ---------------------------------------------------------------------------
# Report


def load():
    return "load %.1f" % os.getloadavg()[0]


def ms(seconds):
    return f"{seconds * 1e3:8.2f} ms"


def bench_model(name, args, cores):
    factory, size = MODELS[name]
    torch.manual_seed(0)
    model = factory()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GateExcludedWarning)
        info = ModelPruningInfo.from_model(model, example_models.example_input(size=size))
    unpruned = gs.test_model_fvcore(model, size=size)
    options = dict(latency_type="mac", speed_restriction=unpruned / 2, size=size, bs=1)
    print(f"\n{name} at {size}x{size}: {unpruned:.1f} MFLOPs, {len(info.gate_names)} gates, "
          f"{info.num_channels} channels, target half the MFLOPs")
    prepared = {label: preparation_seconds(model, info, label, size) for label in ("fast count", "config count")}
    print("  preparation, serial: " + ", ".join(f"{label} {seconds:.1f} s" for label, seconds in prepared.items()))

    medians = {}
    print(f"  per evaluation (median of {args.samples})   prune        count        module       total")
    for label in COUNTS:
        medians[label] = m = per_evaluation(model, info, options, label, args.samples)
        share = "" if label == "fvcore" else f"   {m['total'] / medians['fvcore']['total']:.3f} of fvcore's"
        print(f"    {label:<30s}{ms(m['prune'])}  {ms(m['count'])}  {ms(m['own'])}  {ms(m['total'])}{share}")

    sizes = sorted(set(args.workers or (2, 4, 8)) | {cores})
    runs = [("fvcore", None)] + [(label, workers) for label in ("fast count", "config count")
                                 for workers in [None] + [w for w in sizes if w <= cores]]
    generations = 1 if args.quick else 50
    expected = 200 + generations * 182  # 200 at first, then about 91 % of 200 offspring changed per generation
    length = "1 generation" if args.quick else "50 generations"
    best = f"; fastest of {args.repeat}" if args.repeat > 1 else ""
    print(f"  whole search ({length}, preparation included; {cores} cores{best})      wall time   per evaluation")
    results, evaluations = {}, None
    # the parallel runs first: they give the number of evaluations for projections
    for label, workers in sorted(runs, key=lambda run: run[1] is None):
        if workers is None and (evaluations or expected) * medians[label]["total"] > args.max_seconds:
            projected = (evaluations or expected) * medians[label]["total"] + prepared.get(label, 0.0)
            results[label, workers] = (projected, None, load())
            continue
        before = load()
        timings = [whole_search(model, info, options, label, workers, generations) for _ in range(args.repeat)]
        seconds, labels, made = min(timings)
        if any(run[1:] != (labels, made) for run in timings):
            labels = [-1]  # a repeat that found something else: reported below
        evaluations = evaluations or made
        results[label, workers] = (seconds, labels, before)
    for label, workers in runs:
        seconds, labels, before = results[label, workers]
        how = f"{label}, serial" if workers is None else f"{label}, {workers} workers"
        mark = " (projected)" if labels is None else ""
        print(f"    {how:<34s}{seconds:8.1f} s{mark:<12s}{ms(seconds / (evaluations or expected))}   [{before}]")
    found = {tuple(labels) for _, labels, _ in results.values() if labels is not None}
    print(f"  evaluations per search: {evaluations}; same labels in every run: {'yes' if len(found) == 1 else 'NO'}")
    pool = 8 if 8 in sizes and 8 <= cores else max(w for w in sizes if w <= cores)
    pooled, serial_config = results["fast count", pool][0], results["config count", None][0]
    print(f"  config count serial {serial_config:.1f} s against the fast count on {pool} workers "
          f"{pooled:.1f} s: {'faster' if serial_config < pooled else 'slower'}; one evaluation "
          f"{medians['config count']['total'] * 1e3:.2f} ms")


def bench_sweep(args, cores):
    """Five targets of a ResNet-50 at 224 x 224 in one sweep on every core."""
    from vorn.pruning import run_sweep, sweep_targets as targets

    generations = 1 if args.quick else 50
    real = algorithms.eaSimple
    shortened = types.SimpleNamespace(eaSimple=lambda p, t, **kw: real(p, t, **{**kw, "ngen": generations}))
    torch.manual_seed(0)
    model = resnet50()
    with tempfile.TemporaryDirectory() as folder, patch.object(gs, "algorithms", shortened):
        started = time.perf_counter()
        with contextlib.redirect_stderr(io.StringIO()):
            result = run_sweep(model, model_name="resnet50", size=224, targets=targets(ratios=[0.3, 0.4, 0.5, 0.6, 0.7]),
                               output=folder, workers=cores, charts=False)
        seconds = time.perf_counter() - started
    print(f"\nsweep of resnet50 at 224x224, 5 targets ({generations} generations each) on {cores} cores: "
          f"{seconds:.1f} s, searches {', '.join(f'{s.seconds:.1f}' for s in result.searches)} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="searches cut to 1 generation, fewer samples")
    parser.add_argument("--workers", type=int, nargs="+", help="pool sizes besides all cores (default 2 4 8)")
    parser.add_argument("--repeat", type=int, default=1, help="run each search this many times, report the fastest")
    parser.add_argument("--models", nargs="+", choices=sorted(MODELS), default=list(MODELS))
    parser.add_argument("--samples", type=int, help="configurations per evaluation median (default 30, quick 8)")
    parser.add_argument("--max-seconds", type=float,
                        help="project serial searches longer than this (default 900, quick 60)")
    parser.add_argument("--sweep", action="store_true", help="also a five-target sweep of ResNet-50 on all cores")
    args = parser.parse_args()
    args.samples = args.samples or (8 if args.quick else 30)
    args.max_seconds = args.max_seconds or (60.0 if args.quick else 900.0)
    torch.set_num_threads(1)
    # every search makes DEAP's classes again, which DEAP warns of each time
    warnings.filterwarnings("ignore", "A class named .* has already been created", RuntimeWarning)
    cores = available_cores()
    print(f"{os.cpu_count()} cores ({cores} usable), {load()} at the start; one PyTorch thread per process")
    for name in args.models:
        bench_model(name, args, cores)
    if args.sweep:
        bench_sweep(args, cores)


if __name__ == "__main__":
    main()
