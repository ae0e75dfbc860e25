"""Fixtures shared by the behaviour tests of vorn.pruning.genetic_selection.

`gs` is the native module, `ref` the plain-Python baseline in
tests/reference_genetic_selection.py. With VORN_TEST_AGAINST_REFERENCE=1 the
`gs` fixture is a second, separate copy of the baseline instead, so that the
tests can be run before the extension is built; set to the path of another
Python file, that file stands in for the extension (handy to check that the
tests catch a deliberately broken rendering).

Every call into PyTorch, fvcore, the toolkit and the module's own functions
goes through the module's globals, so fakes are installed as module
attributes on both modules (`patch_both`).

`fake_hub` serves configuration files in place of the Hugging Face hub, for
the toolkit's tests of models by name; `reachable_hub` skips a test marked
hub, saying why, when the real hub does not serve TIMM_MODEL.
"""
import importlib
import json
import signal
from pathlib import Path

import pytest
import torch
from hypothesis import settings

from support import (
    AGAINST_REFERENCE, Outcome, Recorder, load_reference, assert_same, assert_same_outcome, build_criteria_label,
    build_individual,
)

# The models in the tests are tiny: extra intra-op threads only contend.
torch.set_num_threads(1)


def pytest_report_header(config):
    draws = "the same draws on every run" if settings.default.derandomize else "fresh draws"
    kept = settings.default.database
    return (f"hypothesis profile {settings.get_current_profile_name()!r} (HYPOTHESIS_PROFILE): {draws}, "
            + (f"failures kept in {kept.path} and tried first" if kept is not None else "no failures kept"))


@pytest.fixture(scope="session")
def _modules():
    ref = load_reference("_reference_genetic_selection")
    if AGAINST_REFERENCE == "1":
        gs = load_reference("_reference_genetic_selection_as_native")
    elif AGAINST_REFERENCE:
        gs = load_reference("_stand_in_genetic_selection", Path(AGAINST_REFERENCE))
    else:
        gs = importlib.import_module("vorn.pruning.genetic_selection")
        if not hasattr(gs, "genetic_selection"):
            pytest.fail(
                "vorn.pruning.genetic_selection resolved to %r without the extension's functions; "
                "build it first or set VORN_TEST_AGAINST_REFERENCE=1" % (gs,)
            )
    return gs, ref


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt during the test, as in an interactive
    session: a process started in the background inherits SIGINT ignored,
    and Python then leaves it so."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def gs(_modules):
    return _modules[0]


@pytest.fixture
def ref(_modules):
    return _modules[1]


@pytest.fixture
def both(gs, ref):
    """both(call, seed=0) runs call(ref), then call(gs), each with `random` and
    `numpy.random` seeded with seed, checks that the two did the same (result
    or error, generator states) and returns (gs outcome, ref outcome).

    messages=False compares only the error types; values=False leaves the
    results to the caller."""

    def run(call, seed=0, messages=True, values=True):
        expected = Outcome(seed, call, ref)
        got = Outcome(seed, call, gs)
        assert_same_outcome(got, expected, messages=messages, values=values)
        return got, expected

    return run


@pytest.fixture
def same():
    """same(got, expected): deep equality with equal types, dtypes and shapes."""
    return assert_same


@pytest.fixture
def make_criteria():
    return build_criteria_label


@pytest.fixture
def make_individual():
    return build_individual


@pytest.fixture
def recorder():
    return Recorder


@pytest.fixture
def patch_both(monkeypatch, gs, ref):
    """patch_both(name, factory) sets factory() as attribute `name` of each
    module (a fresh fake for each) and returns (gs fake, ref fake)."""

    def patch(name, factory):
        fakes = []
        for module in (gs, ref):
            fake = factory()
            monkeypatch.setattr(module, name, fake)
            fakes.append(fake)
        return tuple(fakes)

    return patch


@pytest.fixture
def fake_hub(monkeypatch, tmp_path):
    """fake_hub(repo_id, {filename: json}) serves those files to
    huggingface_hub.hf_hub_download, as the hub would, and returns their folder."""
    import huggingface_hub
    from huggingface_hub.errors import EntryNotFoundError

    repositories = {}

    def download(repo_id, filename, revision=None, **_):
        path = repositories[repo_id] / filename
        if not path.exists():
            raise EntryNotFoundError(f"{filename} is not in {repo_id}")
        return str(path)

    def serve(repo_id, files):
        folder = tmp_path / "hub" / repo_id
        folder.mkdir(parents=True)
        for filename, content in files.items():
            (folder / filename).write_text(json.dumps(content))
        repositories[repo_id] = folder
        return folder

    monkeypatch.setattr(huggingface_hub, "hf_hub_download", download)
    return serve


#: The hub model the tests marked hub download first.
TIMM_MODEL = "timm/resnet18.a1_in1k"


@pytest.fixture(scope="session")
def reachable_hub():
    """Skips the test, saying why, when the hub does not serve TIMM_MODEL."""
    import huggingface_hub
    from huggingface_hub import constants

    if constants.HF_HUB_OFFLINE:
        pytest.skip("HF_HUB_OFFLINE is set: the hub is not asked")
    url = f"{constants.ENDPOINT}/{TIMM_MODEL}/resolve/main/config.json"
    try:
        status = huggingface_hub.get_session().head(url, timeout=10).status_code
    except Exception as error:
        pytest.skip(f"the hub at {constants.ENDPOINT} cannot be reached: {error}")
    if status in (401, 403, 404):
        pytest.skip(f"the hub at {constants.ENDPOINT} does not serve {TIMM_MODEL} here (HTTP {status})")
    from torchvision_ops import make_torchvision_importable

    make_torchvision_importable()
