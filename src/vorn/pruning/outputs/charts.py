"""The two charts of a search: channels per gate, and the search's course.

Needs matplotlib (the ``demo`` extra); callers check for it before a search
starts (:func:`missing`), so that a long search never ends in an ImportError.
"""

from pathlib import Path
from typing import Any, List, Optional

import numpy as np

from vorn.pruning.base.atomic_files import open_whole
from vorn.pruning.engine.bounds import FLOP_PENALTY
from vorn.pruning.outputs.results import SearchResult, SweepResult

UNPRUNED, EQUAL_RATE, FOUND, CHOSEN = "#b0b0b0", "#4c78a8", "#e45756", "#2ca02c"


def missing() -> Optional[str]:
    """None if the charts can be drawn, else why not, in a few words."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot  # noqa: F401
    except ImportError as error:
        return f"matplotlib cannot be imported ({error})"
    return None


def channels_chart(result: SearchResult, path: Path) -> Path:
    import matplotlib.pyplot as plt

    positions = np.arange(len(result.gates))
    figure, axes = plt.subplots(figsize=(max(7.0, 1.1 * len(result.gates) + 2), 4.8))
    series = (
        ("unpruned", result.channels, UNPRUNED),
        (f"equal rate: {result.equal_rate_mflops:.2f} MFLOPs, keeps {result.equal_rate_importance:.3f} of the importance",
         result.equal_rate_channels, EQUAL_RATE),
        (f"found: {result.found_mflops:.2f} MFLOPs, keeps {result.found_importance:.3f} of the importance",
         result.found_channels, FOUND),
    )
    width = 0.27
    for offset, (label, values, colour) in zip((-width, 0.0, width), series):
        bars = axes.bar(positions + offset, values, width=width, label=label, color=colour)
        if colour != UNPRUNED:
            axes.bar_label(bars, fontsize=7, padding=1)
    axes.set_xticks(positions, result.gates, rotation=30, ha="right")
    axes.set_ylabel("output channels kept")
    axes.set_ylim(0, max(result.channels) * 1.25)
    axes.set_title(
        f"{result.model_name} at {result.input_text}: {result.unpruned_mflops:.2f} MFLOPs unpruned, "
        f"target {result.target_mflops:.2f}",
        fontsize=10,
    )
    axes.legend(loc="upper left", fontsize=8, frameon=False)
    axes.spines[["top", "right"]].set_visible(False)
    return _saved(figure, path)


def search_chart(result: SearchResult, path: Path) -> Path:
    """Best and mean fitness per generation. The mean is far below the best
    (candidates far from the target pay a large penalty), so each has its
    own panel on its own scale. After a search on data, whose choice is
    made among candidates after the search, the course is titled as the
    data-free search's, the chosen configuration's fitness is marked on it,
    and a panel beside shows the candidates' scores, the chosen one marked."""
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    numbers = [g.number for g in result.generations]
    best = [g.best for g in result.generations]
    if result.guided is None:
        figure, (best_axes, mean_axes) = plt.subplots(2, 1, sharex=True, figsize=(7.0, 5.2), height_ratios=(3, 2))
    else:
        figure = plt.figure(figsize=(12.0, 5.6))
        grid = figure.add_gridspec(2, 2, height_ratios=(3, 2), width_ratios=(7, 5))
        best_axes = figure.add_subplot(grid[0, 0])
        mean_axes = figure.add_subplot(grid[1, 0], sharex=best_axes)
        best_axes.tick_params(labelbottom=False)
        _candidates_panel(figure.add_subplot(grid[:, 1]), result)
    best_so_far = np.maximum.accumulate(best)
    best_axes.plot(numbers, best_so_far, color=FOUND, linewidth=2, label="best so far")
    best_axes.plot(numbers, best, color=FOUND, alpha=0.45, marker=".", linewidth=1, label="best in generation")
    best_axes.annotate(f"{best_so_far[-1]:.3f}", (numbers[-1], best_so_far[-1]), textcoords="offset points",
                       xytext=(0, 6), ha="center", fontsize=8, color=FOUND)
    best_axes.set_ylabel("best fitness")
    best_axes.ticklabel_format(axis="y", useOffset=False)  # fitness values, not offsets from one
    best_axes.margins(y=0.2)
    best_axes.legend(loc="lower right", fontsize=8, frameon=False)
    # the seed usually misses the target by a step and pays for it, far below the curve: a note, not a line
    best_axes.text(
        0.99, 0.30,
        f"the seed, every gate pruned by {result.equal_rate:.1%} ({result.equal_rate_mflops:.2f} MFLOPs):\n"
        f"fitness {result.equal_rate_fitness:.3f}, importance kept {result.equal_rate_importance:.3f}",
        transform=best_axes.transAxes, ha="right", va="bottom", fontsize=8, color=EQUAL_RATE,
    )
    course = "course of the search" if result.guided is None else (
        "course of the search without data\n"
        "(its best is one candidate; the choice among them, right, is made on the data)")
    best_axes.set_title(
        f"{result.model_name}: {course}\n"
        f"fitness = importance kept - {FLOP_PENALTY:g} x (relative distance to the FLOP target)^2",
        fontsize=10,
    )
    if result.guided is not None:
        chosen = result.guided.chosen.name
        best_axes.scatter([numbers[-1]], [result.fitness], marker="*", s=160, color=CHOSEN, zorder=4,
                          label=f"chosen on the data: {chosen}")
        best_axes.annotate(f"chosen: {chosen}\nfitness {result.fitness:.3f}", (numbers[-1], result.fitness),
                           textcoords="offset points", xytext=(-8, -6), ha="right", va="top", fontsize=8,
                           color=CHOSEN)
        best_axes.legend(loc="lower right", fontsize=8, frameon=False)
    mean_axes.plot(numbers, [g.mean for g in result.generations], color="#555555", marker=".", linewidth=1)
    mean_axes.set_ylabel("mean fitness")
    mean_axes.set_xlabel("generation")
    mean_axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    mean_axes.yaxis.set_major_locator(MaxNLocator(nbins=5))
    for axes in (best_axes, mean_axes):
        axes.grid(True, alpha=0.3)
        axes.spines[["top", "right"]].set_visible(False)
    return _saved(figure, path)


def _candidates_panel(axes: Any, result: SearchResult) -> None:
    """The candidates' scores on the data against their MFLOPs: the chosen
    one marked and named, the equal rate's and the unpruned model's beside."""
    outcome: Any = result.guided
    scored = [c for c in outcome.candidates if c.score is not None]
    axes.scatter([c.mflops for c in scored], [c.score for c in scored], color=FOUND, alpha=0.6, s=24,
                 label="candidates")
    for candidate in scored:
        axes.annotate(candidate.name, (candidate.mflops, candidate.score), textcoords="offset points",
                      xytext=(4, 3), fontsize=7, color="#555555")
    equal = [c for c in scored if c.name == "equal-rate"]
    if equal:
        axes.scatter([equal[0].mflops], [equal[0].score], marker="s", s=40, color=EQUAL_RATE, zorder=3,
                     label="equal rate")
    chosen = outcome.chosen
    if chosen.score is not None:
        axes.scatter([chosen.mflops], [chosen.score], marker="*", s=220, color=CHOSEN, zorder=4,
                     label=f"chosen: {chosen.name} ({chosen.score:.4f})")
    axes.axhline(outcome.unpruned_score, color=UNPRUNED, linestyle="--", linewidth=1,
                 label=f"unpruned: {outcome.unpruned_score:.4f}")
    axes.axvline(result.target_mflops, color="#999999", linestyle=":", linewidth=1, label="FLOP target")
    axes.set_xlabel("MFLOPs")
    axes.set_ylabel(f"score on the data ({outcome.score_kind})", fontsize=8)
    axes.set_title(f"the candidates on the data: {chosen.name} chosen", fontsize=10)
    axes.margins(0.15)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="best", fontsize=7, frameon=False)
    axes.spines[["top", "right"]].set_visible(False)


def _saved(figure: Any, path: Path) -> Path:
    """Writes the chart whole or not at all, in the format its name ends in."""
    import matplotlib.pyplot as plt

    figure.tight_layout()
    try:
        with open_whole(path, "wb") as stream:
            figure.savefig(stream, format=path.suffix[1:] or None, dpi=110)
    finally:
        plt.close(figure)
    return path


def sweep_chart(result: SweepResult, path: Path) -> Path:
    """Per target of a sweep, the cost reached against the importance kept,
    beside the equal rate's at the same target: the trade-off to choose from;
    with data, a second panel of the score on it against the cost."""
    import matplotlib.pyplot as plt

    searches = result.searches
    scored = [s for s in searches if s.guided is not None]
    figure, panels = plt.subplots(1, 2 if scored else 1, figsize=(13.0 if scored else 7.0, 4.8), squeeze=False)
    axes = panels[0][0]
    if scored:
        _score_panel(panels[0][1], result, scored)
    axes.plot([s.equal_rate_mflops for s in searches], [s.equal_rate_importance for s in searches], color=EQUAL_RATE,
              marker="s", linewidth=1, label="equal rate (every gate pruned alike)")
    axes.plot([s.found_mflops for s in searches], [s.found_importance for s in searches], color=FOUND, marker="o",
              linewidth=2, label="found by the search")
    axes.scatter([result.unpruned_mflops], [1.0], color=UNPRUNED, zorder=3, label="unpruned")
    for target, search in zip(result.targets, searches):
        axes.annotate(f"{target}\nfitness {search.fitness:.3f}", (search.found_mflops, search.found_importance),
                      textcoords="offset points", xytext=(6, -14), fontsize=7, color=FOUND)
    axes.set_xlabel(f"MFLOPs at {result.input_text} (fvcore's count)")
    axes.set_ylabel("share of the channel importance kept")
    axes.set_title(f"{result.model_name}: {len(searches)} targets, cost against importance kept", fontsize=10)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="lower right", fontsize=8, frameon=False)
    axes.spines[["top", "right"]].set_visible(False)
    return _saved(figure, path)


def _score_panel(axes: Any, result: SweepResult, scored: List[SearchResult]) -> None:
    """The score on the data against the cost: the chosen configuration's and the equal rate's per target."""
    axes.plot([s.guided.equal_rate.mflops for s in scored if s.guided], [s.guided.equal_rate.score for s in scored if s.guided],
              color=EQUAL_RATE, marker="s", linewidth=1, label="equal rate")
    axes.plot([s.found_mflops for s in scored], [s.guided.chosen.score for s in scored if s.guided], color=FOUND,
              marker="o", linewidth=2, label="chosen on the data")
    first = scored[0].guided
    assert first is not None
    axes.scatter([result.unpruned_mflops], [first.unpruned_score], color=UNPRUNED, zorder=3, label="unpruned")
    for search in scored:
        if search.latency is not None:
            batch = search.latency.batch_sizes[0]
            axes.annotate(f"{search.latency.speed_up[batch]:.2f}x at batch {batch}",
                          (search.found_mflops, search.guided.chosen.score if search.guided else 0.0),
                          textcoords="offset points", xytext=(6, -14), fontsize=7, color=FOUND)
    axes.set_xlabel(f"MFLOPs at {result.input_text} (fvcore's count)")
    axes.set_ylabel(f"score: {first.score_kind}")
    axes.set_title("score on the data against cost (measured CPU speed-up)", fontsize=10)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="lower right", fontsize=8, frameon=False)
    axes.spines[["top", "right"]].set_visible(False)
