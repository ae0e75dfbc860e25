"""vorn.pruning's public face: every name it exports resolves, lazily, and the
paths the documentation named before keep working."""

import importlib
import subprocess
import sys

import pytest

import vorn.pruning


@pytest.mark.parametrize("name", vorn.pruning.__all__)
def test_every_exported_name_resolves_and_is_listed(name):
    assert getattr(vorn.pruning, name) is not None and name in dir(vorn.pruning)


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="has no attribute 'run_serach'"):
        vorn.pruning.run_serach  # noqa: B018


def test_the_package_imports_no_pytorch_until_a_name_is_used():
    code = "import sys, vorn.pruning; assert 'torch' not in sys.modules; vorn.pruning.SearchOptions; " \
           "assert 'torch' not in sys.modules; vorn.pruning.run_search; assert 'torch' in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@pytest.mark.parametrize("path, name", [
    ("vorn.pruning.search.run", "run_search"), ("vorn.pruning.search.sweep", "run_sweep"),
    ("vorn.pruning.search.checks", "UnusableInput"), ("vorn.pruning.search.exclusive", "FolderInUse"),
    ("vorn.pruning.search.exclusive", "SearchRunning"), ("vorn.pruning.flops", "fast_flop_count"),
    ("vorn.pruning.parallel", "parallel_evaluation"), ("vorn.pruning.prune", "load_pruned"),
    ("vorn.pruning.batch_norm", "reestimate_batch_norm"), ("vorn.pruning.base.bounds", "SearchBoundsError"),
])
def test_the_paths_the_documentation_named_give_the_faces_objects(path, name):
    assert getattr(importlib.import_module(path), name) is getattr(vorn.pruning, name)
