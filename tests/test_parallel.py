"""Searches with their evaluations on a pool (vorn.pruning.parallel): the
module's own genetic_selection, run inside parallel_evaluation, finds,
prints and writes what a serial search does and leaves the generators in the
same states; worker errors, dying workers and Ctrl-C end the search, and no
worker outlives it.

Evaluations run in fresh worker processes, so the stand-ins for the toolkit
come from tests/parallel_fakes.py, which the workers import by name.
"""
import contextlib
import functools
import io
import os
import pickle
import re
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import numpy as np
import pytest
import torch
from deap import algorithms, base, creator

import parallel_fakes as fakes
import support
import vorn.pruning.genetic_selection as gs
from vorn.pruning import parallel
from vorn.pruning.processes import forked as _forked
from vorn.pruning.search import pool
from vorn.pruning.parallel import BrokenProcessPool, WorkerTraceback, parallel_evaluation

HERE = Path(__file__).resolve().parent


def shorten(monkeypatch, generations):
    real = algorithms.eaSimple
    monkeypatch.setattr(
        gs, "algorithms",
        types.SimpleNamespace(eaSimple=lambda population, toolbox, **kw: real(population, toolbox, **{**kw, "ngen": generations})),
    )


@pytest.fixture
def fake_toolkit(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(gs, "get_criteria_label_dict", fakes.criteria_label)
    monkeypatch.setattr(gs, "prune_model", fakes.prune_by_count)
    monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.KeptChannels)
    shorten(monkeypatch, generations=3)


def search(model=None, info=None, seed=4, options=fakes.OPTIONS, inside=None,
           around=contextlib.nullcontext, within=contextlib.nullcontext, **pool):
    """One seeded search, serial or (with pool options) in parallel_evaluation:
    what it returned, printed and wrote, and the generator states after it.
    `inside(pool)` is called at the end of the block; the contexts `around()`
    and `within()` are entered outside and inside it."""
    random.seed(seed)
    np.random.seed(seed)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed), around():
        with parallel_evaluation(model, info, **pool) if pool else contextlib.nullcontext() as evaluation, within():
            labels = gs.genetic_selection(model, info, 0.3, **options)
            if inside:
                inside(evaluation)
    state = np.random.get_state()
    return ([int(label) for label in labels], printed.getvalue(), Path("info.yaml").read_text(),
            random.getstate(), (state[0], state[1].tolist(), *state[2:]))


def worker_processes():
    """Process ids of this process's children that are forked copies of it or
    spawned by multiprocessing (not its resource tracker)."""
    pids = set()
    for task in Path("/proc/self/task").iterdir():
        with contextlib.suppress(FileNotFoundError):  # a thread that has ended since
            pids.update(int(pid) for pid in (task / "children").read_text().split())
    ours = Path("/proc/self/cmdline").read_bytes()
    workers = set()
    for pid in pids:
        with contextlib.suppress(FileNotFoundError):
            command = Path(f"/proc/{pid}/cmdline").read_bytes()
            if (command == ours or b"spawn_main" in command) and not gone(pid):
                workers.add(pid)
    return workers


def gone(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.fixture
def no_workers_left():
    """After the test: the module's base is deap's again and no worker lives."""
    yield
    assert gs.base is base
    assert worker_processes() == set()


@pytest.mark.slow
@pytest.mark.parametrize("start_method", [None, "spawn"], ids=["default", "spawn"])
def test_search_on_a_pool_equals_serial(fake_toolkit, no_workers_left, start_method):
    serial = search()
    assert search(workers=3, start_method=start_method) == serial
    assert search(workers=1, start_method=start_method) == serial and serial[0]


@pytest.mark.slow
def test_real_model_search_on_a_pool_equals_serial(monkeypatch, tmp_path, no_workers_left):
    from vorn.pruning import example_models
    from vorn.pruning.pruning_info import ModelPruningInfo

    monkeypatch.chdir(tmp_path)
    shorten(monkeypatch, generations=0)  # the initial population only: 200 real evaluations
    model = example_models.residual_net()
    forwards = tmp_path / "forwards"
    model.register_forward_pre_hook(fakes.ForwardsLogged(forwards))
    info = ModelPruningInfo.from_model(model, example_models.example_input(size=8))
    options = dict(latency_type="mac", speed_restriction=0.5 * gs.test_model_fvcore(model, size=8), size=8, bs=1)
    serial = search(model, info, options=options)  # fvcore, one evaluation after another
    assert search(model, info, options=options, workers=2) == serial and serial[0]
    # the fast count, entered outside or inside the block: the pool starts with it either way,
    # prepared on as many processes as it has (the only ones to run the model: it counts without)
    flops = pytest.importorskip("vorn.pruning.flops")
    fast = functools.partial(flops.fast_flop_count, model, info)
    for place in ("around", "within"):
        forwards.write_text("")
        assert search(model, info, options=options, workers=2, **{place: fast}) == serial
        assert len({int(pid) for pid in forwards.read_text().split()} - {os.getpid()}) == 2


def test_model_and_info_reach_each_worker_once(fake_toolkit, no_workers_left):
    model = fakes.CountingModel()
    fakes.CountingModel.pickled = 0
    with parallel_evaluation(model, None, workers=2) as pool:
        reported = []
        pool.progress = reported.append
        first = gs.genetic_selection(model, None, 0.3, **fakes.OPTIONS)
        assert (pool.starts, fakes.CountingModel.pickled) == (1, 1)
        # another search binds other options: a new pool, again one payload for all workers
        second = gs.genetic_selection(model, None, 0.3, **{**fakes.OPTIONS, "speed_restriction": 50.0})
    assert (pool.starts, fakes.CountingModel.pickled, pool.workers) == (2, 2, 2)
    assert pool.evaluations > 2 * 400 and first and second
    assert reported == sorted(set(reported)) and reported[-1] == pool.evaluations


def test_override_made_after_the_pool_started_restarts_it(fake_toolkit, monkeypatch, no_workers_left):
    serial = search()
    with parallel_evaluation(None, None, workers=2) as pool:
        gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
        monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.FailingCount())
        with pytest.raises(ValueError, match="no count for this model"):
            gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
    assert pool.starts == 2
    monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.KeptChannels)
    assert search(workers=2) == serial


@pytest.mark.slow
def test_an_override_prepared_at_first_use_reaches_the_workers_prepared(fake_toolkit, monkeypatch, no_workers_left):
    serial = search()
    monkeypatch.setattr(gs, "FlopCountAnalysis", counter := fakes.PreparedOnFirstUse())
    assert search(workers=2) == serial
    assert counter.preparing_workers == 2  # the fast count prepares on as many forked processes
    monkeypatch.setattr(gs, "FlopCountAnalysis", counter := fakes.PreparedOnFirstUse())
    assert search(workers=2, start_method="spawn") == serial
    assert counter.preparing_workers == 1  # no fork where the caller chose not to fork


def fails_in_count(monkeypatch):
    monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.FailingCount())
    return fakes.OPTIONS


def lacks_an_option(monkeypatch):
    return {key: value for key, value in fakes.OPTIONS.items() if key != "speed_restriction"}


def kills_its_worker(monkeypatch):
    monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.DyingCount())
    return fakes.OPTIONS


def cannot_be_sent(monkeypatch):
    monkeypatch.setattr(gs, "prune_model", lambda **kwargs: fakes.prune_by_count(**kwargs))
    return fakes.OPTIONS


# how the search fails; the first evaluation, which runs in this process, passes
FAILURES = {
    "error in a worker": (fails_in_count, ValueError, "^no count for this model$"),
    "error in the first evaluation": (lacks_an_option, KeyError, "^'speed_restriction'$"),
    "worker dies": (kills_its_worker, BrokenProcessPool, r"worker process \(pid \d+\) ended .* exit code 3"),
    "override that cannot be sent": (
        cannot_be_sent, TypeError, r"cannot send vorn\.pruning\.genetic_selection\.prune_model \(function\)"),
}


@pytest.mark.parametrize("setup, kind, message", FAILURES.values(), ids=FAILURES)
def test_failure_ends_the_search(fake_toolkit, monkeypatch, no_workers_left, setup, kind, message):
    with pytest.raises(kind, match=message) as raised:
        # the override goes in inside the block: the pool starts with the first evaluations
        with parallel_evaluation(None, None, workers=2):
            options = setup(monkeypatch)
            gs.genetic_selection(None, None, 0.3, **options)
    if kind is ValueError:
        assert type(raised.value.__cause__) is WorkerTraceback and "in_worker" in str(raised.value.__cause__)


CTRL_C_SEARCH = """
import signal, sys
import parallel_fakes as fakes
import vorn.pruning.genetic_selection as gs
from vorn.pruning.parallel import parallel_evaluation

if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)  # not ignored, also when started in the background
    gs.get_criteria_label_dict = fakes.criteria_label
    gs.prune_model = fakes.prune_by_count
    gs.FlopCountAnalysis = fakes.HangingCount(sys.argv[1])
    with parallel_evaluation(None, None, workers=2):
        gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
"""


@pytest.mark.slow
@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads /proc")
def test_ctrl_c_ends_a_search_on_a_pool(tmp_path):
    # A real SIGINT to a process whose search waits for workers that never
    # finish their evaluations: it must end now, not after them, and take
    # its workers with it.
    script = tmp_path / "search.py"
    script.write_text(textwrap.dedent(CTRL_C_SEARCH))
    evaluating = tmp_path / "evaluating"
    evaluating.mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")])}
    child = subprocess.Popen([sys.executable, str(script), str(evaluating)], cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while len(list(evaluating.iterdir())) < 2 and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        workers = [int(path.name) for path in evaluating.iterdir()]
        assert len(workers) == 2, child.poll()
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode != 0 and "KeyboardInterrupt" in stderr
    assert all(gone(pid) for pid in workers)


def _dies_at_two(item, folder):
    if item == 2:
        os._exit(3)


def _fails_at_one(item, folder):
    if item == 1:
        raise ValueError("no 1")


def _interrupted_while_waiting(item, folder):
    if item == 0:
        os.kill(os.getppid(), signal.SIGINT)
    time.sleep(20)  # the workers still busy when the parent's Ctrl-C arrives ...
    (folder / str(item)).touch()  # ... must not get here: they are ended with the map


@pytest.mark.parametrize("function, error, message", [
    (_dies_at_two, BrokenProcessPool, "terminated abruptly"),
    (_fails_at_one, ValueError, "no 1"),
    (_interrupted_while_waiting, KeyboardInterrupt, None),
])
def test_a_forked_map_ends_on_a_fault_without_leaving_workers(tmp_path, no_workers_left, ctrl_c_raises, function, error,
                                                              message):
    items = list(range(6))
    results = _forked.forked_map(lambda item: (item, os.getpid()), items, 3)  # a function that does not pickle
    assert [item for item, _ in results] == items and os.getpid() not in {pid for _, pid in results}
    with pytest.raises(error, match=message):
        _forked.forked_map(lambda item: function(item, tmp_path), items, 3)
    assert not list(tmp_path.iterdir())


def _interrupts_once_we_wait(item, folder):
    if item == 0:
        (folder / "started").touch()
        deadline = time.monotonic() + 20
        while not (folder / "in a callback").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(os.getppid(), signal.SIGINT)
    time.sleep(10)
    (folder / str(item)).touch()


def spinning_until_interrupted(folder):
    """Python prints and drops a KeyboardInterrupt raised in a gc callback
    (Hypothesis leaves one installed) or a finaliser, where a Ctrl-C that
    lands while one runs is raised. Within this block, once the file
    "started" is in `folder` and Ctrl-C is no longer held back, the main
    thread spins in a gc callback (and says so with "in a callback") until
    the Ctrl-C lands there."""
    started, in_a_callback = folder / "started", folder / "in a callback"

    def spin():
        held = "ctrl_c_held" in getattr(signal.getsignal(signal.SIGINT), "__qualname__", "")
        blocked = signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, [])
        if in_a_callback.exists() or held or blocked or not started.exists():
            return
        in_a_callback.touch()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pass

    return support.on_collections(spin, times=10**9)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_forked_map_ends_on_a_ctrl_c_that_python_dropped(tmp_path, no_workers_left, ctrl_c_raises):
    with spinning_until_interrupted(tmp_path):
        with pytest.raises(KeyboardInterrupt):
            _forked.forked_map(functools.partial(_interrupts_once_we_wait, folder=tmp_path), list(range(6)), 3)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in a callback", "started"]  # no item slept to its end


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_search_on_a_pool_ends_on_a_ctrl_c_that_python_dropped(fake_toolkit, monkeypatch, tmp_path, no_workers_left,
                                                                 ctrl_c_raises):
    folder = tmp_path / "signals"
    folder.mkdir()
    monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.InterruptingCount(folder))
    with spinning_until_interrupted(folder):
        with pytest.raises(KeyboardInterrupt):
            with parallel_evaluation(None, None, workers=2):
                gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
    assert sorted(path.name for path in folder.iterdir()) == ["in a callback", "started"]  # the worker did not sleep on


# GCC 12's AddressSanitizer does not lock its allocator around fork: a
# process forked while another thread allocates can inherit one of its locks
# held, and hangs in its first malloc (seen in the sanitized run's workers)
forks_beside_a_running_thread = pytest.mark.skipif(
    support.SANITIZED, reason="this AddressSanitizer's allocator is not fork-safe beside a running thread"
)


@pytest.mark.slow
@forks_beside_a_running_thread
def test_forked_maps_on_two_threads_each_run_their_own_function(no_workers_left):
    results, failures = {}, []

    def maps(tag):
        try:
            results[tag] = [_forked.forked_map(lambda item: (tag, item), range(4), 2) for _ in range(5)]
        except Exception as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=maps, args=(tag,)) for tag in "ab"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert results == {tag: [[(tag, item) for item in range(4)]] * 5 for tag in "ab"}


def _started_then_waits(folder, item):
    (folder / str(item)).touch()
    time.sleep(1)


CHILD_GIVES_UP_AFTER = 120  # seconds: a hung child fails the test instead of hanging the suite


@pytest.mark.slow
@forks_beside_a_running_thread
def test_a_process_forked_during_a_map_can_map_itself(tmp_path, no_workers_left):
    # another thread forks while a map holds its lock (waiting for its
    # workers, as a map does nearly all the time): the child holds a copy of it
    mapping = threading.Thread(
        target=_forked.forked_map, args=(functools.partial(_started_then_waits, tmp_path), range(2), 2)
    )
    mapping.start()
    while len(list(tmp_path.iterdir())) < 2:
        time.sleep(0.01)
    with _forked.multi_threaded_fork_allowed():
        child = os.fork()
    if child == 0:
        works = False
        try:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(CHILD_GIVES_UP_AFTER)
            if _forked._one_map_at_a_time.acquire(timeout=5):  # held by no thread of the child, never
                _forked._one_map_at_a_time.release()
                works = _forked.forked_map(lambda item: item + 1, [1, 2], 2) == [2, 3]
        finally:
            os._exit(0 if works else 1)
    _, status = os.waitpid(child, 0)
    mapping.join()
    assert os.waitstatus_to_exitcode(status) == 0, f"the child ended with {os.waitstatus_to_exitcode(status)}"


# ---------------------------------------------------------------------------
# Ray, against a local instance started here


WORKERS_FIND_THE_FAKES = {"env_vars": {"PYTHONPATH": str(HERE)}}


@pytest.fixture
def ray_instance():
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, runtime_env=WORKERS_FIND_THE_FAKES)
    yield ray
    ray.shutdown()


@pytest.mark.slow
@pytest.mark.ray
def test_ray_search_equals_serial(fake_toolkit, ray_instance):
    serial = search()
    pools, pids = [], []

    def actors(pool):
        pools.append(pool)
        pids.extend(ray_instance.get([actor.pid.remote() for actor in pool.engine.actors]))

    assert search(workers=2, engine="ray", inside=actors) == serial
    assert pools[0].workers == 2 and len(set(pids)) == 2 and gs.base is base
    deadline = time.monotonic() + 30
    while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert all(gone(pid) for pid in pids), "an actor outlived the search"
    assert ray_instance.is_initialized()  # not ours to stop


@pytest.mark.slow
@pytest.mark.ray
def test_a_ray_worker_that_dies_ends_the_search_as_a_broken_pool(fake_toolkit, monkeypatch, ray_instance):
    monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.DyingCount())
    with pytest.raises(BrokenProcessPool, match="^a Ray worker ended during the search"):
        with parallel_evaluation(None, None, workers=2, engine="ray"):
            gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
    assert gs.base is base


@pytest.mark.slow
@pytest.mark.ray
def test_ray_worker_error_ends_the_search_and_the_instance_it_started(fake_toolkit, monkeypatch):
    ray = pytest.importorskip("ray")
    if ray.is_initialized():
        ray.shutdown()
    monkeypatch.setattr(gs, "FlopCountAnalysis", fakes.FailingCount())
    with pytest.raises(ValueError, match="^no count for this model$") as raised:
        with parallel_evaluation(None, None, engine="ray", num_cpus=2, include_dashboard=False, log_to_driver=False,
                                 runtime_env=WORKERS_FIND_THE_FAKES):
            gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
    assert type(raised.value.__cause__) is WorkerTraceback
    assert not ray.is_initialized() and gs.base is base


@pytest.mark.parametrize("count, workers", [(1, 8), (7, 8), (182, 8), (200, 3), (1000, 15)])
def test_a_generation_is_cut_into_shrinking_batches_that_cover_it(count, workers):
    batches = list(pool._batches(count, workers))
    assert [start for start, _ in batches] == [0] + [stop for _, stop in batches[:-1]] and batches[-1][1] == count
    sizes = [stop - start for start, stop in batches]
    assert sizes == sorted(sizes, reverse=True) and sizes[-1] == 1
    assert sizes[0] <= max(1, count // workers)  # no worker is handed a whole share at once


def test_individuals_reach_the_workers_as_they_were_sent():
    creator.create("BatchFitness", base.Fitness, weights=(1.0,))
    creator.create("BatchIndividual", np.ndarray, fitness=creator.BatchFitness)
    fresh = [creator.BatchIndividual(([3, 1, 4],)), creator.BatchIndividual(([1, 5, 9],))]
    evaluated = creator.BatchIndividual(([2, 6, 5],))
    evaluated.fitness.values = (1.5,)
    floats = [creator.BatchIndividual(([0.5, 2.0],))]
    cases = {  # individuals: whether they travel as one block of values
        "not yet evaluated": (fresh, True),
        "floats": (floats, True),
        "one with a fitness": (fresh + [evaluated], False),
        "of two shapes": (fresh + [creator.BatchIndividual(([1, 2],))], False),
        "not arrays": ([[1, 2], (3,)], False),
    }
    for name, (sent, as_block) in cases.items():
        batch = pool._dump_individuals(sent)
        assert (pickle.loads(batch)[0] is not None) == as_block, name
        received = pool._load_individuals(batch)
        # DEAP pickles its classes by value: the worker's is made again, under the same name
        assert [type(item).__name__ for item in received] == [type(item).__name__ for item in sent], name
        for before, after in zip(sent, received):
            assert np.array_equal(before, after) and np.asarray(before).dtype == np.asarray(after).dtype, name
            if hasattr(before, "fitness"):
                assert after.fitness.values == before.fitness.values, name


def test_arguments_are_checked(fake_toolkit):
    with pytest.raises(ValueError, match="engine must be one of 'process', 'ray', not 'dask'"):
        parallel_evaluation(None, None, engine="dask").__enter__()
    with pytest.raises(ValueError, match="workers must be a positive int"):
        parallel_evaluation(None, None, workers=0).__enter__()
    with pytest.raises(ValueError, match="another model"):
        with parallel_evaluation(fakes.CountingModel(), None, workers=1):
            gs.genetic_selection(None, None, 0.3, **fakes.OPTIONS)
    assert gs.base is base


@pytest.mark.slow
def test_parallel_search_example_prunes_the_bundled_model(monkeypatch, tmp_path, capsys, no_workers_left):
    sys.path.insert(0, str(HERE.parent / "examples"))
    try:
        import parallel_search
    finally:
        sys.path.pop(0)
    monkeypatch.chdir(tmp_path)
    shorten(monkeypatch, generations=0)
    parallel_search.main(["--model", "residual", "--size", "8", "--workers", "2"])
    printed = capsys.readouterr().out
    full, target = map(float, re.search(r"^residual: ([\d.]+) MFLOPs at 8x8, target ([\d.]+)$", printed, re.M).groups())
    pruned, channels, cost = re.search(r"^pruned (\d+) of (\d+) channels: ([\d.]+) MFLOPs$", printed, re.M).groups()
    assert target == pytest.approx(full / 2, abs=0.01) and 0 < int(pruned) < int(channels) and float(cost) < full
    assert re.search(r"^search time [\d.]+ s, 200 evaluations on 2 process workers$", printed, re.M)


@pytest.mark.slow
@pytest.mark.ray
def test_ray_search_leaves_the_generators_as_a_search_on_processes(fake_toolkit):
    # Ray's start and shutdown of a local instance draw from Python's generator
    ray = pytest.importorskip("ray")
    if ray.is_initialized():
        ray.shutdown()

    def generators():
        return random.getstate(), np.random.get_state()[1].tolist(), torch.random.get_rng_state().tolist()

    def seeded(**pool):
        torch.manual_seed(4)
        labels = search(workers=2, **pool)[0]
        return labels, generators()

    on_processes = seeded()
    on_ray = seeded(engine="ray", num_cpus=2, include_dashboard=False, log_to_driver=False,
                    runtime_env=WORKERS_FIND_THE_FAKES)
    assert not ray.is_initialized()  # the instance the search started is gone
    assert on_ray[0] == on_processes[0]
    for name, ray_state, process_state in zip(("Python's", "NumPy's", "torch's"), on_ray[1], on_processes[1]):
        assert ray_state == process_state, f"{name} generator"
