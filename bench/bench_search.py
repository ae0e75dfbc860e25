"""Real searches: what an evaluation costs and how long a whole search takes,
with fvcore's FLOP count, with the fast count, and on worker processes.

For each model (the bundled nets at the demo's 32 x 32 and a ResNet-50 at
224 x 224; one PyTorch thread in this process and in every worker):

- per evaluation, the median over random configurations of the module's
  fitness call, split into `prune_model`, the FLOP count and the module's own
  work (the rest), with fvcore and with the fast count;
- a whole search (`genetic_selection`, the same seeds for every run): fvcore
  serial, fast count serial, and fast count on 2, 4, 8 and all cores. Every
  run must return the same labels. A serial search that would take longer
  than --max-seconds is not run but projected from the per-evaluation
  medians and the number of evaluations the other runs made, and marked so.
  On a machine other work shares, --repeat N runs each search N times and
  reports the fastest (every run alike, serial or not).

    python bench/bench_search.py                   # everything (about half an hour)
    python bench/bench_search.py --quick           # searches cut to 1 generation, fewer samples
    python bench/bench_search.py --models resnet50 --max-seconds 60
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
from vorn.pruning.flops import fast_flop_count
from vorn.pruning.parallel import parallel_evaluation
from vorn.pruning.prune_strategy import get_criteria_label_dict
from vorn.pruning.pruning_info import ModelPruningInfo

from bench_flops import ResNet50  # torchvision's layout: 3-4-6-3 bottlenecks, 25.6 M parameters


def resnet50():
    return example_models._init_weights(ResNet50()).eval()  # weights as the bundled nets are initialised


MODELS = {"plain": (example_models.plain_convnet, 32), "residual": (example_models.residual_net, 32),
          "resnet50": (resnet50, 224)}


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


@contextlib.contextmanager
def counting(model, info, fast):
    """The module's FLOP count for the block: fvcore, or the fast count."""
    if fast:
        with fast_flop_count(model, info):
            yield
    else:
        yield


def per_evaluation(model, info, options, fast, samples, seed=1):
    """Median seconds of one fitness evaluation and of its parts."""
    criteria_label = get_criteria_label_dict(info)
    np.random.seed(seed)
    individuals = [gs.initialize_pruning_configuration(criteria_label)[None, :] for _ in range(samples + 1)]
    parts = {"prune": [], "count": [], "own": [], "total": []}
    with counting(model, info, fast):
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


def whole_search(model, info, options, fast, workers, generations, seed=0):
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
        stack.enter_context(counting(model, info, fast))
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
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=size))
    unpruned = gs.test_model_fvcore(model, size=size)
    options = dict(latency_type="mac", speed_restriction=unpruned / 2, size=size, bs=1)
    print(f"\n{name} at {size}x{size}: {unpruned:.1f} MFLOPs, {len(info.gate_names)} gates, "
          f"{info.num_channels} channels, target half the MFLOPs")

    counts = {"fvcore": False, "fast count": True}
    medians = {}
    print(f"  per evaluation (median of {args.samples})   prune        count        module       total")
    for label, fast in counts.items():
        medians[label] = m = per_evaluation(model, info, options, fast, args.samples)
        share = "" if label == "fvcore" else f"   {m['total'] / medians['fvcore']['total']:.2f} of fvcore's"
        print(f"    {label:<30s}{ms(m['prune'])}  {ms(m['count'])}  {ms(m['own'])}  {ms(m['total'])}{share}")

    runs = [("fvcore", None), ("fast count", None)]
    sizes = sorted(set(args.workers or (2, 4, 8)) | {cores})
    runs += [("fast count", workers) for workers in sizes if workers <= cores]
    generations = 1 if args.quick else 50
    expected = 200 + generations * 182  # 200 at first, then about 91 % of 200 offspring changed per generation
    length = "1 generation" if args.quick else "50 generations"
    best = f"; fastest of {args.repeat}" if args.repeat > 1 else ""
    print(f"  whole search ({length}; {cores} cores{best})      wall time      speed-up")
    results, evaluations = {}, None
    # the parallel runs first: they give the number of evaluations for projections
    for label, workers in sorted(runs, key=lambda run: run[1] is None):
        projected = (evaluations or expected) * medians[label]["total"]
        if workers is None and projected > args.max_seconds:
            results[label, workers] = (projected, None, load())
            continue
        before = load()
        timings = [whole_search(model, info, options, counts[label], workers, generations) for _ in range(args.repeat)]
        seconds, labels, made = min(timings)
        if any(run[1:] != (labels, made) for run in timings):
            labels = [-1]  # a repeat that found something else: reported below
        evaluations = evaluations or made
        results[label, workers] = (seconds, labels, before)
    serial = {label: seconds for (label, workers), (seconds, _, _) in results.items() if workers is None}
    for label, workers in runs:
        seconds, labels, before = results[label, workers]
        how = f"{label}, serial" if workers is None else f"{label}, {workers} workers"
        mark = " (projected)" if labels is None else ""
        speedup = f"{serial['fvcore'] / seconds:6.1f}x fvcore serial"
        if workers is not None and "fast count" in serial:
            speedup += f", {serial['fast count'] / seconds:.1f}x fast serial"
        print(f"    {how:<34s}{seconds:8.1f} s{mark:<12s}{speedup}   [{before}]")
    found = {tuple(labels) for _, labels, _ in results.values() if labels is not None}
    print(f"  evaluations per search: {evaluations}; same labels in every run: {'yes' if len(found) == 1 else 'NO'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="searches cut to 1 generation, fewer samples")
    parser.add_argument("--workers", type=int, nargs="+", help="pool sizes besides all cores (default 2 4 8)")
    parser.add_argument("--repeat", type=int, default=1, help="run each search this many times, report the fastest")
    parser.add_argument("--models", nargs="+", choices=sorted(MODELS), default=list(MODELS))
    parser.add_argument("--samples", type=int, help="configurations per evaluation median (default 30, quick 8)")
    parser.add_argument("--max-seconds", type=float,
                        help="project serial searches longer than this (default 900, quick 60)")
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


if __name__ == "__main__":
    main()
