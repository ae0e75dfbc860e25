"""``vorn-prune``: prune one's own model from the command line.

    vorn-prune search --model package.module:factory --size N (--ratio R | --mflops M) [--output DIR] ...
    vorn-prune sweep  --model package.module:factory --size N (--ratios R,R,... | --mflops M,M,...) [--output DIR] ...
    vorn-prune apply  --model package.module:factory --config DIR/configuration.yaml --output FILE [--seed S]

``search`` runs the genetic channel search on the model that ``factory()``
returns and writes what it found to DIR; ``sweep`` runs one search per
target, each in a folder of DIR, and tabulates them; ``apply`` prunes the
model again with a configuration a search wrote and saves the pruned model.

A misuse (an option, a file or a folder the command cannot use, a target
the search cannot reach) is told in one line on standard error, with exit
code 2, before the factory runs wherever the files alone show it; an error
raised in the user's own factory or model keeps its traceback.
"""

import argparse
import contextlib
import os
import sys
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple, TypeVar

from vorn.pruning.errors import VornError
from vorn.pruning.options import (
    COUNTS, CRITERIA, DEFAULT_BATCH_SIZE, DEFAULT_CANDIDATES, DEFAULT_IMAGE_LIMIT, ENGINES, SearchOptions,
)
from vorn.pruning.processes.cores import available_cores
from vorn.pruning.processes.signals import TERMINATED_EXIT_CODE, Terminated, terminated_as_exit

# PyTorch and the toolkit are imported by the commands that use them, so that
# --help and argument errors answer at once.
if TYPE_CHECKING:
    from torch import nn

PROG = "vorn-prune"
_Number = TypeVar("_Number", int, float)
_Checked = TypeVar("_Checked")
PRUNED_MODEL_FILE = SearchOptions.pruned_model_file
INTERRUPTED_EXIT_CODE = 130  # a shell's code for a process that Ctrl-C (SIGINT) ended


class UsageError(VornError, Exception):
    """A command-line argument that cannot be used; reported in one line, exit code 2."""


class OneLineParser(argparse.ArgumentParser):
    """An ArgumentParser that reports a mistake in its arguments in one line,
    as every other misuse is, naming the --help that shows the usage."""

    def error(self, message: str) -> "NoReturn":
        # a command's parser is named "vorn-prune search"; its errors begin "vorn-prune: error:" all the same
        program = PROG if self.prog.startswith(PROG + " ") else self.prog
        self.exit(2, f"{program}: error: {message} (usage: {self.prog} --help)\n")


def load_factory(factory_path: str, option: str = "--model") -> Callable[..., Any]:
    """The callable ``package.module:factory`` or ``path/file.py:factory``
    names, for the command-line ``option`` that gave it (see
    vorn.pruning.models.load_factory)."""
    from vorn.pruning import models

    try:
        return models.load_factory(factory_path)
    except models.ModelLoadError as error:
        raise UsageError(f"{option} {error.given!r}: {error.reason}") from None


def build_model(factory_path: str, weights: Optional[str]) -> "nn.Module":
    """The model of ``--model``, with the state_dict of ``--weights`` loaded (see vorn.pruning.models.load_model)."""
    from vorn.pruning import models

    try:
        return models.load_model(factory_path, weights)
    except models.ModelLoadError as error:
        raise UsageError(f"--{error.source} {error.given!r}: {error.reason}") from None


def checked_input(option: str, check: Callable[[str], _Checked], path: str) -> _Checked:
    """``check(path)``, its refusal of the file or folder an option names made a UsageError."""
    from vorn.pruning.outputs.checks import UnusableInput

    try:
        return check(path)
    except UnusableInput as error:
        raise UsageError(f"{option} {error.path!r}: {error.reason}") from None


def add_search_options(
    parser: argparse.ArgumentParser, *, with_size_default: Optional[int] = None, with_target: bool = True
) -> None:
    """The options of ``search`` (``--model`` and the data aside), shared with the demo and,
    without the target (``with_target`` false), with ``sweep``."""
    parser.add_argument(
        "--weights", metavar="FILE",
        help="state_dict to load into the model before the search (a torch.save file of tensors); "
        "without it the factory's own weights are used",
    )
    parser.add_argument(
        "--size", type=positive_int, metavar="N", default=with_size_default,
        help="height and width in pixels of the input the model is measured on, one (1, 3, N, N) image"
        + (" (required, or --input-shape)" if with_size_default is None else f" (default {with_size_default})"),
    )
    if with_target:
        target = parser.add_mutually_exclusive_group(required=with_size_default is None)
        target.add_argument(
            "--ratio", type=share, metavar="R",
            help="share of the unpruned model's FLOPs to remove, between 0 and 1: 0.5 targets half the FLOPs, "
            "0.3 keeps 70%%" + ("" if with_size_default is None else " (default 0.5)"),
        )
        target.add_argument("--mflops", type=positive_float, metavar="M",
                            help="target cost in millions of FLOPs (fvcore's count) at the input size")
    add_seed_option(parser, "the same seed repeats a search exactly")
    parser.add_argument(
        "--workers", type=positive_int, metavar="N", default=None,
        help="worker processes (with --engine ray, Ray actors) that evaluate the candidates and score them on "
        f"--data (default: one per core this process may use, here {available_cores()}, or per CPU of the Ray "
        "cluster); 1 evaluates them one after another in this process",
    )
    parser.add_argument(
        "--engine", choices=ENGINES, default="process",
        help="where the workers run: 'process' (default), processes on this machine; 'ray', actors on a Ray "
        "cluster (pip install 'vorn[ray]'; see docs/running-on-a-cluster.md)",
    )
    parser.add_argument(
        "--ray-address", metavar="ADDRESS", default=None,
        help="with --engine ray, the cluster to join: HOST:PORT of its head, ray://HOST:PORT, or 'auto' (the "
        "cluster this machine runs, or RAY_ADDRESS); default: a Ray instance on this machine, started for the run",
    )
    parser.add_argument(
        "--count", choices=COUNTS, default="config",
        help="how FLOPs are counted, all giving fvcore's numbers: 'config' (default) prepares an exact count once "
        "and then counts every candidate from its channel counts, building no pruned copy but the one found; "
        "'fast' prepares the same count and counts every pruned copy without tracing it; "
        "'fvcore' traces every pruned copy with fvcore",
    )
    parser.add_argument("--no-latency", action="store_true",
                        help="skip timing the unpruned and the pruned model on the CPU (batch 1 and --batch-size, "
                        "a few tenths of a second for a small model, seconds for a large one at batch 32)")
    parser.add_argument("--output", metavar="DIR", default=None,
                        help="folder for the files written (created if missing): info.yaml, configuration.yaml, "
                        f"{PRUNED_MODEL_FILE}, channels.png, search.png, search.log (default: "
                        f"{'the current directory' if with_size_default is None else 'demo_output'}); they are "
                        "put there together at the end, and an interrupted run leaves the folder as it was")
    parser.add_argument("--verbose", action="store_true",
                        help="print the search's own report (log book, population, hall of fame), which search.log "
                        "holds, on standard output as well, before the summary")


def add_data_options(parser: argparse.ArgumentParser) -> None:
    """The options of a search scored on the user's data."""
    group = parser.add_argument_group(
        "data", "with --data the candidates are scored on it as they will be saved (cut, the layers reading cut "
        "channels refitted on it, or their batch norms re-estimated on it), and the best is saved "
        "(see docs/from-search-to-a-working-model.md)")
    group.add_argument("--data", metavar="DIR or package.module:factory",
                       help="a folder of images (JPEG, PNG, ...: in class subfolders or all at the top), preprocessed "
                       "as a hub model's own configuration says, else as --input-shape (or --size), --mean and --std "
                       "say; or a factory whose factory() returns an iterable of batches (a DataLoader, a list): each "
                       "a tensor of inputs, or a tuple, list or dict holding them first or under 'input'; labels are "
                       "not needed. An existing folder is read as images")
    group.add_argument("--batch-size", type=positive_int, metavar="N", default=None,
                       help=f"images per batch of a --data folder, and the batch the pruned models' latency is "
                       f"measured at besides 1 (default {DEFAULT_BATCH_SIZE})")
    group.add_argument("--max-images", type=positive_int, metavar="N", default=None,
                       help=f"the images read from a --data folder, at most, always the same ones in a fixed order "
                       f"(default {DEFAULT_IMAGE_LIMIT})")
    group.add_argument("--mean", metavar="M[,M,M]", type=float_list, default=None,
                       help="per-channel mean subtracted from a --data folder's pixels scaled to [0, 1] (default: "
                       "a hub model's own, else ImageNet's 0.485,0.456,0.406)")
    group.add_argument("--std", metavar="S[,S,S]", type=float_list, default=None,
                       help="per-channel standard deviation the pixels are divided by (default: a hub model's own, "
                       "else ImageNet's 0.229,0.224,0.225)")
    group.add_argument("--device", metavar="DEVICE", default="cpu",
                       help="where the passes over the data run (batch-norm re-estimation, scoring, refit, recovery): cpu "
                       "(default), cuda, cuda:N or mps; the FLOP search itself stays on the CPU")
    group.add_argument("--evaluate", metavar="package.module:function",
                       help="function(model) returns the score of a pruned model, higher is better (for example "
                       "validation accuracy); default: its top-1 agreement with the unpruned model on the --data "
                       "batches (for class scores), or the negative mean squared error of its outputs")
    group.add_argument("--candidates", type=positive_int, metavar="N", default=None,
                       help=f"configurations the search proposes and screens on the data (default {_default_candidates()})")
    group.add_argument("--no-reestimate", action="store_true",
                       help="score and save the pruned models with the batch-norm statistics of the unpruned one")
    group.add_argument("--criterion", choices=CRITERIA, default=None,
                       help="the channels' importance: the norm of their weights (the default without --data), their "
                       "mean activation on the --data batches times the weights reading them, the first-order change "
                       "of the loss on them (taylor, the default with --data), or what their removal costs the layers "
                       "reading them (reconstruction); all but magnitude need --data")
    group.add_argument("--no-refit", action="store_true",
                       help="leave the layers reading cut channels as cut (by default they are refitted by least "
                       "squares on the --data batches, and the batch norms of a refitted model are not re-estimated)")
    group.add_argument("--recover-steps", type=non_negative_int, metavar="N", default=0,
                       help="steps of recovery before saving: distillation from the unpruned model (plus cross-entropy "
                       "where the batches carry labels) on the --data batches; the best-scored model is saved, never "
                       "one scoring below the model before recovery (default 0)")
    group.add_argument("--recover-lr", type=positive_float, metavar="LR", default=None,
                       help="recovery's peak learning rate (SGD with Nesterov momentum, 5 %% warm-up, then a cosine; "
                       "default 0.01)")
    group.add_argument("--recover-data", metavar="package.module:factory", default=None,
                       help="factory() returns the batches recovery trains on, in place of the --data ones (it is "
                       "still scored on --data)")
    group.add_argument("--ignore", metavar="NAME[,NAME...]", type=module_names, default=(),
                       help="modules (as named in model.named_modules()) whose output channels are never pruned, "
                       "for example a detector's head")
    group.add_argument("--input-shape", metavar="C,H,W", type=input_shape, default=None,
                       help="the input the model is measured on is one (1, C, H, W) tensor, in place of --size, "
                       "for inputs that are not square RGB images")


def _default_candidates() -> int:
    return DEFAULT_CANDIDATES


def add_seed_option(parser: argparse.ArgumentParser, repeats: str) -> None:
    parser.add_argument("--seed", type=int, default=0, metavar="S",
                        help=f"seed of Python's, NumPy's and PyTorch's generators, set before factory() runs: "
                        f"{repeats} (default 0)")


def build_parser() -> argparse.ArgumentParser:
    parser = OneLineParser(prog=PROG, description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True, metavar="{search,sweep,apply}")
    model_help = ("the model: package.module:factory or path/file.py:factory, where factory() returns the unpruned "
                  "torch.nn.Module (the current directory is searched first), or hub:OWNER/NAME[@REV]")

    search = commands.add_parser(
        "search", help="search the channels to prune and save the pruned model",
        description="Run the genetic channel search on the model that factory() returns, to a FLOP target. "
        "Progress goes to standard error, a summary comparing the result with the equal pruning rate at the "
        "same FLOPs to standard output, and the search's own report (log book, population, hall of fame) to "
        "search.log in the output folder (with --verbose, to standard output as well).",
    )
    search.add_argument("--model", required=True, metavar="package.module:factory", help=model_help)
    add_search_options(search)
    add_data_options(search)

    sweep = commands.add_parser(
        "sweep", help="one search per FLOP target, side by side, and a table of the trade-off",
        description="Run the search of 'search' once per target on the model that factory() returns, with the "
        "same options and seed, each in a folder of the output folder (ratio-R or mflops-M) with the usual files "
        "and the search's report (search.log). The model is analysed and its FLOP count prepared once; with "
        "several workers the targets run side by side, each searching serially. Writes sweep.csv (a row per "
        "target: reached MFLOPs, importance kept, fitness, seconds) and sweep.png (cost against importance kept).",
    )
    sweep.add_argument("--model", required=True, metavar="package.module:factory", help=model_help)
    add_search_options(sweep, with_target=False)
    targets = sweep.add_mutually_exclusive_group(required=True)
    targets.add_argument("--ratios", metavar="R,R,...",
                         help="shares of the unpruned FLOPs to remove, comma-separated, for example 0.3,0.5,0.7")
    targets.add_argument("--mflops", metavar="M,M,...", help="target costs in MFLOPs, comma-separated")
    add_data_options(sweep)

    apply = commands.add_parser(
        "apply", help="prune the model with a saved configuration and save it",
        description="Prune the model again with the labels of a configuration.yaml that a search wrote, and "
        "save the pruned model (load it with vorn.pruning.prune.load_pruned).",
    )
    apply.add_argument("--model", required=True, metavar="package.module:factory", help=model_help)
    apply.add_argument("--weights", metavar="FILE", help="state_dict to load into the model before pruning")
    apply.add_argument("--config", required=True, metavar="FILE",
                       help="the configuration.yaml a search wrote (its input size, gates and labels)")
    apply.add_argument("--output", required=True, metavar="FILE", help="where to save the pruned model")
    add_seed_option(apply, "a factory that draws its weights gives the same model again")
    return parser


def search_command(args: argparse.Namespace, output_default: str = ".", model_name: Optional[str] = None) -> None:
    from vorn.pruning.outputs import report
    from vorn.pruning.runs import run as search_run

    model, options = _model_and_options(args, output_default, model_name)
    with _refused_searches(args):
        result = search_run.run_search(
            model, options.replace(target_mflops=args.mflops, flops_ratio=args.ratio),
            before_search=lambda: print(f"{PROG}: {report.engines(options.count, options.workers, options.engine)}",
                                        file=sys.stderr),
        )
    print(report.summary(result))


def sweep_command(args: argparse.Namespace) -> None:
    ratios = number_list("--ratios", args.ratios, share) if args.ratios is not None else []
    mflops = number_list("--mflops", args.mflops, positive_float) if args.mflops is not None else []
    from vorn.pruning.outputs import report
    from vorn.pruning.outputs.results import sweep_targets
    from vorn.pruning.runs import sweep

    targets = sweep_targets(ratios=ratios, mflops=mflops)
    model, options = _model_and_options(args, ".")
    with _refused_searches(args):
        result = sweep.run_sweep(
            model, options, targets=targets,
            before_search=lambda: print(f"{PROG}: {len(targets)} targets, "
                                        f"{report.engines(options.count, options.workers, options.engine)}",
                                        file=sys.stderr),
        )
    print(report.sweep_summary(result))


def _model_and_options(
    args: argparse.Namespace, output_default: str, model_name: Optional[str] = None
) -> Tuple["nn.Module", SearchOptions]:
    """The model and the options of its search, the target aside."""
    if args.ray_address is not None and args.engine != "ray":
        raise UsageError("--ray-address needs --engine ray")
    model, charts = _model_for_search(args, output_default)
    options = SearchOptions(
        model_name=model_name or args.model, size=args.size, seed=args.seed, count=args.count, workers=args.workers,
        engine=args.engine, ray_address=args.ray_address, output=args.output or output_default, charts=charts,
        pruned_model_file=PRUNED_MODEL_FILE, verbose=args.verbose,
        latency=not getattr(args, "no_latency", False),
    ).resolved()
    return model, options.replace(**data_options(args, model))


def _model_for_search(args: argparse.Namespace, output_default: str) -> Tuple["nn.Module", bool]:
    """The model, once the output folder is known to be usable, and whether
    the charts can be drawn (said on standard error if not)."""
    from vorn.pruning.outputs import charts, checks
    from vorn.pruning.runs import run as search_run

    if getattr(args, "device", "cpu") != "cpu":
        from vorn.pruning.base.devices import resolve_device

        resolve_device(args.device)  # a device that is not there, before the model is fetched
    # Ray missing, or a cluster that does not answer, before the model is fetched
    search_run.check_engine(SearchOptions(engine=args.engine, ray_address=args.ray_address))
    if args.size is None and getattr(args, "input_shape", None) is None:
        if hub_name(args.model) is None:
            raise UsageError("the following arguments are required: --size (or --input-shape)")
        _take_hub_input_size(args)
    checked_input("--output", checks.check_output_folder, args.output or output_default)
    search_run.seed_generators(args.seed)  # before the factory runs: it may draw its initial weights
    model = build_model(args.model, args.weights)
    reason = charts.missing()
    if reason is not None:
        print(f"{PROG}: {reason}: the charts are skipped (pip install 'vorn[demo]' draws them)", file=sys.stderr)
    return model, reason is None


def hub_name(model: str) -> Optional[str]:
    """The ``OWNER/NAME[@REV]`` of a ``hub:`` model, None for a factory."""
    from vorn.pruning.models.factories import HUB_PREFIX

    return model[len(HUB_PREFIX):] if model.startswith(HUB_PREFIX) else None


def _take_hub_input_size(args: argparse.Namespace) -> None:
    """--size (a square RGB input) or --input-shape as the hub model's own configuration gives its input."""
    from vorn.pruning.models.hub import hub_input_config

    name = hub_name(args.model)
    assert name is not None
    channels, height, width = hub_input_config(name).input_shape
    if channels == 3 and height == width:
        args.size = height
    else:
        args.input_shape = [channels, height, width]
    print(f"{PROG}: the input of {args.model}'s configuration: {channels}x{height}x{width}", file=sys.stderr)


@contextlib.contextmanager
def _refused_searches(args: argparse.Namespace) -> Iterator[None]:
    """A model the search cannot prune, an input it rejects, or data it cannot use, told with the
    option that gave it; every other refusal is told as it is (see :func:`run`)."""
    from vorn.pruning.analysis.discovery import ModelRejectsInput
    from vorn.pruning.guided.data import DataError
    from vorn.pruning.runs.run import NothingToPrune

    try:
        yield
    except NothingToPrune as error:
        raise UsageError(f"--model {args.model!r}: {error}") from None
    except ModelRejectsInput as error:
        option = (f"--input-shape {','.join(map(str, args.input_shape))}" if getattr(args, "input_shape", None)
                  else f"--size {args.size}")
        shape = "x".join(map(str, error.shape or ()))
        raise UsageError(f"{option}: the model fails on a {shape} input: {error.reason}") from None
    except DataError as error:
        given = {"data": getattr(args, "data", None), "evaluate": getattr(args, "evaluate", None),
                 "recover_data": getattr(args, "recover_data", None)}.get(error.source)
        raise UsageError(f"--{error.source.replace('_', '-')} {given!r}: {error.problem}") from None


def number_list(option: str, text: str, kind: Callable[[str], float]) -> List[float]:
    """The comma-separated numbers of ``text``, each checked by ``kind``, none twice."""
    values: List[float] = []
    for item in text.split(","):
        try:
            value = kind(item.strip())
        except argparse.ArgumentTypeError as error:
            raise UsageError(f"{option} {text!r}: {error}") from None
        if value in values:
            raise UsageError(f"{option} {text!r}: {item.strip()} is given twice")
        values.append(value)
    return values


def data_options(args: argparse.Namespace, model: "nn.Module") -> Dict[str, Any]:
    """The search options the data options give; UsageError for those that cannot be used."""
    shape = getattr(args, "input_shape", None)
    if shape is not None and args.size is not None:
        raise UsageError("--input-shape replaces --size: give one of them")
    data = getattr(args, "data", None)
    if data is None:
        given = [option for option, value in (
            ("--evaluate", getattr(args, "evaluate", None)), ("--candidates", getattr(args, "candidates", None)),
            ("--no-reestimate", getattr(args, "no_reestimate", False)),
            (f"--criterion {getattr(args, 'criterion', None)}",
             getattr(args, "criterion", None) not in (None, "magnitude")),
            ("--no-refit", getattr(args, "no_refit", False)),
            ("--recover-steps", getattr(args, "recover_steps", 0)),
            ("--max-images", getattr(args, "max_images", None)), ("--mean", getattr(args, "mean", None)),
            ("--std", getattr(args, "std", None)), (f"--device {getattr(args, 'device', 'cpu')}",
                                                     getattr(args, "device", "cpu") != "cpu"),
        ) if value]
        if given:
            raise UsageError(f"{given[0]} needs --data: the candidates are scored and re-estimated on its batches")
    if not getattr(args, "recover_steps", 0):
        needing = [option for option, value in (
            ("--recover-lr", getattr(args, "recover_lr", None)), ("--recover-data", getattr(args, "recover_data", None)),
        ) if value is not None]
        if needing:
            raise UsageError(f"{needing[0]} needs --recover-steps: it sets how the recovery trains")
    names = dict(model.named_modules())
    unknown = [name for name in getattr(args, "ignore", ()) if name not in names]
    if unknown:
        raise UsageError(f"--ignore: the model has no module {unknown[0]!r}")
    options: Dict[str, Any] = {"ignore": tuple(getattr(args, "ignore", ()))}
    if shape is not None:
        options["input_shape"] = shape
    if getattr(args, "batch_size", None) is not None:
        options["latency_batch_size"] = args.batch_size
    if data is None:
        return options
    folder = os.path.isdir(data)
    if not folder and (args.max_images is not None or args.mean is not None or args.std is not None):
        raise UsageError(f"--data {data!r} is no folder: --max-images, --mean and --std are for a folder of images")
    options.update(
        data=image_batches(args, data) if folder else load_factory(data, "--data"), device=args.device,
        evaluate=None if args.evaluate is None else load_factory(args.evaluate, "--evaluate"),
        reestimate=not args.no_reestimate, criterion=args.criterion, recover_steps=args.recover_steps,
        refit=not args.no_refit, recover_lr=args.recover_lr,
        recover_data=None if args.recover_data is None else load_factory(args.recover_data, "--recover-data"),
    )
    if args.candidates is not None:
        options["candidates"] = args.candidates
    return options


def image_batches(args: argparse.Namespace, folder: str) -> List[Any]:
    """The images of the folder ``folder`` in batches, preprocessed as the hub
    model's configuration says (at the input size given, if one is), else as
    the input shape, --mean and --std say."""
    import dataclasses

    from vorn.pruning.data import images
    from vorn.pruning.options import sample_shape

    shape = sample_shape(args.size, getattr(args, "input_shape", None))
    name = hub_name(args.model)
    if name is None:
        config = _image_config(shape, args.mean or images.IMAGENET_MEAN, args.std or images.IMAGENET_STD)
    else:
        from vorn.pruning.models.hub import hub_input_config

        config = hub_input_config(name)
        if tuple(config.input_shape) != tuple(shape):
            # the model's own preprocessing, scaled to the input size asked for
            config = _image_config(shape, config.mean, config.std, crop_pct=config.input_size[1] / config.resize[0],
                                   interpolation=config.interpolation)
        if args.mean is not None or args.std is not None:
            config = dataclasses.replace(config, mean=_per_channel("--mean", args.mean or config.mean, shape[0]),
                                         std=_per_channel("--std", args.std or config.std, shape[0]))
    return images.image_folder_batches(folder, config=config, batch_size=args.batch_size or DEFAULT_BATCH_SIZE,
                                       limit=args.max_images or DEFAULT_IMAGE_LIMIT)


def _image_config(shape: Sequence[int], mean: Sequence[float], std: Sequence[float], **preprocessing: Any) -> Any:
    from vorn.pruning.data.images import ImageConfig

    try:
        return ImageConfig.for_input_shape(shape, _per_channel("--mean", mean, shape[0]),
                                           _per_channel("--std", std, shape[0]), **preprocessing)
    except ValueError as error:
        raise UsageError(f"--data: the images cannot be preprocessed so: {error}") from None


def _per_channel(option: str, values: Sequence[float], channels: int) -> Tuple[float, ...]:
    values = tuple(values)
    if len(values) == 1:
        return values * channels
    if len(values) != channels:
        raise UsageError(f"{option}: {len(values)} values for inputs of {channels} channel{'s' if channels > 1 else ''}")
    return values


def apply_command(args: argparse.Namespace) -> None:
    from vorn.pruning.counting import rates, shapes
    from vorn.pruning.outputs import checks
    from vorn.pruning.runs.run import seed_generators
    from vorn.pruning.prune import prune_model, save_pruned
    from vorn.pruning.pruning_info import ModelPruningInfo

    checked_input("--output", checks.check_output_file, args.output)
    configuration = checked_input("--config", checks.read_checked_configuration, args.config)
    seed_generators(args.seed)  # before the factory runs: it may draw its initial weights
    model = build_model(args.model, args.weights)
    size = configuration["input_size"]
    try:
        shape = shapes.sample_shape(size, configuration.get("input_shape"))
    except (TypeError, ValueError) as error:
        raise UsageError(f"--config {args.config!r}: {error}") from None
    info = ModelPruningInfo.from_model(model, shapes.example_of(shape))
    here = {gate.name: gate.size for gate in info.gates}
    saved = {name: gate["channels"] for name, gate in configuration["gates"].items()}
    if here != saved:
        raise UsageError(
            f"--config {args.config!r} was made for another model: its gates {_gate_list(saved)}, "
            f"this model's {_gate_list(here)}"
        )
    labels = configuration["prune_labels"]
    try:
        info.resolve_labels(labels)  # a layer the labels would empty, which only the model shows
    except ValueError as error:
        raise UsageError(f"--config {args.config!r}: {error}") from None
    pruned = prune_model(model=model, pruning_info=info, prune_labels=labels, inplace=False)
    save_pruned(pruned, args.output, info, labels)
    with shapes.measured_on(shape):
        before, after = rates.mflops(model, size), rates.mflops(pruned, size)
    at = f"{size}x{size}" if shapes.is_square_rgb(shape) else "x".join(str(n) for n in shape)
    print(
        f"{args.output}: {args.model} without {len(labels)} of its {info.num_channels} prunable channels, "
        f"{before:.3f} -> {after:.3f} MFLOPs at {at}"
    )


def _gate_list(gates: Dict[str, int], limit: int = 4) -> str:
    shown = ", ".join(f"{name} ({channels})" for name, channels in list(gates.items())[:limit])
    return f"[{shown}{', ...' if len(gates) > limit else ''}]"


def _number(kind: Callable[[str], _Number], text: str) -> _Number:
    try:
        return kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not {'an integer' if kind is int else 'a number'}: {text!r}") from None


def positive_int(text: str) -> int:
    value = _number(int, text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, not {value}")
    return value


def positive_float(text: str) -> float:
    value = _number(float, text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, not {text}")
    return value


def non_negative_int(text: str) -> int:
    value = _number(int, text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {value}")
    return value


def module_names(text: str) -> Sequence[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected NAME[,NAME...], not {text!r}")
    return names


def float_list(text: str) -> Sequence[float]:
    return [_number(float, part.strip()) for part in text.split(",")]


def input_shape(text: str) -> Sequence[int]:
    parts = text.split(",")
    if len(parts) != 3:
        raise argparse.ArgumentTypeError(f"expected C,H,W, for example 1,28,28, not {text!r}")
    return [positive_int(part) for part in parts]


def share(text: str) -> float:
    value = _number(float, text)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1, not {text}")
    return value


def run(parser: argparse.ArgumentParser, command: Callable[[argparse.Namespace], None], args: argparse.Namespace) -> None:
    try:
        with terminated_as_exit():  # SIGTERM ends a command as Ctrl-C does: its workers and files dealt with
            command(args)
    except Terminated:  # a VornError too, but no error
        parser.exit(TERMINATED_EXIT_CODE, f"{parser.prog}: terminated (SIGTERM)\n")
    except KeyboardInterrupt as interruption:  # Ctrl-C: what the run left, as its notes tell it
        left = "; ".join(getattr(interruption, "__notes__", None) or ["nothing was written"])
        parser.exit(INTERRUPTED_EXIT_CODE, f"{parser.prog}: interrupted (Ctrl-C): {left}\n")
    except VornError as error:  # a usage error, or what the toolkit refuses: one line each
        parser.exit(2, f"{parser.prog}: error: {error}\n")


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = build_parser()
    args = parser.parse_args(argv)
    command = {"search": search_command, "sweep": sweep_command, "apply": apply_command}[args.command]
    run(parser, command, args)


if __name__ == "__main__":
    main()
