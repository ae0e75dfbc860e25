"""Packaging: the sdist builds a wheel, the wheel works in a fresh virtualenv
outside the source tree, and an editable install rebuilds the extension on
import after a C++ change.

One build serves all checks: sdist from the working tree, unpacked; wheel
from the unpacked sdist (so the sdist provably holds what a build needs);
then an editable install of the same unpacked tree, which reuses its build
directory. The fresh virtualenvs get the dependencies (torch, DEAP, ...)
through a .pth file that lists this interpreter's site-packages after their
own, so the import exercises the installed copy of vorn only.
"""
import json
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import time
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
VERSION = re.search(r'^__version__ = "([^"]+)"$', (SRC / "vorn" / "__init__.py").read_text(), re.M).group(1)
PACKAGE_FILES = sorted(
    str(path.relative_to(SRC))
    for path in SRC.rglob("*")
    if path.is_file() and path.suffix in (".py", ".pyi", ".typed") and "__pycache__" not in path.parts
)
NATIVE_SOURCES = sorted(str(path.relative_to(ROOT)) for path in (SRC / "vorn/pruning/genetic_selection").iterdir())


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


def fresh_venv(path):
    run([sys.executable, "-m", "venv", "--without-pip", str(path)])
    return path / "bin" / "python"


def add_dependencies(python):
    """Make this interpreter's packages visible to the venv, after its own.
    (Before an install pip would take this environment's vorn for the one
    to install.)"""
    site = run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"]).stdout.strip()
    (Path(site) / "zz_dependencies.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")


def pip_into(python, *args):
    return run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-deps", "--no-index", *args])


def probe(python, cwd, isolated=True):
    """What the venv's python finds of vorn, run outside the source tree;
    isolated, with nothing but the venv on PATH (no compiler, no cmake)."""
    environment = {"PATH": str(Path(python).parent), "HOME": str(cwd), "LANG": "C.UTF-8"} if isolated else None
    return run([str(python), "-c", textwrap.dedent(PROBE)], cwd=cwd, env=environment)


PROBE = """
    import importlib.metadata, json, pathlib
    import vorn, vorn.pruning.genetic_selection as gs
    so = pathlib.Path(gs.__file__)
    print(json.dumps({
        "vorn": vorn.__file__, "extension": str(so), "version": importlib.metadata.version("vorn"),
        "stub": (so.parent / "genetic_selection.pyi").is_file(),
        "marker": (pathlib.Path(vorn.__file__).parent / "py.typed").is_file(),
        "labels": gs.select_most_useless(gs.np.array([0.3, 0.1, 0.2]), gs.np.array([7, 8, 9]), 2).tolist(),
    }))
"""


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    base = tmp_path_factory.mktemp("packaging")
    dist = base / "dist"
    run([sys.executable, "-c", f"import scikit_build_core.build as b; b.build_sdist({str(dist)!r})"], cwd=ROOT)
    (sdist,) = dist.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        members = archive.getnames()
        archive.extractall(base / "unpacked", filter="data")
    (tree,) = (base / "unpacked").iterdir()
    run([sys.executable, "-m", "pip", "wheel", str(tree), "--no-deps", "--no-build-isolation", "-q", "-w", str(dist)],
        cwd=base)
    (wheel,) = dist.glob("*.whl")
    return base, sdist, members, tree, wheel


@pytest.mark.slow
def test_sdist_holds_the_build_inputs_and_the_version(built):
    _, sdist, members, _, _ = built
    assert sdist.name == f"vorn-{VERSION}.tar.gz"
    top = f"vorn-{VERSION}/"
    names = {name[len(top):] for name in members}
    assert {"pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO"} <= names
    assert set(NATIVE_SOURCES) <= names
    assert {f"src/{name}" for name in PACKAGE_FILES} <= names
    assert not any(part in name.split("/") for name in names for part in (".venv", "build", "__pycache__", ".git"))


@pytest.mark.slow
def test_wheel_holds_the_package_extension_and_stubs_but_no_sources(built):
    *_, wheel = built
    assert re.fullmatch(rf"vorn-{re.escape(VERSION)}-cp3\d+-cp3\d+-\w+\.whl", wheel.name)
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = archive.read(f"vorn-{VERSION}.dist-info/METADATA").decode()
    assert set(PACKAGE_FILES) <= names
    assert [name for name in names if re.fullmatch(r"vorn/pruning/genetic_selection\..*\.so", name)]
    assert not [name for name in names if name.endswith((".cpp", ".hpp"))]
    assert f"\nVersion: {VERSION}\n" in metadata


@pytest.mark.slow
def test_wheel_installs_and_imports_in_a_fresh_venv_without_the_tree(built):
    base, *_, wheel = built
    python = fresh_venv(base / "venv")
    pip_into(python, str(wheel))
    add_dependencies(python)
    outside = base / "elsewhere"
    outside.mkdir()
    found = json.loads(probe(python, outside).stdout)
    venv = str(base / "venv")
    assert found["vorn"].startswith(venv) and found["extension"].startswith(venv)
    assert found["version"] == VERSION
    assert found["stub"] and found["marker"]
    assert found["labels"] == [8, 9]


@pytest.mark.slow
def test_editable_install_rebuilds_the_extension_on_import(built):
    base, _, _, tree, _ = built
    python = fresh_venv(base / "editable")
    add_dependencies(python)  # the build runs in the venv, without isolation
    # the command the README gives for development
    pip_into(python, "--no-build-isolation", "-C", "editable.rebuild=true", "-C", "editable.verbose=false", "-e", str(tree))
    outside = base / "elsewhere-editable"
    outside.mkdir()
    first = json.loads(probe(python, outside, isolated=False).stdout)
    extension = Path(first["extension"])
    assert extension.is_relative_to(tree) and first["labels"] == [8, 9]

    built_at = extension.stat().st_mtime_ns
    source = tree / "src/vorn/pruning/genetic_selection/fitness.cpp"
    time.sleep(0.01)
    os.utime(source)  # a C++ change, as far as the build is concerned
    second = probe(python, outside, isolated=False)
    assert json.loads(second.stdout)["labels"] == [8, 9]
    assert extension.stat().st_mtime_ns > built_at
    assert second.stdout.count("\n") == 1  # the rebuild is quiet on stdout
