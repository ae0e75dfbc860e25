"""Every file the toolkit writes is written whole or not at all: killed or
failing halfway, a write leaves the old file as it was (or none), and a file
replaced keeps its permissions. info.yaml, which the module writes itself,
gets the same bytes through the search's opener as through the built-in one.
"""

import builtins
import contextlib
import os
import resource
import signal
import subprocess
import sys
import textwrap

import pytest
import torch

import vorn.pruning.genetic_selection as gs
from support import PrunedModel, QuietAnalysis, build_criteria_label, light_algorithms, process_group, wait_until
from vorn.pruning.base import atomic_files
from vorn.pruning.base.atomic_files import open_whole
from vorn.pruning.base.rebinding import rebound
from vorn.pruning.example_models import example_input, plain_convnet
from vorn.pruning.prune import prune_model, save_pruned
from vorn.pruning.pruning_info import ModelPruningInfo
from vorn.pruning.search import charts, files
from vorn.pruning.search.exclusive import LOCK_FILE
from vorn.pruning.outputs.staging import STAGING_PREFIX
from vorn.pruning.search.result import Generation, SearchResult

OLD = b"the previous run's file\n"

# Run in a child: write one file with the writer stopped halfway, its bytes
# up to there flushed to the file it writes, until the test kills the child.
HALF_WRITTEN = """
import pathlib, sys, time
import torch, yaml
import vorn.pruning.genetic_selection as gs

what, folder, marker = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])

def half_then_wait(data, stream):
    stream.write(data[: len(data) // 2])
    stream.flush()
    marker.touch()
    time.sleep(3600)

from vorn.pruning.example_models import example_input, plain_convnet
if what == "info.yaml":
    from vorn.pruning.search.run import run_search
    gs.yaml = type("HalfYaml", (), {"dump": staticmethod(lambda data, stream, **kw: half_then_wait(yaml.dump(data, **kw), stream))})
    run_search(plain_convnet(), model_name="plain", size=16, output=folder, progress=False, charts=False)
else:
    import io
    from vorn.pruning.prune import prune_model, save_pruned
    from vorn.pruning.pruning_info import ModelPruningInfo
    model = plain_convnet()
    info = ModelPruningInfo.from_model(model, example_input(size=16))
    real_save = torch.save
    def save(payload, stream):
        buffer = io.BytesIO()
        real_save(payload, buffer)
        half_then_wait(buffer.getvalue(), stream)
    torch.save = save
    save_pruned(prune_model(model, info, []), folder / what, info, [])
"""


@pytest.mark.slow
@pytest.mark.parametrize("before", [None, OLD], ids=["new file", "over an old file"])
@pytest.mark.parametrize("name", ["info.yaml", "pruned_model.pt"])
def test_a_process_killed_while_writing_leaves_the_file_whole_or_absent(tmp_path, name, before):
    folder, marker = tmp_path / "run", tmp_path / "half-written"
    folder.mkdir()
    if before is not None:
        (folder / name).write_bytes(before)
    script = tmp_path / "write.py"
    script.write_text(textwrap.dedent(HALF_WRITTEN))
    with process_group([sys.executable, str(script), name, str(folder), str(marker)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as child:
        assert wait_until(lambda: marker.exists() or child.poll() is not None, 180), "never got halfway"
        assert child.poll() is None, child.stderr.read().decode()
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    if before is None:
        assert not (folder / name).exists()
    else:
        assert (folder / name).read_bytes() == before
    # what a kill may leave besides: a hidden temporary file, the run's lock on the folder, and the run's
    # hidden staging folder (which the next run on the folder removes)
    leftovers = {path.name for path in folder.iterdir()} - {name, LOCK_FILE}
    assert all(left.startswith(".") and ".partial-" in left or left.startswith(STAGING_PREFIX)
               for left in leftovers), leftovers


def found_result(names=("conv1", "conv2")):
    return SearchResult(
        model_name="plain", size=16, count="fast", workers=1, unpruned_mflops=4.0, target_mflops=2.0,
        found_mflops=2.1, equal_rate=0.3, equal_rate_mflops=2.2, gates=list(names), channels=[8, 16],
        found_channels=[6, 10], equal_rate_channels=[6, 11], found_importance=0.8, equal_rate_importance=0.7,
        labels=[1, 2], generations=[Generation(0, 200, -3.0, 0.5), Generation(1, 140, -2.0, 0.7)],
        evaluations=340, seconds=1.0,
    )


@pytest.fixture(scope="module")
def pruned():
    model = plain_convnet()
    info = ModelPruningInfo.from_model(model, example_input(size=16))
    return prune_model(model, info, [0, 1]), info


WRITERS = {
    "configuration.yaml": lambda path, pruned: files.write_configuration(found_result(), pruned[1], path),
    "channels.png": lambda path, pruned: charts.channels_chart(found_result(), path),
    "search.png": lambda path, pruned: charts.search_chart(found_result(), path),
    "pruned_model.pt": lambda path, pruned: save_pruned(pruned[0], path, pruned[1], [0, 1]),
}


@contextlib.contextmanager
def disk_full_after(size):
    """Files in this process cannot grow past `size` bytes: a write beyond
    fails (EFBIG) halfway, as on a full disk."""
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, limits[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)


@contextlib.contextmanager
def ctrl_c_at_sync(monkeypatch):
    """Everything written, Ctrl-C arrives as the file is synced to disk."""

    def fsync(fd):
        raise KeyboardInterrupt

    with monkeypatch.context() as patched:
        patched.setattr(atomic_files.os, "fsync", fsync)
        yield


FAULTS = {
    "disk full midway": (lambda monkeypatch: disk_full_after(100), OSError),
    "Ctrl-C at the sync": (ctrl_c_at_sync, KeyboardInterrupt),
}


@pytest.mark.parametrize("name", WRITERS)
@pytest.mark.parametrize("fault, error", FAULTS.values(), ids=FAULTS)
def test_a_write_that_fails_leaves_the_old_file_and_nothing_else(tmp_path, monkeypatch, pruned, name, fault, error):
    (tmp_path / name).write_bytes(OLD)
    with pytest.raises((error, RuntimeError)), fault(monkeypatch):  # torch.save reports a failing stream so
        WRITERS[name](tmp_path / name, pruned)
    assert [path.name for path in tmp_path.iterdir()] == [name]
    assert (tmp_path / name).read_bytes() == OLD


@pytest.mark.parametrize("name", WRITERS)
def test_a_file_written_again_keeps_its_permissions_and_its_link(tmp_path, pruned, name):
    target = tmp_path / "kept" / name
    target.parent.mkdir()
    target.write_bytes(OLD)
    target.chmod(0o600)
    link = tmp_path / name
    link.symlink_to(target)
    WRITERS[name](link, pruned)
    assert link.is_symlink() and target.read_bytes() != OLD
    assert (target.stat().st_mode & 0o777) == 0o600
    WRITERS[name](tmp_path / f"new-{name}", pruned)
    umask = os.umask(0)
    os.umask(umask)
    assert ((tmp_path / f"new-{name}").stat().st_mode & 0o777) == 0o666 & ~umask  # a new file: as open() makes it


class Analysis(QuietAnalysis):
    def total(self):
        return 1e6 * (54 - len(self.model.labels))


def test_the_search_s_opener_writes_info_yaml_as_the_built_in_one_does(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(gs, "get_criteria_label_dict", lambda info: build_criteria_label({"stem": 24, "block": 30}))
    monkeypatch.setattr(gs, "prune_model", lambda **kwargs: PrunedModel(kwargs["prune_labels"]))
    monkeypatch.setattr(gs, "FlopCountAnalysis", Analysis)
    monkeypatch.setattr(gs, "algorithms", light_algorithms())
    options = {"latency_type": "mac", "speed_restriction": 40.0, "size": 4}
    gs.genetic_selection(None, None, 0.3, **options)
    plain = (tmp_path / "info.yaml").read_bytes()
    (tmp_path / "info.yaml").unlink()
    with rebound(gs, "open", open_whole):
        gs.genetic_selection(None, None, 0.3, **options)
    assert (tmp_path / "info.yaml").read_bytes() == plain and plain.startswith(b"stem:\n- ")
    assert [path.name for path in tmp_path.iterdir()] == ["info.yaml"]
    assert "open" not in vars(gs)  # the module finds the built-in again


def test_open_whole_is_the_built_in_open_for_what_it_does_not_write_whole(tmp_path):
    path = tmp_path / "log"
    path.write_text("a")
    with open_whole(path, "a") as stream:
        stream.write("b")
    with open_whole(path) as stream:
        assert stream.read() == "ab"
    with pytest.raises(FileExistsError):
        open_whole(path, "x")
    stream = open_whole(path, "w")
    stream.write("c")
    stream.close()
    assert path.read_text() == "c" and stream.closed
    with pytest.raises(ValueError, match="closed file"):
        stream.write("d")


def test_a_file_open_would_not_write_is_not_replaced_either(tmp_path):
    path = tmp_path / "read-only"
    path.write_bytes(OLD)
    path.chmod(0o444)
    try:
        builtins.open(path, "r+").close()  # writable for this user (root writes anything)?
    except PermissionError as refused:
        with pytest.raises(PermissionError, match=refused.strerror):
            open_whole(path, "w")
        assert path.read_bytes() == OLD and os.listdir(tmp_path) == ["read-only"]
    else:
        with open_whole(path, "wb") as stream:
            stream.write(b"new")
        assert path.read_bytes() == b"new"


def test_ctrl_c_while_a_run_s_files_are_put_in_place_waits_until_they_all_are(tmp_path, monkeypatch):
    from vorn.pruning.outputs import staging

    for name in staging.RUN_FILES:
        (tmp_path / name).write_text("earlier")
    monkeypatch.setattr(staging, "sync_folder", lambda folder: signal.raise_signal(signal.SIGINT))  # mid-way
    with pytest.raises(KeyboardInterrupt) as interrupted:
        with staging.staged(tmp_path, "model.pt") as run:
            for name in ("info.yaml", "configuration.yaml", "model.pt", "search.log"):
                (run.folder / name).write_text("new")
    assert {path.name: path.read_text() for path in tmp_path.iterdir()} == {
        "info.yaml": "new", "configuration.yaml": "new", "model.pt": "new", "search.log": "new"}
    assert interrupted.value.__notes__ == [f"{tmp_path}: the run's files are all in place"]
