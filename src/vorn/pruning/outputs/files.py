"""The files of a run: ``configuration.yaml``, which ``vorn-prune apply``
reads back (the search writes ``info.yaml`` itself), and a sweep's table,
``sweep.csv``."""

import csv
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Union

import yaml

from vorn.pruning.base.atomic_files import open_whole
from vorn.pruning.outputs.results import SearchResult, SweepResult
from vorn.pruning.pruning_info import ModelPruningInfo

CSV_COLUMNS = (
    "ratio", "target_mflops", "reached_mflops", "kept_importance", "fitness", "seconds",
    "equal_rate_mflops", "equal_rate_kept_importance", "folder",
    # with data: the chosen configuration's score and the equal rate's
    "score", "equal_rate_score",
    # where latency is measured: the pruned model's at batch 1 and at the batch size, and its speed-ups
    "latency_threads", "latency_ms_batch_1", "speed_up_batch_1", "batch_size", "latency_ms_batch", "speed_up_batch",
)

if TYPE_CHECKING:
    from vorn.pruning.guided.search import GuidedOutcome
    from vorn.pruning.outputs.latency import LatencyComparison


def write_configuration(result: SearchResult, info: ModelPruningInfo, path: Path) -> Path:
    configuration = {
        "model": result.model_name,
        "input_size": result.size,
        "criterion": info.criterion,
        "target_mflops": float(result.target_mflops),
        "found_mflops": float(result.found_mflops),
        "kept_importance": float(result.found_importance),
        "equal_rate": float(result.equal_rate),
        "equal_rate_mflops": float(result.equal_rate_mflops),
        "equal_rate_kept_importance": float(result.equal_rate_importance),
        "gates": {
            name: {"channels": int(total), "kept": int(kept), "pruned": int(total - kept)}
            for name, total, kept in zip(result.gates, result.channels, result.found_channels)
        },
        "prune_labels": [int(label) for label in sorted(set(result.labels))],
    }
    if result.input_shape is not None:
        configuration["input_shape"] = [int(n) for n in result.input_shape]
    if result.guided is not None:
        configuration.update(_guided_choice(result.guided))
    if result.latency is not None:
        configuration["latency"] = latency_record(result.latency)
    with open_whole(path, "w") as stream:
        stream.write(yaml.dump(configuration, sort_keys=False))
    return path


def _guided_choice(outcome: "GuidedOutcome") -> Dict[str, Any]:
    choice: Dict[str, Any] = {
        "score": outcome.score_kind,
        "candidates": [
            {"name": c.name, "mflops": round(float(c.mflops), 3), "score": float(c.score if c.score is not None else "nan")}
            for c in outcome.candidates
        ],
        "chosen": outcome.chosen.name,
        "unpruned_score": float(outcome.unpruned_score),
        "steps": {step: float(score) for step, score in outcome.steps.items()},
    }
    if outcome.refit is not None:
        choice["refit"] = dict(outcome.refit)
    if outcome.recovery is not None:
        steps, before, after = outcome.recovery
        choice["recovery"] = {"steps": steps, "score_before": float(before), "score_after": float(after),
                              "kept": outcome.recovery_kept}
    return choice


def read_configuration(path: Union[str, "os.PathLike[str]"]) -> Mapping[str, Any]:
    """A configuration.yaml as :func:`write_configuration` wrote it; ValueError if it is not one."""
    try:
        configuration: Any = yaml.safe_load(Path(path).read_text())
    except yaml.YAMLError as error:
        raise ValueError(f"{path} is not a YAML file: {error}") from error
    well_formed = (
        isinstance(configuration, dict)
        and type(configuration.get("input_size")) is int
        and isinstance(configuration.get("gates"), dict)
        and all(isinstance(g, dict) and type(g.get("channels")) is int for g in configuration["gates"].values())
        and isinstance(configuration.get("prune_labels"), list)
        and all(type(label) is int for label in configuration["prune_labels"])
    )
    if not well_formed:
        raise ValueError(f"{path} is not a configuration written by a search (input_size, gates, prune_labels)")
    return dict(configuration)


def write_table(result: SweepResult, path: Path) -> Path:
    with open_whole(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(CSV_COLUMNS)
        for target, found in zip(result.targets, result.searches):
            writer.writerow([
                "" if target.ratio is None else f"{target.ratio:g}", f"{found.target_mflops:.6f}",
                f"{found.found_mflops:.6f}", f"{found.found_importance:.6f}", f"{found.fitness:.6f}",
                f"{found.seconds:.2f}", f"{found.equal_rate_mflops:.6f}", f"{found.equal_rate_importance:.6f}",
                target.folder, *_score_cells(found), *_latency_cells(found),
            ])
    return path


def _score_cells(found: SearchResult) -> List[str]:
    if found.guided is None:
        return ["", ""]
    return [f"{found.guided.chosen.score:.6f}", f"{found.guided.equal_rate.score:.6f}"]


def _latency_cells(found: SearchResult) -> List[str]:
    latency = found.latency
    if latency is None:
        return [""] * 6
    single, batch = latency.batch_sizes[0], latency.batch_sizes[-1]
    speed_up = latency.speed_up
    return [str(latency.pruned.threads), f"{latency.pruned.milliseconds[single]:.4f}", f"{speed_up[single]:.4f}",
            str(batch), f"{latency.pruned.milliseconds[batch]:.4f}", f"{speed_up[batch]:.4f}"]


def latency_record(latency: "LatencyComparison") -> Dict[str, Any]:
    """The latency as configuration.yaml records it."""
    return {
        "device": "cpu", "threads": latency.pruned.threads, "unit": "milliseconds, median per forward pass",
        "batches": {batch: {"unpruned": round(latency.unpruned.milliseconds[batch], 4),
                            "pruned": round(latency.pruned.milliseconds[batch], 4),
                            "speed_up": round(latency.speed_up[batch], 4)} for batch in latency.batch_sizes},
    }
