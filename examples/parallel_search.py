"""The genetic channel search with its evaluations spread over a process pool.

`genetic_selection` evaluates its candidates one after another: each of the
roughly 9,300 evaluations of a search (200 individuals, 50 generations)
prunes a copy of the model and counts its FLOPs. This script assembles the
same search from the module's public functions (the same DEAP toolbox,
random population with the equal-rate seed, hall of fame and `eaSimple`
settings) and registers a process pool's `map` on the toolbox, DEAP's way
of running evaluations in parallel. With the same seeds it finds the same
configuration as `genetic_selection`: the evaluations draw no random numbers,
and everything that does runs in this process in the same order.

    .venv/bin/python examples/parallel_search.py                    # plain net, all cores
    .venv/bin/python examples/parallel_search.py --model residual --workers 8 --target 0.4
    .venv/bin/python examples/parallel_search.py --serial           # genetic_selection itself, to compare

The toolbox's evaluate carries the model and its pruning info. A plain
`toolbox.register("map", pool.map)` works, but sends them with every batch
of individuals; here each worker gets them once, when it starts
(`worker_init`), and the map sends only the individuals (`PreloadedMap`).

The same code runs on a cluster engine's pool: Ray's drop-in
`ray.util.multiprocessing.Pool` takes the same (processes, initializer,
initargs), so pass it as `pool_factory`. With SCOOP, register
`scoop.futures.map` as the toolbox's "map" (the evaluate then travels with
each call), create DEAP's classes at import, and start the script with
`python -m scoop`. Workers need vorn installed.
"""

import argparse
import multiprocessing
import os
import random
import time

import numpy as np
import torch
from deap import algorithms, base, creator, tools

from vorn.pruning import example_models
from vorn.pruning import genetic_selection as gs
from vorn.pruning.prune import prune_model
from vorn.pruning.prune_strategy import get_criteria_label_dict
from vorn.pruning.pruning_info import ModelPruningInfo


def create_deap_classes():
    """The individual and fitness classes, as genetic_selection creates them."""
    if not hasattr(creator, "NetworkChannelsConfiguration"):
        creator.create("FitnessMax", base.Fitness, weights=(1.0,))
        creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)


_preloaded = None  # in a worker: the function it received at start-up


def worker_init(preloaded=None, torch_threads=1):
    """Pool initializer: DEAP's classes, the preloaded evaluation, and one
    PyTorch thread (one evaluation is too small to gain from more, and the
    workers would compete for the cores)."""
    global _preloaded
    create_deap_classes()
    torch.set_num_threads(torch_threads)
    _preloaded = preloaded


def _call_preloaded(item):
    return _preloaded(item)


class PreloadedMap:
    """The toolbox's "map" on a pool whose workers got `preloaded` through
    worker_init: mapping that function sends only the individuals, not the
    function with its bound model and pruning info (about a megabyte for the
    bundled nets) with every batch. Other functions travel as usual."""

    def __init__(self, pool, preloaded):
        self.pool, self.preloaded = pool, preloaded

    def __call__(self, function, iterable):
        if function is self.preloaded:
            return self.pool.map(_call_preloaded, iterable)
        return self.pool.map(function, iterable)


def build_toolbox(model, pruning_info, criteria_label, **options):
    """genetic_selection's toolbox: its operators and fitness with the same
    bound arguments. `options` are the search's keyword options
    (latency_type, speed_restriction, size, bs)."""
    toolbox = base.Toolbox()
    toolbox.register("init_attr", gs.initialize_pruning_configuration, criteria_label=criteria_label)
    toolbox.register(
        "network_config", tools.initRepeat, container=creator.NetworkChannelsConfiguration, func=toolbox.init_attr, n=1
    )
    toolbox.register("population", tools.initRepeat, list, toolbox.network_config)
    toolbox.register(
        "evaluate",
        gs.eval_max_gates_with_performance_penalty,
        criteria_label=criteria_label,
        model_for_pruning=model,
        pruning_info=pruning_info,
        **options,
    )
    toolbox.register("mate", gs.cxTwoPointCopy)
    toolbox.register("mutate", gs.mutate_individual, criteria_label=criteria_label, mutate_single_gate_proba=0.5)
    toolbox.register("select", tools.selTournament, tournsize=10)
    return toolbox


def parallel_search(
    model,
    pruning_info,
    pruning_ratio,
    workers=None,
    population_size=200,
    generations=50,
    verbose=True,
    pool_factory=multiprocessing.get_context("spawn").Pool,
    **options,
):
    """The search of genetic_selection with its evaluations on `workers`
    processes (all cores by default). Returns the labels of the channels to
    prune. `pool_factory` makes the pool, called like multiprocessing.Pool
    (processes, initializer, initargs); the default starts fresh processes,
    as a cluster would. Unlike genetic_selection this writes no info.yaml
    and prints only DEAP's log book and the best configuration."""
    create_deap_classes()
    criteria_label = get_criteria_label_dict(pruning_info)
    toolbox = build_toolbox(model, pruning_info, criteria_label, **options)

    population = toolbox.population(n=population_size)
    hall_of_fame = tools.HallOfFame(10, similar=np.array_equal)
    stats = tools.Statistics(lambda ind: ind.fitness.values)
    for name, function in (("avg", np.mean), ("std", np.std), ("min", np.min), ("max", np.max)):
        stats.register(name, function)
    equal_rate = tuple(int(len(record["label"]) * pruning_ratio) for record in criteria_label.values())
    population[-1] = creator.NetworkChannelsConfiguration((equal_rate,))

    with pool_factory(workers, initializer=worker_init, initargs=(toolbox.evaluate,)) as pool:
        toolbox.register("map", PreloadedMap(pool, toolbox.evaluate))
        algorithms.eaSimple(
            population, toolbox, cxpb=0.7, mutpb=0.7, ngen=generations, stats=stats, halloffame=hall_of_fame,
            verbose=verbose,
        )

    best = hall_of_fame[0][0]
    if verbose:
        print(f"Best configuration: {best}")
    labels = []
    for count, record in zip(best, criteria_label.values()):
        labels.extend(gs.select_most_useless(record["criteria"], record["label"], count))
    return labels


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", choices=sorted(example_models.EXAMPLE_MODELS), default="plain")
    parser.add_argument("--target", type=float, default=0.5, help="FLOP target as a share of the unpruned model's")
    parser.add_argument("--ratio", type=float, default=0.3, help="pruning ratio of the equal-rate seed")
    parser.add_argument("--size", type=int, default=example_models.INPUT_SIZE, help="input height and width")
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--population", type=int, default=200)
    parser.add_argument("--generations", type=int, default=50)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--serial", action="store_true", help="run genetic_selection itself instead")
    args = parser.parse_args(argv)

    model = example_models.EXAMPLE_MODELS[args.model]()
    info = ModelPruningInfo.from_model(model, example_models.example_input(args.size))
    full = gs.test_model_fvcore(model, size=args.size)
    options = dict(latency_type="mac", speed_restriction=args.target * full, size=args.size, bs=1)
    print(f"{args.model}: {full:.2f} MFLOPs at {args.size}x{args.size}, target {options['speed_restriction']:.2f}")

    random.seed(args.seed)
    np.random.seed(args.seed)
    started = time.perf_counter()
    if args.serial:
        labels = gs.genetic_selection(model, info, args.ratio, **options)
        how = "serially (genetic_selection)"
    else:
        labels = parallel_search(
            model, info, args.ratio, args.workers, population_size=args.population, generations=args.generations, **options
        )
        how = f"on {args.workers} worker processes"
    elapsed = time.perf_counter() - started

    pruned = prune_model(model=model, pruning_info=info, prune_labels=sorted(labels), inplace=False)
    print(f"pruned {len(labels)} of {info.num_channels} channels: {gs.test_model_fvcore(pruned, size=args.size):.2f} MFLOPs")
    print(f"search time {elapsed:.1f} s {how}")


if __name__ == "__main__":
    main()
