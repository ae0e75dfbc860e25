"""The user's model from the name a run is given (vorn.pruning.models)."""
import sys
import types
import uuid

import pytest
import torch
from torch import nn

from vorn.pruning import models

FACTORY_FILE = """
from {helper} import build_net


def build():
    return build_net()


not_a_factory = 3
"""
HELPER_FILE = """
import torch


def build_net():
    return torch.nn.Sequential(torch.nn.Conv2d(3, 24, 3), torch.nn.BatchNorm2d(24))
"""


@pytest.fixture
def model_files(tmp_path, monkeypatch):
    """A factory in a file of a sub-folder, importing a helper beside it; the
    names are fresh, and forgotten afterwards with the sys.path entries."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    tag = uuid.uuid4().hex[:8]
    nets, helper = f"nets_{tag}", f"helper_{tag}"
    folder = tmp_path / "sub"
    folder.mkdir()
    (folder / f"{nets}.py").write_text(FACTORY_FILE.format(helper=helper))
    (folder / f"{helper}.py").write_text(HELPER_FILE)
    yield folder / f"{nets}.py"
    for name in (nets, helper):
        sys.modules.pop(name, None)


@pytest.mark.parametrize("form", ["./sub/{name}", "sub/{name}", "{absolute}"], ids=["dot-slash", "relative", "absolute"])
def test_a_factory_is_loaded_from_a_file_path(model_files, form):
    spec = form.format(name=model_files.name, absolute=model_files) + ":build"
    model = models.load_model(spec)
    assert isinstance(model, nn.Sequential) and model[0].out_channels == 24
    # the file is a module of its own name, so its classes pickle by name; loading it again reuses it
    module = sys.modules[model_files.stem]
    assert module.__file__ == str(model_files)
    assert models.load_factory(spec) is module.build


@pytest.mark.parametrize("spec, reason", [
    ("sub/{name}", "expected package.module:factory or path/file.py:factory"),
    ("sub/{name}:", "expected package.module:factory"),
    ("sub/missing.py:build", "no file "),
    ("./sub:build", "./sub is not a .py file"),
    ("sub/{name}:nothing", "has no attribute 'nothing'"),
    ("sub/{name}:not_a_factory", "not_a_factory is a int, not a callable"),
    (".nets:build", "a relative module name"),
    ("no_such_module_here:build", "no module named 'no_such_module_here'"),
    ("sub/sys.py:build", "no file "),
    ("hub:just-a-name", "expected hub:OWNER/NAME"),
    ("hub:owner/name@", "expected hub:OWNER/NAME"),
])
def test_a_name_that_cannot_be_used_is_refused_in_one_line(model_files, spec, reason):
    spec = spec.format(name=model_files.name)
    with pytest.raises(models.ModelLoadError) as refused:
        models.load_model(spec)
    assert (refused.value.source, refused.value.given) == ("model", spec)
    assert reason in refused.value.reason and "\n" not in str(refused.value)


def test_a_file_named_like_a_module_already_imported_is_refused(tmp_path):
    (tmp_path / "json.py").write_text("def build():\n    return None\n")
    with pytest.raises(models.ModelLoadError, match="a module named 'json' is already imported from elsewhere"):
        models.load_factory(f"{tmp_path}/json.py:build")


def test_an_error_inside_the_users_file_is_its_own(tmp_path):
    (tmp_path / f"broken_{uuid.uuid4().hex[:8]}.py").write_text("raise ZeroDivisionError('in the file')\n")
    path = next(tmp_path.glob("broken_*.py"))
    with pytest.raises(ZeroDivisionError, match="in the file"):
        models.load_model(f"{path}:build")
    assert path.stem not in sys.modules  # a half-run module is not kept


def test_hub_names_go_to_the_hub_module_with_their_revision(monkeypatch):
    asked = []
    hub = types.ModuleType("vorn.pruning.models.hub")
    hub.load_hub_model = lambda name: asked.append(name) or nn.Linear(2, 2)
    monkeypatch.setitem(sys.modules, "vorn.pruning.models.hub", hub)
    assert isinstance(models.load_model("hub:owner/net@v1.2"), nn.Linear)
    assert isinstance(models.load_model("hub:owner/net"), nn.Linear)
    assert asked == ["owner/net@v1.2", "owner/net"]


def test_without_the_hub_part_a_hub_name_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "vorn.pruning.models.hub", None)  # its import fails, as without the extra
    with pytest.raises(models.ModelLoadError) as refused:
        models.load_model("hub:owner/net")
    assert "pip install 'vorn[hub]'" in refused.value.reason


def tiny(widths=(24, 32)):
    layers, channels = [], 3
    for width in widths:
        layers += [nn.Conv2d(channels, width, 3), nn.BatchNorm2d(width)]
        channels = width
    return nn.Sequential(*layers)


def without(state, *keys):
    return {key: value for key, value in state.items() if key not in keys}


@pytest.mark.parametrize("state, difference", [
    (lambda: tiny((24, 40)).state_dict(),
     "6 shape mismatches (first '2.weight': 40x24x3x3 in the file, 32x24x3x3 in the model)"),
    (lambda: without(tiny().state_dict(), "2.weight", "3.bias"), "2 missing keys (first '2.weight')"),
    (lambda: {**tiny().state_dict(), "head.weight": torch.zeros(1)}, "1 unexpected key (first 'head.weight')"),
    (lambda: {**without(tiny().state_dict(), "0.weight"), "0.bias": torch.zeros(()), "fc.bias": torch.zeros(4)},
     "1 missing key (first '0.weight'), 1 unexpected key (first 'fc.bias'), "
     "1 shape mismatch (first '0.bias': a scalar in the file, 24 in the model)"),
    (lambda: nn.Linear(3, 4).state_dict(), "14 missing keys (first '0.weight'), 2 unexpected keys (first 'weight')"),
], ids=["shapes", "missing", "unexpected", "all-three", "another-model"])
def test_weights_of_another_model_say_what_differs(tmp_path, state, difference):
    torch.save(state(), tmp_path / "weights.pt")
    assert models.state_dict_mismatch(tiny(), state()) == difference
    with pytest.raises(models.ModelLoadError) as refused:
        models.load_model(f"{__name__}:tiny", tmp_path / "weights.pt")
    assert refused.value.source == "weights"
    assert refused.value.reason == f"not a state_dict of this model (Sequential): {difference}"


def test_weights_that_fit_are_loaded(tmp_path):
    trained = tiny()
    torch.nn.init.constant_(trained[0].weight, 0.5)
    torch.save(trained.state_dict(), tmp_path / "weights.pt")
    assert models.state_dict_mismatch(tiny(), trained.state_dict()) is None
    loaded = models.load_model(f"{__name__}:tiny", str(tmp_path / "weights.pt"))
    assert torch.equal(loaded[0].weight, trained[0].weight)
