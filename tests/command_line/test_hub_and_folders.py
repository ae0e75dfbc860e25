"""``vorn-prune`` on models by name and on folders of images, run in this
process (timm imports only after tests/torchvision_ops.py has run here) with
the search shortened to one generation, as cli_models.py does for the
commands run as children."""

import sys
import types

import numpy as np
import pytest
import torch
import yaml
from PIL import Image

import vorn.pruning.genetic_selection as gs
from vorn.pruning import cli
from vorn.pruning.data import images
from vorn.pruning.models import hub
from vorn.pruning.prune import load_pruned

from tiny_models import tiny_net
from torchvision_ops import make_torchvision_importable

TIMM_MODEL = "timm/resnet18.a1_in1k"


@pytest.fixture(autouse=True)
def one_generation(monkeypatch):
    real = gs.algorithms

    def short(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
        return real.eaSimple(population, toolbox, cxpb, mutpb, 1, stats=stats, halloffame=halloffame, verbose=verbose)

    monkeypatch.setattr(gs, "algorithms", types.SimpleNamespace(eaSimple=short))


@pytest.fixture
def vorn_prune(capsys):
    """vorn_prune(*argv) -> (exit code, stdout, stderr) of the command run here."""

    def run(*argv):
        code = 0
        try:
            cli.main([str(arg) for arg in argv])
        except SystemExit as end:
            code = end.code if isinstance(end.code, int) else 1
        captured = capsys.readouterr()
        return code, captured.out, captured.err

    return run


@pytest.fixture
def read_folders(monkeypatch):
    """The batches every image folder read gave, in order."""
    read = []

    def recorded(path, **arguments):
        batches = real(path, **arguments)
        read.append(batches)
        return batches

    real = images.image_folder_batches
    monkeypatch.setattr(images, "image_folder_batches", recorded)
    return read


def picture_folder(root, layout, count=6, size=(20, 14)):
    generator = np.random.default_rng(0)
    for number in range(count):
        folder = root / (f"class{number % 2}" if layout == "classes" else "")
        folder.mkdir(parents=True, exist_ok=True)
        pixels = generator.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)
        Image.fromarray(pixels).save(folder / f"{number}.png")
    return root


@pytest.fixture
def hub_tiny_net(fake_hub, monkeypatch):
    """hub:someone/tiny-net: a timm configuration asking for 3x8x12 inputs, and tiny_net as its model."""
    fake_hub("someone/tiny-net", {"config.json": {"architecture": "tiny_net", "pretrained_cfg": {
        "input_size": [3, 8, 12], "crop_pct": 1.0, "interpolation": "bicubic",
        "mean": [0.5, 0.5, 0.5], "std": [0.25, 0.25, 0.25]}}})
    monkeypatch.setattr(hub, "load_hub_model", lambda name: tiny_net().eval())
    return "hub:someone/tiny-net"


@pytest.mark.hub
@pytest.mark.slow
def test_a_hub_model_searched_on_a_folder_of_images(reachable_hub, vorn_prune, read_folders, tmp_path):
    folder = picture_folder(tmp_path / "pictures", "flat", count=4)
    code, out, err = vorn_prune("search", "--model", f"hub:{TIMM_MODEL}", "--size", 32, "--ratio", 0.5,
                                "--workers", 1, "--data", folder, "--candidates", 2, "--batch-size", 2,
                                "--output", tmp_path / "run")
    assert code == 0, err
    assert "Chosen on the data by top-1 agreement" in out
    assert [tuple(batch.shape) for batch in read_folders[0]] == [(2, 3, 32, 32)] * 2
    configuration = yaml.safe_load((tmp_path / "run" / "configuration.yaml").read_text())
    assert configuration["input_size"] == 32 and configuration["model"] == f"hub:{TIMM_MODEL}"
    # the saved model loads again by the model's name
    pruned = load_pruned(f"hub:{TIMM_MODEL}", torch.zeros(1, 3, 32, 32), tmp_path / "run" / "pruned_model.pt")
    kept = {name: gate["kept"] for name, gate in configuration["gates"].items()}
    assert pruned.get_submodule("layer4.1.conv1").out_channels == kept["layer4.1.conv1"] < 512


def test_the_input_and_preprocessing_come_from_the_hub_models_configuration(
        hub_tiny_net, vorn_prune, read_folders, tmp_path):
    folder = picture_folder(tmp_path / "pictures", "classes")
    code, out, err = vorn_prune("search", "--model", hub_tiny_net, "--ratio", 0.4, "--workers", 1,
                                "--data", folder, "--candidates", 2, "--output", tmp_path / "run")
    assert code == 0, err
    assert "the input of hub:someone/tiny-net's configuration: 3x8x12" in err
    assert "Latency on the CPU (1 thread, median per forward pass after warm-up):" in out
    configuration = yaml.safe_load((tmp_path / "run" / "configuration.yaml").read_text())
    assert configuration["input_shape"] == [3, 8, 12]
    inputs, labels = read_folders[0][0]
    expected = images.read_image(folder / "class0" / "0.png", hub.hub_input_config("someone/tiny-net"))
    assert torch.equal(inputs[0], expected) and labels.tolist() == [0, 1, 0, 1, 0, 1]


@pytest.mark.parametrize("layout", ["classes", "flat"])
def test_a_folder_of_images_for_a_factorys_model(layout, vorn_prune, read_folders, tmp_path):
    folder = picture_folder(tmp_path / "pictures", layout, count=5)
    code, out, err = vorn_prune("search", "--model", "tiny_models:tiny_net", "--size", 8, "--ratio", 0.4,
                                "--workers", 1, "--data", folder, "--candidates", 2, "--batch-size", 2,
                                "--max-images", 4, "--mean", "0.5", "--std", "0.5,0.25,0.5",
                                "--output", tmp_path / "run")
    assert code == 0, err
    assert "Chosen on the data" in out
    batches = read_folders[0]
    inputs = [batch[0] if layout == "classes" else batch for batch in batches]
    assert [tuple(batch.shape) for batch in inputs] == [(2, 3, 8, 8)] * 2
    config = images.ImageConfig.for_input_shape((3, 8, 8), (0.5,), (0.5, 0.25, 0.5))
    first = folder / ("class0/0.png" if layout == "classes" else "0.png")
    assert torch.equal(inputs[0][0], images.read_image(first, config))


def test_the_same_image_options_without_a_folder_are_refused(vorn_prune, tmp_path):
    code, _, err = vorn_prune("search", "--model", "tiny_models:tiny_net", "--size", 8, "--data",
                              "tiny_models:tiny_net", "--mean", "0.5", "--ratio", 0.4, "--output", tmp_path)
    assert code == 2 and err.count("\n") == 1
    assert "is no folder: --max-images, --mean and --std are for a folder of images" in err


def unreadable_folder(tmp_path):
    folder = picture_folder(tmp_path / "pictures", "flat", count=2)
    (folder / "broken.jpg").write_bytes(b"not a jpeg")
    return folder


@pytest.mark.parametrize("case, arguments, message", [
    ("unreadable image", lambda tmp: ["--model", "tiny_models:tiny_net", "--size", 8, "--data", unreadable_folder(tmp)],
     "cannot read 1 image: broken.jpg (cannot identify image file"),
    ("missing device", lambda tmp: ["--model", "tiny_models:tiny_net", "--size", 8, "--data",
                                    picture_folder(tmp / "p", "flat"), "--device", "cuda:1"],
     "device 'cuda:1': no CUDA device on this machine"),
    ("device without data", lambda tmp: ["--model", "tiny_models:tiny_net", "--size", 8, "--device", "cpu:0"],
     "device 'cpu:0': not one of cpu, cuda, cuda:N or mps"),
    ("missing library", lambda tmp: ["--model", "hub:someone/tiny-net", "--size", 8],
     "hub models need timm ("),
], ids=lambda value: value if isinstance(value, str) and " " in value else "")
def test_what_cannot_be_used_is_told_in_one_line(case, arguments, message, vorn_prune, fake_hub, monkeypatch,
                                                  tmp_path):
    fake_hub("someone/tiny-net", {"config.json": {"architecture": "tiny_net", "pretrained_cfg": {
        "input_size": [3, 8, 8], "mean": [0.5] * 3, "std": [0.5] * 3}}})
    make_torchvision_importable()  # else a torchvision that does not import is told first
    monkeypatch.setitem(sys.modules, "timm", None)
    code, out, err = vorn_prune("search", *arguments(tmp_path), "--ratio", 0.4, "--output", tmp_path / "run")
    assert code == 2 and err.count("\n") == 1 and message in err, err
    assert not (tmp_path / "run").exists()


@pytest.mark.hub
def test_an_unknown_repository_is_told_in_one_line(reachable_hub, vorn_prune, tmp_path):
    code, out, err = vorn_prune("search", "--model", "hub:nobody-at-all/no-such-model", "--ratio", 0.5,
                                "--output", tmp_path)
    assert code == 2 and err.count("\n") == 1
    assert "hub:nobody-at-all/no-such-model: no such model on the hub" in err


def test_a_sweep_on_images_tabulates_scores_latency_and_speed_up(vorn_prune, tmp_path):
    import csv

    from vorn.pruning.outputs.files import CSV_COLUMNS

    folder = picture_folder(tmp_path / "pictures", "classes", count=8)
    code, out, err = vorn_prune("sweep", "--model", "tiny_models:tiny_net", "--size", 8, "--ratios", "0.2,0.4",
                                "--workers", 1, "--data", folder, "--candidates", 2, "--batch-size", 4,
                                "--output", tmp_path / "sweep")
    assert code == 0, err
    with open(tmp_path / "sweep" / "sweep.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    assert list(rows[0]) == list(CSV_COLUMNS) and [row["ratio"] for row in rows] == ["0.2", "0.4"]
    for row in rows:
        configuration = yaml.safe_load((tmp_path / "sweep" / row["folder"] / "configuration.yaml").read_text())
        scores = {c["name"]: c["score"] for c in configuration["candidates"]}
        assert float(row["score"]) == pytest.approx(scores[configuration["chosen"]], abs=1e-6)
        assert float(row["equal_rate_score"]) == pytest.approx(scores["equal-rate"], abs=1e-6)
        latency = configuration["latency"]
        assert latency["threads"] == int(row["latency_threads"]) == 1 and row["batch_size"] == "4"
        for batch, column in ((1, "batch_1"), (4, "batch")):
            measured = latency["batches"][batch]
            assert float(row[f"latency_ms_{column}"]) == pytest.approx(measured["pruned"], abs=1e-4)
            assert float(row[f"speed_up_{column}"]) == pytest.approx(measured["speed_up"], abs=1e-4)
            # both written from the same measurement, rounded to 4 decimals of a millisecond
            assert measured["speed_up"] == pytest.approx(measured["unpruned"] / measured["pruned"],
                                                         abs=1e-4 * (1 + (1 + measured["speed_up"]) / measured["pruned"]))
    assert " x at 1   x at 4" in out and (tmp_path / "sweep" / "sweep.png").read_bytes()[:4] == b"\x89PNG"


def test_without_data_or_latency_the_columns_stay_empty(vorn_prune, tmp_path):
    code, out, err = vorn_prune("sweep", "--model", "tiny_models:tiny_net", "--size", 8, "--ratios", "0.3",
                                "--workers", 1, "--no-latency", "--output", tmp_path)
    assert code == 0, err
    header, row = (tmp_path / "sweep.csv").read_text().splitlines()
    cells = dict(zip(header.split(","), row.split(",")))
    assert [cells[name] for name in header.split(",")[9:]] == [""] * 8
