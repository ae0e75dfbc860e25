"""A folder of image files as batches the toolkit takes.

Two layouts are read:

- class subfolders (``DIR/cat/1.jpg``, ``DIR/dog/7.png``): each batch is an
  ``(inputs, labels)`` tuple, labels (int64) numbering the subfolders' names
  in sorted order, as a DataLoader over torchvision's ``ImageFolder`` gives
  them (a subfolder without images keeps its number);
- flat (``DIR/1.jpg``, ``DIR/2.png``): each batch is the input tensor alone.

Files are those ending in one of :data:`IMAGE_SUFFIXES` (any case); hidden
files and other files are passed over. At most ``limit`` images are read
(:data:`DEFAULT_IMAGE_LIMIT` unless told), always the same ones for the same
folder: files sorted by path, and with class subfolders taken in turn, one
from each class (in sorted order) per round, so a cap keeps every class.

Each image is preprocessed as an :class:`ImageConfig` says, which is what a
timm or transformers model's own configuration gives
(:func:`vorn.pruning.models.hub.hub_input_config`) or, for a model of one's
own, :meth:`ImageConfig.for_input_shape`. A file Pillow cannot read, a
folder without images or a folder that mixes the layouts is an
:class:`ImageFolderError`, said in one line.
"""

import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
import torch

from vorn.pruning.errors import VornError
from vorn.pruning.options import DEFAULT_BATCH_SIZE as DEFAULT_BATCH_SIZE
from vorn.pruning.options import DEFAULT_IMAGE_LIMIT as DEFAULT_IMAGE_LIMIT

#: The endings of the files read as images.
IMAGE_SUFFIXES: Tuple[str, ...] = (".jpg", ".jpeg", ".png", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm", ".pgm")

#: ImageNet's channel statistics, which most pretrained networks are fed with.
IMAGENET_MEAN: Tuple[float, float, float] = (0.485, 0.456, 0.406)
IMAGENET_STD: Tuple[float, float, float] = (0.229, 0.224, 0.225)

#: The interpolations Pillow resizes with, by the names timm uses.
INTERPOLATIONS: Tuple[str, ...] = ("nearest", "bilinear", "bicubic", "lanczos", "box", "hamming")

_PILLOW_HINT = "reading images needs Pillow: pip install 'vorn[hub]'"


class ImageFolderError(VornError, ValueError):
    """A folder of images, or a file in it, that cannot be read; one line."""


@dataclass(frozen=True)
class ImageConfig:
    """How an image file becomes a model's input.

    The image is resized to ``resize`` (height, width): keeping its aspect
    ratio when ``keep_ratio`` (to the least size covering ``resize``, so a
    square ``resize`` sets the shorter side), or exactly otherwise; then
    centre-cropped to ``input_size``'s height and width, scaled to [0, 1] and
    normalised by ``mean`` and ``std``. ``crop_rounding`` is how an odd margin
    is split: ``"round"`` as torchvision's (so timm's) centre crop does,
    ``"floor"`` as transformers' image processors do.
    """

    input_size: Tuple[int, int, int]
    mean: Tuple[float, ...]
    std: Tuple[float, ...]
    resize: Tuple[int, int]
    keep_ratio: bool = True
    interpolation: str = "bilinear"
    crop_rounding: str = "round"

    def __post_init__(self) -> None:
        channels, height, width = self.input_size
        if channels not in (1, 3):
            raise ValueError(f"an image input has 1 or 3 channels, not {channels}")
        if min(height, width) < 1 or self.resize[0] < height or self.resize[1] < width:
            raise ValueError(f"an image resized to {self.resize} holds no {height}x{width} crop")
        for what, values in (("mean", self.mean), ("std", self.std)):
            if len(values) != channels:
                raise ValueError(f"{what} has {len(values)} values for {channels} channels")
        if min(self.std) <= 0:
            raise ValueError(f"std must be positive, not {list(self.std)}")
        if self.interpolation not in INTERPOLATIONS:
            raise ValueError(f"interpolation {self.interpolation!r} is not one of {', '.join(INTERPOLATIONS)}")
        if self.crop_rounding not in ("round", "floor"):
            raise ValueError(f"crop_rounding is 'round' or 'floor', not {self.crop_rounding!r}")

    @property
    def input_shape(self) -> Tuple[int, int, int]:
        """The shape of one preprocessed image, (channels, height, width)."""
        return self.input_size

    @classmethod
    def for_input_shape(cls, input_shape: Sequence[int], mean: Sequence[float] = IMAGENET_MEAN,
                        std: Sequence[float] = IMAGENET_STD, *, crop_pct: float = 0.875,
                        interpolation: str = "bilinear") -> "ImageConfig":
        """ImageNet's evaluation preprocessing for inputs of ``input_shape``
        (channels, height, width): resized so that the centre crop keeps
        ``crop_pct`` of each side, bilinear, normalised by ``mean`` and ``std``
        (one value stands for every channel)."""
        if len(input_shape) != 3:
            raise ValueError(f"an image input shape is (channels, height, width), not {tuple(input_shape)}")
        if not 0 < crop_pct <= 1:
            raise ValueError(f"crop_pct is in (0, 1], not {crop_pct}")
        channels, height, width = (int(n) for n in input_shape)
        return cls(input_size=(channels, height, width), mean=_per_channel(mean, channels),
                   std=_per_channel(std, channels),
                   resize=(math.floor(height / crop_pct), math.floor(width / crop_pct)),
                   interpolation=interpolation)

    def preprocess(self, image: Any) -> torch.Tensor:
        """A Pillow image as the model's input, a float32 tensor of ``input_size``."""
        from PIL import Image

        image = image.convert("RGB" if self.input_size[0] == 3 else "L")
        resample = getattr(Image.Resampling, self.interpolation.upper())
        image = image.resize(self._resized_size(image.height, image.width)[::-1], resample=resample)
        image = self._centre_crop(image)
        pixels = torch.from_numpy(np.array(image, dtype=np.uint8, copy=True))
        pixels = pixels.unsqueeze(-1) if pixels.dim() == 2 else pixels
        tensor = pixels.permute(2, 0, 1).float().div(255)
        mean = torch.tensor(self.mean, dtype=torch.float32).view(-1, 1, 1)
        std = torch.tensor(self.std, dtype=torch.float32).view(-1, 1, 1)
        return tensor.sub_(mean).div_(std)

    def _resized_size(self, height: int, width: int) -> Tuple[int, int]:
        target_height, target_width = self.resize
        if not self.keep_ratio:
            return target_height, target_width
        # the side that needs the larger scale sets it; the other follows, truncated
        # as torchvision's and transformers' shorter-side resize do
        if target_width * height >= target_height * width:
            return int(target_width * height / width), target_width
        return target_height, int(target_height * width / height)

    def _centre_crop(self, image: Any) -> Any:
        _, crop_height, crop_width = self.input_size
        if (image.height, image.width) == (crop_height, crop_width):
            return image
        top = self._offset(image.height - crop_height)
        left = self._offset(image.width - crop_width)
        return image.crop((left, top, left + crop_width, top + crop_height))

    def _offset(self, margin: int) -> int:
        return int(round(margin / 2.0)) if self.crop_rounding == "round" else margin // 2


@dataclass(frozen=True)
class ImageFiles:
    """The images of a folder in the order they are read: ``paths``, and
    ``labels`` (indices into ``classes``) when the folder has class subfolders."""

    root: Path
    paths: Tuple[Path, ...]
    classes: Tuple[str, ...] = ()
    labels: Optional[Tuple[int, ...]] = None


def find_images(path: Union[str, "os.PathLike[str]"], limit: Optional[int] = DEFAULT_IMAGE_LIMIT) -> ImageFiles:
    """The image files under ``path`` in reading order, at most ``limit``
    (None: all); see the module's docstring for the layouts and the order."""
    root = Path(path)
    if not root.is_dir():
        raise ImageFolderError(f"{root}: not a folder of images" if root.exists() else f"{root}: no such folder")
    if limit is not None and limit < 1:
        raise ImageFolderError(f"the image limit is a positive number, not {limit}")
    top = _images_in(root, recursive=False)
    subfolders = sorted(entry.name for entry in root.iterdir() if entry.is_dir() and not _hidden(entry))
    found = {name: _images_in(root / name, recursive=True) for name in subfolders}
    with_images = [name for name in subfolders if found[name]]
    if top and with_images:
        raise ImageFolderError(f"{root}: images both at the top ({top[0].name}) and in subfolders "
                               f"({with_images[0]}/); put them all in class subfolders or all at the top")
    if top:
        return ImageFiles(root, tuple(top[:limit]))
    if not with_images:
        raise ImageFolderError(f"{root}: no image files ({', '.join(IMAGE_SUFFIXES)})")
    # every subfolder is a class, one without images too: the numbers stay the full set's
    taken = [(path, label) for round_ in _in_turn([found[name] for name in subfolders])
             for label, path in round_][:limit]
    return ImageFiles(root, tuple(path for path, _ in taken), tuple(subfolders), tuple(label for _, label in taken))


def image_folder_batches(path: Union[str, "os.PathLike[str]"], *, config: ImageConfig,
                         batch_size: int = DEFAULT_BATCH_SIZE, limit: Optional[int] = DEFAULT_IMAGE_LIMIT) -> List[Any]:
    """The images under ``path`` preprocessed by ``config``, in batches of
    ``batch_size`` (the last may be smaller): ``(inputs, labels)`` tuples with
    class subfolders, input tensors for a flat folder. ImageFolderError naming
    the files that cannot be read."""
    if batch_size < 1:
        raise ImageFolderError(f"the batch size is a positive number, not {batch_size}")
    files = find_images(path, limit)
    inputs = _read_all(files, config)
    batches: List[Any] = []
    for start in range(0, len(inputs), batch_size):
        stacked = torch.stack(inputs[start:start + batch_size])
        if files.labels is None:
            batches.append(stacked)
        else:
            batches.append((stacked, torch.tensor(files.labels[start:start + batch_size], dtype=torch.int64)))
    return batches


def read_image(path: Union[str, "os.PathLike[str]"], config: ImageConfig) -> torch.Tensor:
    """One image file preprocessed by ``config``; ImageFolderError if it cannot be read."""
    try:
        return _read(Path(path), config)
    except _UnreadableImage as error:
        raise ImageFolderError(f"cannot read the image {path}: {error}") from None


class _UnreadableImage(VornError, Exception):
    pass


def _read(path: Path, config: ImageConfig) -> torch.Tensor:
    try:
        from PIL import Image
    except ImportError:
        raise ImageFolderError(_PILLOW_HINT) from None
    try:
        with Image.open(path) as image:
            image.load()
            return config.preprocess(image)
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError) as error:
        raise _UnreadableImage(_first_line(error)) from None


def _read_all(files: ImageFiles, config: ImageConfig) -> List[torch.Tensor]:
    inputs: List[torch.Tensor] = []
    unreadable: List[str] = []
    for path in files.paths:
        try:
            inputs.append(_read(path, config))
        except _UnreadableImage as error:
            unreadable.append(f"{path.relative_to(files.root)} ({error})")
    if unreadable:
        shown = ", ".join(unreadable[:3]) + (f" and {len(unreadable) - 3} more" if len(unreadable) > 3 else "")
        count = f"{len(unreadable)} image{'s' if len(unreadable) > 1 else ''}"
        raise ImageFolderError(f"{files.root}: cannot read {count}: {shown}")
    return inputs


def _images_in(folder: Path, recursive: bool) -> List[Path]:
    entries = folder.rglob("*") if recursive else folder.iterdir()
    return sorted(path for path in entries if path.suffix.lower() in IMAGE_SUFFIXES and path.is_file()
                  and not any(_hidden(Path(part)) for part in path.relative_to(folder).parts))


def _in_turn(per_class: List[List[Path]]) -> List[List[Tuple[int, Path]]]:
    """Round after round, the next file of every class that has one left."""
    longest = max(len(paths) for paths in per_class)
    return [[(label, paths[index]) for label, paths in enumerate(per_class) if index < len(paths)]
            for index in range(longest)]


def _hidden(path: Path) -> bool:
    return path.name.startswith(".")


def _per_channel(values: Sequence[float], channels: int) -> Tuple[float, ...]:
    values = tuple(float(value) for value in values)
    return values * channels if len(values) == 1 else values


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
