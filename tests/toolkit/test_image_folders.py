"""A folder of images as batches: both layouts, the order and the cap, the
preprocessing equal to timm's and transformers' own on the same files, and
the files that cannot be read named in one line."""

import numpy as np
import pytest
import torch
from PIL import Image

from torchvision_ops import make_torchvision_importable
from vorn.pruning.base.batches import batch_input
from vorn.pruning.data.images import ImageConfig, ImageFolderError, find_images, image_folder_batches, read_image
from vorn.pruning.models import hub
from vorn.pruning.search.data import read_batches

# landscape, portrait and square, one smaller than the inputs, and sizes whose
# crop margins split unevenly (a margin of 4k + 3 is where rounding half of it
# and flooring it part) for each configuration below
SIZES = [(300, 451), (451, 300), (240, 240), (100, 81), (150, 171), (171, 150), (150, 173), (173, 150)]


def write_image(path, size, seed, mode="RGB"):
    """A smooth picture with noise on it, so that every interpolation tells."""
    height, width = size
    rows, cols = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(seed)
    channels = [np.sin(rows / (7 + k) + cols / (11 + 2 * k)) * 90 + 128 for k in range(4)]
    pixels = np.stack(channels, axis=-1) + rng.normal(0, 20, (height, width, 4))
    image = Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "RGBA").convert(mode)
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path)
    return path


@pytest.fixture
def picture_files(tmp_path):
    """One file per size and format: PNG (lossless) and JPEG, RGB, grey and with alpha."""
    files = []
    for number, size in enumerate(SIZES):
        files.append(write_image(tmp_path / f"p{number}.png", size, number))
        files.append(write_image(tmp_path / f"j{number}.jpg", size, number))
    files.append(write_image(tmp_path / "grey.png", (120, 97), 7, mode="L"))
    files.append(write_image(tmp_path / "alpha.png", (97, 120), 8, mode="RGBA"))
    return files


CONFIG = ImageConfig.for_input_shape((3, 32, 32))


class TestLayouts:
    def test_class_subfolders_give_labels_by_sorted_folder_name(self, tmp_path):
        for name, count in (("zebra", 2), ("ant", 3), ("moth", 1)):
            for index in range(count):
                write_image(tmp_path / name / f"{index}.png", (40, 50), index)
        (tmp_path / "notes.txt").write_text("not an image")
        (tmp_path / "empty").mkdir()
        batches = image_folder_batches(tmp_path, config=CONFIG, batch_size=4)
        assert [type(batch) for batch in batches] == [tuple, tuple]
        labels = torch.cat([labels for _, labels in batches])
        assert labels.dtype == torch.int64
        # taken in turn, one per class and round: ant, moth, zebra, ant, zebra, ant;
        # the folder without images keeps its number
        assert find_images(tmp_path).classes == ("ant", "empty", "moth", "zebra")
        assert labels.tolist() == [0, 2, 3, 0, 3, 0]
        assert [tuple(inputs.shape) for inputs, _ in batches] == [(4, 3, 32, 32), (2, 3, 32, 32)]
        read_batches(batches, (3, 32, 32))

    def test_a_flat_folder_gives_input_tensors_in_sorted_order(self, tmp_path):
        for name in ("b.png", "a.jpg", "c.PNG", ".hidden.png"):
            write_image(tmp_path / name, (40, 50), len(name))
        batches = image_folder_batches(tmp_path, config=CONFIG, batch_size=2)
        assert all(isinstance(batch, torch.Tensor) for batch in batches)
        assert [path.name for path in find_images(tmp_path).paths] == ["a.jpg", "b.png", "c.PNG"]
        expected = torch.stack([read_image(tmp_path / name, CONFIG) for name in ("a.jpg", "b.png", "c.PNG")])
        assert torch.equal(torch.cat(batches), expected)
        assert batch_input(batches[0]).shape == (2, 3, 32, 32)

    def test_the_cap_keeps_every_class_and_the_same_files(self, tmp_path):
        for name in ("a", "b", "c"):
            for index in range(5):
                write_image(tmp_path / name / f"{index:02}.png", (20, 20), index)
        files = find_images(tmp_path, limit=7)
        assert [str(path.relative_to(tmp_path)) for path in files.paths] == [
            "a/00.png", "b/00.png", "c/00.png", "a/01.png", "b/01.png", "c/01.png", "a/02.png"]
        assert files.labels == (0, 1, 2, 0, 1, 2, 0)
        assert len(find_images(tmp_path, limit=None).paths) == 15
        batches = image_folder_batches(tmp_path, config=CONFIG, batch_size=32, limit=7)
        assert [len(inputs) for inputs, _ in batches] == [7]


class TestSameAsTheLibraries:
    """Our Pillow pipeline against the library's own, on the same files."""

    @pytest.mark.parametrize("pretrained_cfg", [
        {"input_size": (3, 224, 224), "interpolation": "bicubic", "crop_pct": 0.95, "crop_mode": "center",
         "mean": (0.485, 0.456, 0.406), "std": (0.229, 0.224, 0.225)},
        {"input_size": (3, 64, 64), "interpolation": "bilinear", "crop_pct": 0.875, "crop_mode": "center",
         "mean": (0.5, 0.5, 0.5), "std": (0.25, 0.5, 0.125)},
        {"input_size": (3, 48, 48), "interpolation": "bicubic", "crop_pct": 1.0, "crop_mode": "squash",
         "mean": (0.485, 0.456, 0.406), "std": (0.229, 0.224, 0.225)},
    ], ids=["resnet-a1", "bilinear", "squash"])
    def test_timm_configs_preprocess_as_timms_eval_transform(self, fake_hub, picture_files, pretrained_cfg):
        make_torchvision_importable()
        from timm.data import create_transform, resolve_data_config

        fake_hub("someone/a-timm-net", {"config.json": {"architecture": "resnet18", "pretrained_cfg": pretrained_cfg}})
        config = hub.hub_input_config("someone/a-timm-net")
        transform = create_transform(**resolve_data_config(pretrained_cfg=pretrained_cfg))
        assert config.input_shape == tuple(pretrained_cfg["input_size"])
        for path in picture_files:
            expected = transform(Image.open(path).convert("RGB"))
            torch.testing.assert_close(read_image(path, config), expected, rtol=0, atol=1e-6, msg=str(path))

    @pytest.mark.parametrize("processor", [
        # ResNet's and ConvNeXT's: the shorter side to size / crop_pct, a square crop
        {"image_processor_type": "ConvNextImageProcessor", "size": {"shortest_edge": 224}, "crop_pct": 0.875,
         "resample": 3, "image_mean": [0.485, 0.456, 0.406], "image_std": [0.229, 0.224, 0.225]},
        # from 384 px on, squashed
        {"image_processor_type": "ConvNextImageProcessor", "size": {"shortest_edge": 384}, "resample": 2,
         "image_mean": [0.485, 0.456, 0.406], "image_std": [0.229, 0.224, 0.225]},
        # ViT's: squashed to height and width
        {"image_processor_type": "ViTImageProcessor", "size": {"height": 64, "width": 48}, "resample": 2,
         "do_resize": True, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5]},
        # BiT's and CLIP's: the shorter side, then a crop of its own size
        {"image_processor_type": "BitImageProcessor", "size": {"shortest_edge": 72}, "do_center_crop": True,
         "crop_size": {"height": 64, "width": 64}, "resample": 3,
         "image_mean": [0.485, 0.456, 0.406], "image_std": [0.229, 0.224, 0.225]},
    ], ids=["convnext", "convnext-384", "vit", "bit"])
    def test_transformers_configs_preprocess_as_the_image_processor(self, fake_hub, picture_files, processor):
        # transformers imports torchvision when it is installed, even for its Pillow backend
        make_torchvision_importable()
        from transformers import AutoImageProcessor

        files = {"config.json": {"model_type": "resnet", "architectures": ["ResNetForImageClassification"]},
                 "preprocessor_config.json": processor}
        folder = fake_hub("someone/a-transformers-net", files)
        config = hub.hub_input_config("someone/a-transformers-net")
        # the Pillow backend: the default, torchvision's, resizes tensors and differs by up to a level of 255
        image_processor = AutoImageProcessor.from_pretrained(folder, backend="pil")
        for path in picture_files:
            expected = image_processor(images=Image.open(path).convert("RGB"), return_tensors="pt")["pixel_values"][0]
            assert config.input_shape == tuple(expected.shape)
            torch.testing.assert_close(read_image(path, config), expected, rtol=0, atol=1e-5, msg=str(path))

    def test_an_explicit_shape_preprocesses_as_imagenet_evaluation(self, picture_files):
        make_torchvision_importable()
        from timm.data.transforms_factory import transforms_imagenet_eval

        config = ImageConfig.for_input_shape((3, 40, 40), mean=(0.5,), std=(0.25,))
        transform = transforms_imagenet_eval(img_size=40, crop_pct=0.875, interpolation="bilinear",
                                             mean=(0.5,) * 3, std=(0.25,) * 3)
        for path in picture_files:
            torch.testing.assert_close(read_image(path, config), transform(Image.open(path).convert("RGB")),
                                       rtol=0, atol=1e-6, msg=str(path))

    def test_one_channel_inputs_are_read_grey(self, picture_files):
        config = ImageConfig.for_input_shape((1, 28, 28), mean=(0.5,), std=(0.5,))
        inputs = read_image(picture_files[0], config)
        assert inputs.shape == (1, 28, 28)
        grey = read_image(picture_files[0], ImageConfig.for_input_shape((3, 28, 28), mean=(0.5,), std=(0.5,)))
        assert not torch.allclose(inputs[0], grey[0])


class TestErrors:
    def test_unreadable_files_are_named_in_one_line(self, tmp_path):
        write_image(tmp_path / "fine.png", (40, 40), 0)
        (tmp_path / "broken.jpg").write_bytes(b"not a jpeg at all")
        truncated = write_image(tmp_path / "cut.png", (64, 64), 1).read_bytes()
        (tmp_path / "cut.png").write_bytes(truncated[: len(truncated) // 2])
        with pytest.raises(ImageFolderError) as caught:
            image_folder_batches(tmp_path, config=CONFIG)
        message = str(caught.value)
        assert "\n" not in message
        assert message.startswith(f"{tmp_path}: cannot read 2 images: broken.jpg (")
        assert "cut.png (" in message and "fine.png" not in message

    @pytest.mark.parametrize("layout, problem", [
        ({}, "no image files"),
        ({"notes.txt": None, "sub/readme.md": None}, "no image files"),
        ({"top.png": (9, 9), "cls/one.png": (9, 9)}, "images both at the top (top.png) and in subfolders (cls/)"),
    ], ids=["empty", "no-images", "mixed"])
    def test_folders_without_a_layout(self, tmp_path, layout, problem):
        for name, size in layout.items():
            path = tmp_path / name
            if size is None:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text("text")
            else:
                write_image(path, size, 0)
        with pytest.raises(ImageFolderError, match=problem.replace("(", r"\(").replace(")", r"\)")):
            image_folder_batches(tmp_path, config=CONFIG)

    @pytest.mark.parametrize("call, problem", [
        (lambda root: image_folder_batches(root / "absent", config=CONFIG), "no such folder"),
        (lambda root: image_folder_batches(root / "file.png", config=CONFIG), "not a folder of images"),
        (lambda root: image_folder_batches(root, config=CONFIG, batch_size=0), "batch size is a positive number"),
        (lambda root: image_folder_batches(root, config=CONFIG, limit=0), "image limit is a positive number"),
    ], ids=["absent", "a-file", "batch-size", "limit"])
    def test_arguments(self, tmp_path, call, problem):
        write_image(tmp_path / "file.png", (9, 9), 0)
        with pytest.raises(ImageFolderError, match=problem):
            call(tmp_path)

    @pytest.mark.parametrize("arguments, problem", [
        (dict(input_shape=(4, 8, 8)), "1 or 3 channels"),
        (dict(input_shape=(3, 8, 8), mean=(0.5, 0.5)), "mean has 2 values for 3 channels"),
        (dict(input_shape=(3, 8, 8), std=(0.0,)), "std must be positive"),
        (dict(input_shape=(3, 8, 8), interpolation="cubic"), "interpolation 'cubic' is not one of"),
        (dict(input_shape=(8, 8)), r"\(channels, height, width\)"),
    ])
    def test_configurations_that_cannot_be(self, arguments, problem):
        with pytest.raises(ValueError, match=problem):
            ImageConfig.for_input_shape(**arguments)

    def test_reading_without_pillow_says_what_to_install(self, tmp_path, monkeypatch):
        write_image(tmp_path / "a.png", (9, 9), 0)
        monkeypatch.setitem(__import__("sys").modules, "PIL", None)
        with pytest.raises(ImageFolderError, match=r"needs Pillow: pip install 'vorn\[hub\]'"):
            image_folder_batches(tmp_path, config=CONFIG)
