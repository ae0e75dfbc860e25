"""The genetic channel search with its evaluations on every core (or a Ray cluster).

    .venv/bin/python examples/parallel_search.py                    # plain net, all cores
    .venv/bin/python examples/parallel_search.py --model residual --workers 8 --target 0.4
    .venv/bin/python examples/parallel_search.py --engine ray       # a local Ray instance (pip install vorn[ray])

`genetic_selection` itself runs inside `parallel_evaluation`, so the search
finds what a serial one finds with the same seeds, and prints the same.
"""
import argparse
import random
import time

import numpy as np
import torch

from vorn.pruning import example_models
from vorn.pruning import genetic_selection as gs
from vorn.pruning.parallel import parallel_evaluation
from vorn.pruning.prune import prune_model
from vorn.pruning.pruning_info import ModelPruningInfo


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", choices=sorted(example_models.EXAMPLE_MODELS), default="plain")
    parser.add_argument("--target", type=float, default=0.5, help="FLOP target as a share of the unpruned model's")
    parser.add_argument("--ratio", type=float, default=0.3, help="pruning ratio of the equal-rate seed")
    parser.add_argument("--size", type=int, default=example_models.INPUT_SIZE, help="input height and width")
    parser.add_argument("--workers", type=int, help="worker processes (default: every core)")
    parser.add_argument("--engine", choices=["process", "ray"], default="process")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    torch.set_num_threads(1)
    model = example_models.EXAMPLE_MODELS[args.model]()
    info = ModelPruningInfo.from_model(model, example_models.example_input(args.size))
    full = gs.test_model_fvcore(model, size=args.size)
    options = dict(latency_type="mac", speed_restriction=args.target * full, size=args.size, bs=1)
    print(f"{args.model}: {full:.2f} MFLOPs at {args.size}x{args.size}, target {options['speed_restriction']:.2f}")

    random.seed(args.seed)
    np.random.seed(args.seed)
    started = time.perf_counter()
    with parallel_evaluation(model, info, workers=args.workers, engine=args.engine) as pool:
        labels = gs.genetic_selection(model, info, args.ratio, **options)
    elapsed = time.perf_counter() - started

    pruned = prune_model(model=model, pruning_info=info, prune_labels=sorted(labels), inplace=False)
    print(f"pruned {len(labels)} of {info.num_channels} channels: {gs.test_model_fvcore(pruned, size=args.size):.2f} MFLOPs")
    print(f"search time {elapsed:.1f} s, {pool.evaluations} evaluations on {pool.workers} {args.engine} workers")


if __name__ == "__main__":
    main()
