"""``vorn-prune --engine ray`` on a cluster of two nodes against worker processes: figures for docs/running-on-a-cluster.md.

A cluster of two Ray nodes is started on this machine (``ray start``, each
node with ``--cpus`` CPUs; tests/ray_nodes.py) and the same commands run on
it and on as many worker processes, as a user runs them (the installed
``vorn-prune`` in a child process):

1. a data-free search of a ResNet-50 (torchvision's layout, built here) at
   224 px to half its FLOPs;
2. a search of the bundled residual net at 64 px scored on 512 random
   images (``--data``), whose data phase runs on the same engine.

For each, serially (``--workers 1``), on the worker processes and on the
cluster: the whole command's seconds, the search's own (as its summary
gives them, the data phase included), where it ran, and whether the saved
configuration and the search's report equal the serial run's. Both nodes share this one
machine, so the cluster cannot be faster than the processes here: the
figures show what the engine costs, not what more machines give.

    python bench/bench_cluster.py                 # two nodes of 4 CPUs
    python bench/bench_cluster.py --cpus 7 7 --only resnet50
"""

import argparse
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from ray_nodes import local_cluster  # noqa: E402

COMMAND = Path(sys.executable).with_name("vorn-prune")
SEARCHES = {
    "resnet50": ["--model", "bench_search:resnet50", "--size", "224", "--ratio", "0.5"],
    "residual, on data": ["--model", "vorn.pruning.example_models:residual_net", "--size", "64", "--ratio", "0.5",
                          "--data", "bench_cluster:random_images"],
}


def random_images():
    """512 random images of 64 px in 16 batches (the --data factory of the second search)."""
    import torch

    generator = torch.Generator().manual_seed(0)
    return [torch.randn(32, 3, 64, 64, generator=generator) for _ in range(16)]


def timed(args, output, env=None):
    start = time.monotonic()
    done = subprocess.run([str(COMMAND), "search", *args, "--output", str(output)], cwd=HERE, env=env,
                          capture_output=True, text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed:\n{done.stderr[-3000:]}")
    return seconds, done.stdout


def outcome(folder):
    configuration = yaml.safe_load((folder / "configuration.yaml").read_text())
    configuration.pop("latency", None)
    configuration.get("refit", {}).pop("seconds", None)
    return configuration, (folder / "search.log").read_text()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpus", nargs=2, type=int, default=[4, 4], metavar="N", help="CPUs of each node")
    parser.add_argument("--only", choices=list(SEARCHES), nargs="+", default=list(SEARCHES))
    args = parser.parse_args()
    workers = sum(args.cpus)
    print(f"two Ray nodes of {args.cpus[0]} and {args.cpus[1]} CPUs on this machine, against {workers} worker processes")
    print(f"  {'search':<20s} {'engine':<34s} {'command s':>9s} {'search s':>9s}  same as serial")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-cluster-") as scratch, local_cluster(args.cpus) as cluster:
        for name in args.only:
            search = [*SEARCHES[name], "--no-latency"]
            runs = {"serial": ["--workers", "1"], "processes": ["--workers", str(workers)],
                    "ray": ["--workers", str(workers), "--engine", "ray", "--ray-address", cluster.address]}
            rows = []
            for engine, options in runs.items():
                folder = Path(scratch) / f"{name}-{engine}"
                rows.append((engine, *timed([*search, *options], folder, cluster.environment()), outcome(folder)))
            for engine, seconds, summary, saved in rows:
                where = re.search(r"evaluations in (\d+) s \(([^)]*)\)", summary)
                ran_on, search_seconds = (where.group(2).split(", ", 1)[1], where.group(1)) if where else ("?", "?")
                agrees = "" if engine == "serial" else "yes" if saved == rows[0][3] else "NO"
                print(f"  {name:<20s} {ran_on:<34s} {seconds:9.1f} {search_seconds:>9s}  {agrees}")

if __name__ == "__main__":
    main()
