"""The data phase's passes on workers: the same scores and proposals as
here, the model and batches sent once, errors raised here, no worker left;
on Ray as on processes; the progress line it draws; and the layout its
scorers compute in."""

import io
import os
import pickle
import time

import numpy as np
import pytest
import torch

from model_checks import seeded_task
from vorn.pruning.base import bounds
from vorn.pruning.batch_norm import reestimate_batch_norm
from vorn.pruning.counting import rates
from vorn.pruning.counting.rates import mflops
from vorn.pruning.example_models import plain_convnet
from vorn.pruning.guided import on_workers, proposals
from vorn.pruning.guided.progress import CandidateProgress
from vorn.pruning.guided.scoring import Scorer
from vorn.pruning.pools import engines
from vorn.pruning.prune import prune_model

SIZE = 16


def gone(pid):
    try:
        return open(f"/proc/{pid}/stat").read().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.fixture(scope="module")
def passes():
    model, data, info = seeded_task(size=SIZE)
    screen = Scorer(model, info, data[:2], data[2:])
    final = Scorer(model, info, data, data)
    count = proposals.CountCost.fit(info, lambda labels: mflops(
        prune_model(model=model, pruning_info=info, prune_labels=labels, inplace=False), SIZE))
    proposer = proposals.Proposer(model, info, 0.3, 0.6 * count([0] * len(info.gates)), SIZE, count)
    return on_workers.Passes(proposer, screen, final)


@pytest.fixture(scope="module")
def configurations(passes):
    most = [bounds.most_removed(gate.size) for gate in passes.final.info.gates]
    generator = np.random.default_rng(0)
    return [tuple(int(c) for c in generator.integers(0, np.array(most) + 1)) for _ in range(7)]


def scores_of(phase, configurations):
    done = []
    scores = {kind: phase.map(kind, configurations, done.append) for kind in ("screen", "final")}
    assert sum(done) == 2 * len(configurations)
    return scores


def test_the_workers_score_as_this_process_does_with_the_model_sent_once(passes, configurations, monkeypatch):
    here = scores_of(on_workers.DataPhase(passes, workers=1), configurations)
    sent = []
    submit = engines.ProcessEngine._submit
    monkeypatch.setattr(engines.ProcessEngine, "_submit",
                        lambda self, worker, batch: sent.append(len(batch)) or submit(self, worker, batch))
    with on_workers.data_phase(passes, workers=3) as phase:
        assert scores_of(phase, configurations) == here
        pids = [process.pid for process in phase._engine._processes]
    assert len(pids) == 3 and os.getpid() not in pids
    # a task is a configuration, never the model and batches, which are far larger
    assert len(sent) >= 6 and max(sent) < 1000 < len(pickle.dumps(passes)) // 100
    deadline = time.monotonic() + 10
    while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(gone(pid) for pid in pids) and not on_workers._held


def failing(counts):
    raise ValueError(f"no score for {counts}")


def test_a_workers_error_is_raised_here_and_ends_the_phase(passes, configurations):
    broken = on_workers.Passes(passes.propose, failing, passes.final)
    with pytest.raises(ValueError, match=r"^no score for \("):
        with on_workers.data_phase(broken, workers=2) as phase:
            phase.map("screen", configurations)
    assert phase._engine is None and not on_workers._held


@pytest.mark.slow
@pytest.mark.ray
def test_on_ray_the_scores_and_proposals_are_those_made_here(passes, configurations):
    ray = pytest.importorskip("ray")
    items = [(np.ones(len(passes.final.info.gates)), seed) for seed in (3, 4)]
    alone = on_workers.DataPhase(passes, workers=1)
    here = scores_of(alone, configurations), alone.map("propose", items)
    with on_workers.data_phase(passes, workers=2, engine="ray", num_cpus=2, include_dashboard=False,
                               log_to_driver=False) as phase:
        assert (scores_of(phase, configurations), phase.map("propose", items)) == here
        assert len(phase._engine.actors) == 2
    assert not ray.is_initialized()  # the instance the phase started is gone with it


def test_the_progress_line_counts_candidates_and_tells_the_time_left():
    now = [100.0]
    stream = io.StringIO()
    progress = CandidateProgress("screening", 10, stream, width=10, clock=lambda: now[0])
    now[0] += 6.0
    progress.done(3)
    progress.note("round 1: 3 configurations screened")
    now[0] += 4.0
    progress.done(2)
    progress.finish()
    drawn = stream.getvalue().split("\r")[1:]
    assert drawn[0].startswith("guided search: screening [          ] 0/10 candidates, 0 s elapsed, ~? s left")
    assert drawn[1].startswith("guided search: screening [###       ] 3/10 candidates, 6 s elapsed, ~14 s left")
    assert drawn[2].startswith("guided search: round 1: 3 configurations screened") and drawn[2].endswith("\n")
    assert "5/10 candidates, 10 s elapsed, ~10 s left" in drawn[4]
    assert drawn[5].startswith("guided search: screening [##########] 5/10 candidates, 10 s elapsed, ~0 s left")
    assert drawn[5].endswith("\n") and all(not line.endswith("\n") for line in (drawn[0], drawn[1], drawn[3]))


class FlattensItsMap(torch.nn.Module):
    """Reads its feature map with a ``view`` across channels and pixels, which channels-last layout refuses."""

    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.BatchNorm2d(16), torch.nn.ReLU(),
            torch.nn.Conv2d(16, 8, 3, stride=4, padding=1), torch.nn.BatchNorm2d(8), torch.nn.ReLU())
        self.classifier = torch.nn.Linear(8 * (SIZE // 4) ** 2, 10)

    def forward(self, x):
        x = self.features(x)
        return self.classifier(x.view(len(x), -1))


def layout(model):
    weight = next(m.weight for m in model.modules() if isinstance(m, torch.nn.Conv2d))
    return "channels_last" if not weight.is_contiguous() else "contiguous"


@pytest.mark.parametrize("factory, laid_out", [(plain_convnet, "channels_last"), (FlattensItsMap, "contiguous")])
def test_a_convolution_model_is_scored_in_channels_last_layout_where_it_runs_so(factory, laid_out):
    model, data, info = seeded_task(factory, size=SIZE)
    scorer = Scorer(model, info, data[:2], data[2:])
    counts = [gate.size // 2 for gate in info.gates]
    pruned = scorer.pruned(counts)
    assert scorer.channels_last == (laid_out == "channels_last") and layout(pruned) == laid_out
    # the caller's model and batches as they were
    assert layout(model) == "contiguous" and all(x.is_contiguous() for x in data)

    # the same statistics and score as the model computed in the layout it came in
    expected = prune_model(model=model, pruning_info=info, prune_labels=rates.labels_for_counts(info, counts))
    reestimate_batch_norm(expected, data[:2])
    torch.testing.assert_close(pruned.state_dict(), expected.state_dict(), check_stride=False)
    with torch.no_grad():
        reference = [model(x).argmax(1) for x in data[2:]]
        agreeing = sum(int((expected.eval()(x).argmax(1) == want).sum()) for x, want in zip(data[2:], reference))
    assert scorer(counts) == agreeing / 16

    # a score function gets the model in the scorer's layout, and may give it inputs in any
    seen = []
    judged = Scorer(model, info, data[:2], data[2:], evaluate=lambda m: seen.append(layout(m)) or float(
        m(data[0]).sum()))
    assert judged(counts) == pytest.approx(float(expected(data[0]).sum()), rel=1e-4) and seen == [laid_out]
