"""Prune a bundled example model to a FLOP target with the genetic search.

    python -m vorn.pruning.demo [--model residual] [--ratio 0.5 | --mflops M]
                                [--size 32] [--seed 0] [--output demo_output] [--verbose]

This is ``vorn-prune search`` on a bundled model (``--model plain`` or
``residual``), at 32 x 32 and half the unpruned FLOPs unless told otherwise:
a real search (200 individuals, 50 generations: about 9,300 candidates
counted), its progress on standard error, then a summary on standard output
(``--verbose`` prints the search's own report before it). It writes, in the
output folder: "search.log" (the search's own report), "info.yaml" (the
per-gate criteria, written by the search), "configuration.yaml" (the
channels each gate keeps), "pruned_model.pt" (the pruned model, for
``vorn.pruning.prune.load_pruned``), "channels.png" (channels per gate:
unpruned, equal rate at the same FLOPs, found) and "search.png" (best and
mean fitness per generation).
"""
from typing import Optional, Sequence

from vorn.pruning import cli

# example_models is named, not imported: it loads PyTorch, which --help does not need
EXAMPLES = "vorn.pruning.example_models"
FACTORIES = {"plain": "plain_convnet", "residual": "residual_net"}
INPUT_SIZE = 32  # the bundled networks' input size, example_models.INPUT_SIZE


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = cli.OneLineParser(prog="python -m vorn.pruning.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", choices=sorted(FACTORIES), default="residual",
                        help="the bundled example network (default residual)")
    cli.add_search_options(parser, with_size_default=INPUT_SIZE)
    args = parser.parse_args(argv)
    name, args.model = args.model, f"{EXAMPLES}:{FACTORIES[args.model]}"
    cli.run(parser, lambda a: cli.search_command(a, output_default="demo_output", model_name=name), args)


if __name__ == "__main__":
    main()
