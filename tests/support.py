"""Helpers shared by the tests: comparing the native module with the
plain-Python rendering, building criteria and individuals, fakes, and
reading native traceback entries. Fixtures that hand them out are in
conftest.py."""
import contextlib
import gc
import importlib.util
import os
import random
import shutil
import signal
import subprocess
import time
import traceback
import types
from pathlib import Path

import numpy as np
import pytest
from deap import base, creator
from hypothesis import settings
from hypothesis.database import DirectoryBasedExampleDatabase

ROOT = Path(__file__).resolve().parents[1]


MODULE = "vorn.pruning.genetic_selection"


REFERENCE_PATH = ROOT / "tests" / "reference_genetic_selection.py"


AGAINST_REFERENCE = os.environ.get("VORN_TEST_AGAINST_REFERENCE", "")


# set by tools/sanitize/run.sh for the run under AddressSanitizer
SANITIZED = os.environ.get("VORN_SANITIZED") == "1"

# Hypothesis's profiles, chosen by HYPOTHESIS_PROFILE (conftest.py and
# the child interpreters the tests start import this module, so all run
# under the same). "ci" draws the same examples on every run and stores
# none, so that a verdict depends on the code alone. "dev" draws afresh on every run and
# keeps the failures it finds in the ignored .hypothesis folder, shared with
# the children, to try them first on the next run: Hypothesis reports each
# as a falsifying example, and once it passes it is dropped. Without the
# variable, "ci" where Hypothesis sees a CI service (CI set, ...), else "dev".
_EITHER_PROFILE = dict(parent=settings.get_profile("default"), max_examples=150, deadline=None, print_blob=True)
settings.register_profile("ci", derandomize=True, database=None, **_EITHER_PROFILE)
settings.register_profile("dev", derandomize=False,
                          database=DirectoryBasedExampleDatabase(ROOT / ".hypothesis" / "examples"), **_EITHER_PROFILE)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE")
                      or ("ci" if settings.get_current_profile_name() == "ci" else "dev"))


def load_reference(name, path=REFERENCE_PATH):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _same_np_state(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and tuple(a[2:]) == tuple(b[2:])


def _same_type(a, b):
    if type(a) is type(b):
        return True
    # DEAP's creator makes a new class on every search; instances made by two
    # searches are of equal classes that are not the same object.
    ta, tb = type(a), type(b)
    return ta.__module__ == tb.__module__ == "deap.creator" and ta.__name__ == tb.__name__


def _parts(number):
    return (number.real, number.imag) if isinstance(number, (complex, np.complexfloating)) else (number,)


def assert_same(got, expected, where="result"):
    """Deep equality that also demands equal types, dtypes and shapes."""
    assert _same_type(got, expected), f"{where}: type {type(got)!r} != {type(expected)!r}"
    if isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype, f"{where}: dtype {got.dtype} != {expected.dtype}"
        assert got.shape == expected.shape, f"{where}: shape {got.shape} != {expected.shape}"
        np.testing.assert_array_equal(np.asarray(got), np.asarray(expected), err_msg=where)
    elif isinstance(expected, (tuple, list)):
        assert len(got) == len(expected), f"{where}: length {len(got)} != {len(expected)}"
        for i, (g, e) in enumerate(zip(got, expected)):
            assert_same(g, e, f"{where}[{i}]")
    elif isinstance(expected, dict):
        assert list(got) == list(expected), f"{where}: keys {list(got)} != {list(expected)}"
        for key in expected:
            assert_same(got[key], expected[key], f"{where}[{key!r}]")
    elif isinstance(expected, (float, complex, np.inexact)) and expected != expected:
        # NaN equal to NaN, also as either part of a complex number
        assert all(g == e or (g != g and e != e) for g, e in zip(_parts(got), _parts(expected))), (
            f"{where}: {got!r} != {expected!r}")
    else:
        assert got == expected, f"{where}: {got!r} != {expected!r}"


class Outcome:
    """What one seeded call did: its result or error and the generator states."""

    def __init__(self, seed, call, module):
        random.seed(seed)
        np.random.seed(seed)
        self.py_before, self.np_before = random.getstate(), np.random.get_state()
        self.value = self.error = None
        try:
            self.value = call(module)
        except Exception as exc:  # compared against the other module's outcome
            self.error = exc
        self.py_after, self.np_after = random.getstate(), np.random.get_state()

    @property
    def py_consumed(self):
        return self.py_after != self.py_before

    @property
    def np_consumed(self):
        return not _same_np_state(self.np_after, self.np_before)


def assert_same_outcome(got, expected, messages=True, values=True):
    if expected.error is None:
        if got.error is not None:
            raise AssertionError(f"expected a result, got {got.error!r}") from got.error
        if values:
            assert_same(got.value, expected.value)
    else:
        assert got.error is not None, f"expected {expected.error!r}, got result {got.value!r}"
        assert type(got.error) is type(expected.error), f"{got.error!r} is not like {expected.error!r}"
        if messages:
            assert str(got.error) == str(expected.error)
    assert got.py_after == expected.py_after, "Python's random generator was used differently"
    assert _same_np_state(got.np_after, expected.np_after), "NumPy's global generator was used differently"


class BackwardGates(dict):
    """A criteria dict whose values() and iteration run in other orders than
    its storage: code that reads the dict's storage directly shows up."""

    def values(self):
        return list(reversed(list(dict.values(self))))

    def __iter__(self):
        return iter(sorted(dict.__iter__(self)))


class ReversedRecord(dict):
    """A per-gate record whose "criteria" lookup returns the stored array reversed."""

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return value[::-1] if key == "criteria" else value


def build_criteria_label(gates, labels=None, overriding=False):
    """gates: mapping gate name -> criteria values, or a channel count for
    random criteria (from a private generator, seeded by the count, so the
    global generators are untouched); a list instead of a mapping names its
    gates gate0, gate1, ... Labels default to consecutive ints across the
    gates; `labels` maps gate name -> label values to override. With
    overriding=True the mappings are a BackwardGates of ReversedRecords."""
    if not isinstance(gates, dict):
        gates = {f"gate{i}": values for i, values in enumerate(gates)}
    criteria_label = {}
    offset = 0
    for name, values in gates.items():
        if isinstance(values, int):
            criteria = np.random.default_rng(values).random(values)
        else:
            criteria = np.array(values)
        if labels is not None and name in labels:
            label = np.array(labels[name])
        else:
            label = np.arange(offset, offset + len(criteria))
        offset += len(criteria)
        criteria_label[name] = {"criteria": criteria, "label": label}
    if overriding:
        return BackwardGates({name: ReversedRecord(gate) for name, gate in criteria_label.items()})
    return criteria_label


def individual_class():
    if not hasattr(creator, "NetworkChannelsConfiguration"):
        creator.create("FitnessMax", base.Fitness, weights=(1.0,))
        creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)
    return creator.NetworkChannelsConfiguration


def build_individual(config):
    """A 1 x G individual, as the search makes them, whose row 0 is config."""
    return individual_class()((np.asarray(config),))


def light_algorithms():
    """`algorithms` with an eaSimple that runs every operator once on the last
    two individuals instead of 50 generations, for checks that are after the
    driver's own work around the loop."""

    def ea_simple(population, toolbox, cxpb, mutpb, ngen, stats, halloffame, verbose):
        few = population[-2:]
        for ind in few:
            ind.fitness.values = toolbox.evaluate(ind)
        toolbox.mate(toolbox.clone(few[0]), toolbox.clone(few[1]))
        toolbox.mutate(toolbox.clone(few[0]))
        halloffame.update(few)
        stats.compile(few)
        return population, None

    return types.SimpleNamespace(eaSimple=ea_simple)


class QuietAnalysis:
    """fvcore's FlopCountAnalysis as the module uses it: made from (model,
    inputs), told to keep quiet, then asked for total(), which subclasses
    define."""

    def __init__(self, model, inputs):
        self.model = model

    def unsupported_ops_warnings(self, enabled):
        pass

    def uncalled_modules_warnings(self, enabled):
        pass

    def total(self):
        raise NotImplementedError


class Recorder:
    """A callable that records its calls (keyword order included) and its
    results, and returns `returns` (or the result of `effect(*args, **kwargs)`)."""

    def __init__(self, returns=None, effect=None):
        self.calls, self.results = [], []
        self.returns, self.effect = returns, effect

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        result = self.returns if self.effect is None else self.effect(*args, **kwargs)
        self.results.append(result)
        return result


def native_entries(error):
    """The entries the native functions added to `error`'s traceback, outermost first."""
    return [frame for frame in traceback.extract_tb(error.__traceback__) if frame.filename.endswith(".cpp")]


def failing_statement(entry):
    """The line of C++ source a native traceback entry points at."""
    return (ROOT / entry.filename).read_text().splitlines()[entry.lineno - 1]


class Fault(Exception):
    """An error a fake raises on purpose."""


class PrunedModel:
    """What a pruning fake hands back: a model that knows the labels it lost,
    switches to eval mode and passes its inputs through."""

    def __init__(self, labels=()):
        self.labels = tuple(int(label) for label in labels)

    def eval(self):
        return self

    def __call__(self, inputs):
        return inputs


class CpuTensor:
    """An input stand-in whose cuda() stays on the CPU."""

    def cuda(self):
        return self


def sanitizer_logs_to(folder):
    """The environment for a child whose sanitizer reports go to `folder`
    (where the test reads them) instead of the run's report folder."""
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        options = [o for o in env.get(name, "").split(":") if o and not o.startswith("log_path=")]
        env[name] = ":".join(options + [f"log_path={folder}/{name[:-8].lower()}"])
    return env


class on_collections:
    """While active, a garbage collection starts at every allocation of a
    container, and `action()` runs at the start of `times` of them from the
    `first`-th on: what a garbage cycle's finalizer can do at any
    allocation a call makes."""

    def __init__(self, action, first=1, times=1):
        self.action, self.first, self.times, self.seen = action, first, times, 0
        self.kept = []

    def __call__(self, phase, info):
        if phase == "stop":
            # one container more than the collection left: with threshold 1
            # the next allocation starts the next collection
            self.kept.append([])
            return
        self.seen += 1
        if self.first <= self.seen < self.first + self.times:
            self.action()

    def __enter__(self):
        gc.collect()
        self.threshold = gc.get_threshold()
        gc.callbacks.append(self)
        gc.set_threshold(1)
        return self

    def __exit__(self, *exc):
        gc.set_threshold(*self.threshold)
        gc.callbacks.remove(self)
        self.kept.clear()


@contextlib.contextmanager
def read_only_folder(folder):
    """Makes the folder ``folder`` and, while active, keeps this process from
    creating files in it even as root, where mode bits do not: an immutable
    folder (chattr +i) for root, mode 0555 for anyone else. Skips the test
    where a file can still be created in it."""
    folder.mkdir()
    as_root = os.geteuid() == 0
    if as_root and shutil.which("chattr") is None:
        pytest.skip("root writes through mode bits, and chattr is not installed to make a folder immutable")
    if as_root:
        subprocess.run(["chattr", "+i", str(folder)], capture_output=True)
    else:
        folder.chmod(0o555)
    try:
        try:
            (folder / "probe").touch()
        except OSError:
            yield folder
        else:
            (folder / "probe").unlink()
            pytest.skip(f"{folder} still takes new files: no way here to make a folder read-only")
    finally:
        if as_root:
            subprocess.run(["chattr", "-i", str(folder)], capture_output=True)
        else:
            folder.chmod(0o755)


def _stat_fields(pid):
    """State and start time of a process, or None once it is gone."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], fields[19]


def process_tree(root):
    """`root` and every process under it now, each as (pid, start time), so
    that a process id used again later is not taken for the same process."""
    tree, pending = set(), [root]
    while pending:
        pid = pending.pop()
        fields = _stat_fields(pid)
        if fields is None:
            continue
        tree.add((pid, fields[1]))
        for task in Path(f"/proc/{pid}/task").glob("*/children"):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # a thread that has ended since
                pending.extend(int(child) for child in task.read_text().split())
    return tree


def still_running(processes):
    """Those of `processes` (from process_tree) that still run (a zombie has ended)."""
    running = set()
    for pid, start in processes:
        fields = _stat_fields(pid)
        if fields is not None and fields[1] == start and fields[0] != "Z":
            running.add((pid, start))
    return running


def wait_until(condition, seconds, step=0.05):
    """Polls `condition` until it holds or `seconds` have passed; its last value."""
    deadline = time.monotonic() + seconds
    while not (value := condition()) and time.monotonic() < deadline:
        time.sleep(step)
    return value


@contextlib.contextmanager
def process_group(command, **options):
    """subprocess.Popen(command) in a session of its own, whose processes
    (the child's and those it starts, orphans among them) are all killed when
    the block ends, however it ends."""
    child = subprocess.Popen(command, start_new_session=True, **options)
    try:
        yield child
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        for stream in (child.stdout, child.stderr):
            if stream is not None:
                stream.close()


def shared_memory_files(processes):
    """The files under /dev/shm that `processes` hold open or mapped, and that
    still have a name there."""
    names = set()
    for pid, _ in processes:
        with contextlib.suppress(FileNotFoundError, ProcessLookupError, PermissionError):
            names.update(line.split(None, 5)[-1] for line in Path(f"/proc/{pid}/maps").read_text().splitlines()
                         if "/dev/shm/" in line)
            for fd in Path(f"/proc/{pid}/fd").iterdir():
                with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                    names.add(os.readlink(fd))
    return {name for name in names if name.startswith("/dev/shm/") and not name.endswith("(deleted)")}
