"""The search chart says which configuration it shows: the search's course
alone without data; with data, the course titled as the data-free search's,
the chosen candidate marked on it and, beside, every candidate's score
against its MFLOPs with the chosen one marked and named."""

import dataclasses

import matplotlib.pyplot as plt
import pytest

from vorn.pruning.guided.candidates import Candidate
from vorn.pruning.guided.search import GuidedOutcome
from vorn.pruning.outputs import charts
from vorn.pruning.outputs.results import Generation, SearchResult

PNG = b"\x89PNG\r\n\x1a\n"


def free_result():
    return SearchResult(
        model_name="plain", size=16, count="config", workers=1, unpruned_mflops=4.0, target_mflops=2.0,
        found_mflops=2.02, equal_rate=0.3, equal_rate_mflops=2.2, gates=["conv1", "conv2"], channels=[8, 16],
        found_channels=[6, 10], equal_rate_channels=[6, 11], found_importance=0.8, equal_rate_importance=0.7,
        labels=[1, 2], generations=[Generation(n, 200, -3.0 + n, 0.5 + 0.1 * n) for n in range(3)],
        evaluations=600, seconds=1.0,
    )


def guided_result():
    candidates = [Candidate("equal-rate", (6, 11), 2.2, score=0.61), Candidate("search-1", (6, 10), 2.05, score=0.64),
                  Candidate("search-2", (5, 11), 2.02, score=0.71), Candidate("random-1", (7, 8), 1.97, score=0.52)]
    outcome = GuidedOutcome(score_kind="top-1 agreement", unpruned_score=0.93, candidates=candidates,
                            chosen=candidates[2], screened=12, seconds=2.0, fitted_count=True)
    return dataclasses.replace(free_result(), guided=outcome)


@pytest.fixture
def drawn(monkeypatch, tmp_path):
    """The figure search_chart draws for a result, kept open instead of saved."""
    figures = []
    monkeypatch.setattr(charts, "_saved", lambda figure, path: figures.append(figure) or path)
    yield lambda result: charts.search_chart(result, tmp_path / "search.png") and figures[-1]
    for figure in figures:
        plt.close(figure)


def marked(axes):
    """(label, points) of every scatter of ``axes``."""
    return [(c.get_label(), [tuple(p) for p in c.get_offsets()]) for c in axes.collections]


def test_without_data_the_chart_is_the_search_s_course_alone(drawn):
    figure = drawn(free_result())
    best, mean = figure.axes
    assert best.get_title().splitlines()[0] == "plain: course of the search"
    assert not any("chosen" in label for label, _ in marked(best))


def test_after_a_search_on_data_the_chart_names_the_data_free_course_and_marks_the_chosen_one(drawn):
    result = guided_result()
    figure = drawn(result)
    best, mean, candidates = figure.axes
    assert "course of the search without data" in best.get_title()
    (on_course,) = [points for label, points in marked(best) if label == "chosen on the data: search-2"]
    assert on_course == [(2, pytest.approx(result.fitness))]  # at the last generation, with its fitness
    assert "search-2 chosen" in candidates.get_title()
    (chosen,) = [points for label, points in marked(candidates) if label.startswith("chosen: search-2")]
    assert chosen == [(2.02, 0.71)]
    scored = {point for label, points in marked(candidates) if label == "candidates" for point in points}
    assert scored == {(c.mflops, c.score) for c in result.guided.candidates}
    assert {text.get_text() for text in candidates.texts} >= {"equal-rate", "search-1", "search-2", "random-1"}


def test_the_chart_of_a_search_on_data_is_written(tmp_path):
    path = charts.search_chart(guided_result(), tmp_path / "search.png")
    assert path.read_bytes()[:8] == PNG
