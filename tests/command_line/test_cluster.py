"""``vorn-prune --engine ray`` as a user with a cluster runs it: the installed
command in a child process, on a Ray cluster of two nodes that the test
starts on this machine (``ray start``, tests/ray_nodes.py) and stops
whatever happens, and on the local instance a run starts for itself."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from ray_nodes import local_cluster, outliving, ray_processes  # noqa: E402

pytest.importorskip("ray")
pytestmark = pytest.mark.ray

HERE = Path(__file__).resolve().parent
COMMAND = Path(sys.executable).with_name("vorn-prune")
SEARCH = ["search", "--model", "cli_models:tiny_net", "--size", "8", "--ratio", "0.4"]
# a search scored on data: its data phase runs on the same engine
ON_DATA = ["--data", "cli_models:batches", "--candidates", "6"]


def run(args, cwd, env=None):
    return subprocess.run([str(COMMAND), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


@pytest.fixture
def workdir(tmp_path):
    for name in ("cli_models.py", "tiny_models.py"):
        shutil.copy(HERE / name, tmp_path)
    return tmp_path


def outcome(folder):
    """What two searches of one seed must agree on: the search's report, the
    criteria it wrote, and the configuration without what the clock measured."""
    configuration = yaml.safe_load((folder / "configuration.yaml").read_text())
    configuration.pop("latency", None)
    configuration.get("refit", {}).pop("seconds", None)
    return (folder / "search.log").read_text(), (folder / "info.yaml").read_text(), configuration


@pytest.mark.slow
def test_a_search_on_two_ray_nodes_spreads_its_actors_and_finds_what_the_process_engine_finds(workdir):
    before = ray_processes()
    with local_cluster([2, 2]) as cluster:
        joined = ["--engine", "ray", "--ray-address", cluster.address, "--workers", "4"]
        for name, data in (("data-free", []), ("on data", ON_DATA)):
            on_ray = run([*SEARCH, *data, *joined, "--output", f"ray-{name}"], workdir, cluster.environment())
            assert on_ray.returncode == 0, on_ray.stderr
            assert "4 Ray actors on 2 nodes" in on_ray.stdout, name
            on_processes = run([*SEARCH, *data, "--workers", "4", "--output", f"processes-{name}"], workdir)
            assert on_processes.returncode == 0, on_processes.stderr
            assert outcome(workdir / f"ray-{name}") == outcome(workdir / f"processes-{name}"), name
        cluster.stop()
        assert cluster.processes() == [], "a Ray process of the cluster outlived its stop"
    assert outliving(before) == [], "a Ray process outlived the test"


@pytest.mark.slow
def test_without_an_address_a_run_starts_a_ray_instance_of_its_own_and_leaves_none(workdir):
    before = ray_processes()
    on_ray = run([*SEARCH, "--engine", "ray", "--workers", "2", "--output", "ray"], workdir)
    assert on_ray.returncode == 0, on_ray.stderr
    assert "2 Ray actors on 1 node" in on_ray.stdout
    assert run([*SEARCH, "--workers", "2", "--output", "processes"], workdir).returncode == 0
    assert outcome(workdir / "ray") == outcome(workdir / "processes")
    assert outliving(before) == [], "the run's Ray instance outlived it"


@pytest.mark.slow
def test_a_sweep_on_ray_searches_each_target_on_the_actors_and_finds_what_it_finds_on_processes(workdir):
    sweep = ["sweep", "--model", "cli_models:tiny_net", "--size", "8", "--ratios", "0.3,0.5", "--workers", "2"]
    on_ray = run([*sweep, "--engine", "ray", "--output", "ray"], workdir)
    assert on_ray.returncode == 0, on_ray.stderr
    assert "2 Ray actors on 1 node, one target after another" in on_ray.stdout
    assert run([*sweep, "--output", "processes"], workdir).returncode == 0
    for target in ("ratio-0.3", "ratio-0.5"):
        assert outcome(workdir / "ray" / target) == outcome(workdir / "processes" / target), target
