"""Benchmarks of vorn.pruning.genetic_selection against its plain-Python baseline.

Runs both in one process, interleaved, and prints medians and the ratio
ours/baseline for: each building block on a ResNet-50-sized criteria dict, one
fitness evaluation and a whole search with zero-cost pruning and measuring,
and a whole search on a bundled example model with the real toolkit and
fvcore (with the share of wall time spent outside pruning and measuring).

    python bench/bench_module.py            # everything
    python bench/bench_module.py --quick    # fewer repeats, one search each
"""
import argparse
import contextlib
import importlib.util
import io
import os
import random
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from deap import base, creator

import vorn.pruning.genetic_selection as native

BASELINE = Path(__file__).resolve().parents[1] / "tests" / "reference_genetic_selection.py"


def load_baseline():
    spec = importlib.util.spec_from_file_location("baseline_genetic_selection", BASELINE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def resnet50_sized_criteria(seed=0, gates=50):
    """50 gates of 64 to 2048 channels (30,528 channels), about ResNet-50's."""
    rng = np.random.default_rng(seed)
    widths = [64] * 5 + [128] * 8 + [256] * 12 + [512] * 11 + [1024] * 8 + [2048] * 6
    criteria_label, offset = {}, 0
    for i, width in enumerate(widths[:gates]):
        criteria_label[f"layer{i}.conv"] = {
            "criteria": rng.random(width) / 32_000,
            "label": np.arange(offset, offset + width),
        }
        offset += width
    return criteria_label


def individual_class():
    creator.create("FitnessMax", base.Fitness, weights=(1.0,))
    creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)
    return creator.NetworkChannelsConfiguration


def median_seconds(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def interleaved(call_ours, call_baseline, repeats, rounds=5):
    """Medians over `rounds` alternating batches, so drift hits both alike."""
    ours, baseline = [], []
    for _ in range(rounds):
        ours.append(median_seconds(call_ours, repeats))
        baseline.append(median_seconds(call_baseline, repeats))
    return statistics.median(ours), statistics.median(baseline)


def report(name, ours, baseline):
    print(f"{name:44s} {ours * 1e6:12.1f} us {baseline * 1e6:12.1f} us   {ours / baseline:6.3f}")


TOOLKIT_NAMES = ("get_criteria_label_dict", "prune_model", "test_model_fvcore")
REAL_TOOLKIT = {name: getattr(native, name) for name in TOOLKIT_NAMES}


def real_toolkit(module):
    for name in TOOLKIT_NAMES:
        setattr(module, name, REAL_TOOLKIT[name])


def zero_cost_toolkit(module, criteria_label):
    module.get_criteria_label_dict = lambda info: criteria_label
    module.prune_model = lambda model, pruning_info, prune_labels, inplace: len(prune_labels)
    total = sum(len(cl["label"]) for cl in criteria_label.values())
    # the "cost" falls with the channels removed, so the search has a target to find
    module.test_model_fvcore = lambda pruned, size, bs: 4000.0 * (1 - pruned / total)


def building_blocks(baseline, repeats):
    criteria_label = resnet50_sized_criteria()
    cls = individual_class()
    np.random.seed(0)
    individual = cls((native.initialize_pruning_configuration(criteria_label),))
    gate = next(iter(criteria_label.values()))
    for module in (native, baseline):
        zero_cost_toolkit(module, criteria_label)
    cases = {
        "select_most_useless (one gate)": lambda m: m.select_most_useless(gate["criteria"], gate["label"], 20),
        "eval_max_gates": lambda m: m.eval_max_gates(np.arange(0, 30000, 3), criteria_label),  # every third channel
        "initialize_pruning_configuration": lambda m: m.initialize_pruning_configuration(criteria_label),
        "each_layer_same_pruning_rate_individual": lambda m: m.each_layer_same_pruning_rate_individual(criteria_label, 0.5),
        "cxTwoPointCopy": lambda m: m.cxTwoPointCopy(individual.copy(), individual.copy()),
        "mutate_individual": lambda m: m.mutate_individual(individual.copy(), criteria_label, 0.5),
        "prune_network_and_measure_speed": lambda m: m.prune_network_and_measure_speed(individual, criteria_label, None, None),
        "fitness evaluation (zero-cost prune/measure)": lambda m: m.eval_max_gates_with_performance_penalty(
            individual, criteria_label, None, None, latency_type="mac", speed_restriction=2000.0
        ),
    }
    print(f"{'building block, %d channels in %d gates' % (sum(len(c['label']) for c in criteria_label.values()), len(criteria_label)):44s} {'ours':>15s} {'baseline':>15s}   ratio")
    for name, case in cases.items():
        report(name, *interleaved(lambda: case(native), lambda: case(baseline), repeats))


def run_search(module, criteria_label, seed=0):
    random.seed(seed)
    np.random.seed(seed)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        start = time.perf_counter()
        labels = module.genetic_selection(None, None, 0.5, latency_type="mac", speed_restriction=2000.0)
        elapsed = time.perf_counter() - start
    return elapsed, labels, out.getvalue()


def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def whole_search_zero_cost(baseline, rounds):
    criteria_label = resnet50_sized_criteria()
    for module in (native, baseline):
        zero_cost_toolkit(module, criteria_label)
    ours, theirs = [], []
    with tempfile.TemporaryDirectory() as cwd:
        previous = os.getcwd()
        os.chdir(cwd)
        try:
            for _ in range(rounds):
                rss_before = rss_mb()
                elapsed, labels_ours, printed_ours = run_search(native, criteria_label)
                rss_after = rss_mb()
                ours.append(elapsed)
                elapsed, labels_baseline, printed_baseline = run_search(baseline, criteria_label)
                theirs.append(elapsed)
        finally:
            os.chdir(previous)
    same = labels_ours == labels_baseline and printed_ours == printed_baseline
    print(f"\nwhole search, zero-cost prune/measure, {rounds} run(s) each (same labels and report: {same})")
    report("  genetic_selection", statistics.median(ours), statistics.median(theirs))
    print(f"  resident size across our last search: {rss_before:.0f} MB -> {rss_after:.0f} MB")


def whole_search_real(model_name, size):
    """A whole search on a bundled example model with the real toolkit and fvcore."""
    import torch

    from vorn.pruning import example_models
    from vorn.pruning.pruning_info import ModelPruningInfo

    real_toolkit(native)
    torch.set_num_threads(1)
    torch.manual_seed(0)
    model = example_models.EXAMPLE_MODELS[model_name]()
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=size))
    unpruned = native.test_model_fvcore(model, size=size, bs=1)
    spent = {"prune": 0.0, "measure": 0.0, "evaluations": 0}
    real_prune, real_measure = native.prune_model, native.test_model_fvcore

    held = []

    def timed_prune(**kwargs):
        start = time.perf_counter()
        try:
            # Tearing down a pruned copy is part of pruning's cost: keep each
            # copy until the next call, so that it is freed inside this window
            # rather than when the evaluation returns.
            held.clear()
            held.append(real_prune(**kwargs))
            return held[0]
        finally:
            spent["prune"] += time.perf_counter() - start
            spent["evaluations"] += 1

    def timed_measure(*args, **kwargs):
        start = time.perf_counter()
        try:
            return real_measure(*args, **kwargs)
        finally:
            spent["measure"] += time.perf_counter() - start

    # The module's own functions that the search calls, timed through the
    # module attributes the driver looks up (prune and measure subtracted).
    own = {"evaluate": 0.0, "mutate": 0.0, "mate": 0.0, "init": 0.0}
    wrapped = {
        "eval_max_gates_with_performance_penalty": "evaluate",
        "mutate_individual": "mutate",
        "cxTwoPointCopy": "mate",
        "initialize_pruning_configuration": "init",
    }
    originals = {name: getattr(native, name) for name in wrapped}

    def timed(name, function):
        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                own[wrapped[name]] += time.perf_counter() - start
        return call

    for name, function in originals.items():
        setattr(native, name, timed(name, function))
    native.prune_model, native.test_model_fvcore = timed_prune, timed_measure
    try:
        with tempfile.TemporaryDirectory() as cwd:
            previous = os.getcwd()
            os.chdir(cwd)
            try:
                random.seed(0)
                np.random.seed(0)
                rss_before = rss_mb()
                with contextlib.redirect_stdout(io.StringIO()):
                    start = time.perf_counter()
                    native.genetic_selection(model, info, 0.5, latency_type="mac", speed_restriction=unpruned / 2, size=size)
                    wall = time.perf_counter() - start
                rss_after = rss_mb()
            finally:
                os.chdir(previous)
    finally:
        held.clear()
        native.prune_model, native.test_model_fvcore = real_prune, real_measure
        for name, function in originals.items():
            setattr(native, name, function)
    outside = wall - spent["prune"] - spent["measure"]
    # mutation's fresh configurations are timed inside "mutate" and "init" both
    ours = own["evaluate"] - spent["prune"] - spent["measure"] + own["mutate"] + own["mate"]
    print(f"\nwhole search on example model {model_name!r} at {size}x{size}, real toolkit and fvcore")
    print(f"  wall {wall:.1f} s, {spent['evaluations']} evaluations")
    print(f"  prune_model {spent['prune']:.1f} s ({spent['prune'] / spent['evaluations'] * 1e3:.2f} ms each), "
          f"FLOP count {spent['measure']:.1f} s ({spent['measure'] / spent['evaluations'] * 1e3:.2f} ms each)")
    print(f"  outside pruning and measuring: {outside:.2f} s = {outside / wall:.2%} of the wall time")
    print(f"    in the module's own fitness and operators: {ours:.2f} s = {ours / wall:.2%}; "
          f"DEAP's loop, the driver and the timing wrappers: {outside - ours:.2f} s")
    print(f"  resident size: {rss_before:.0f} MB -> {rss_after:.0f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repeats, one search of each kind")
    parser.add_argument("--model", default="residual", help="bundled example model for the real search")
    parser.add_argument("--size", type=int, default=32, help="input size of the real search")
    parser.add_argument("--skip-real", action="store_true", help="leave out the search with the real toolkit")
    parser.add_argument("--only-real", action="store_true", help="only the search with the real toolkit")
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, {os.cpu_count()} cores")
    baseline = load_baseline()
    if not args.only_real:
        building_blocks(baseline, repeats=20 if args.quick else 100)
        whole_search_zero_cost(baseline, rounds=1 if args.quick else 3)
    if not args.skip_real:
        whole_search_real(args.model, args.size)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"\npeak resident size of the benchmark process: {peak:.0f} MB")


if __name__ == "__main__":
    main()
