"""Pretrained image classifiers from the Hugging Face hub, by name.

A name is ``OWNER/NAME`` or ``OWNER/NAME@REVISION`` (a branch, tag or
commit). The repository's own ``config.json`` says which library builds the
model:

- timm's (it names an ``architecture`` and a ``pretrained_cfg``):
  ``timm.create_model("hf-hub:OWNER/NAME", pretrained=True)``;
- transformers' (``model_type``, ``architectures``), for the image
  classifiers: ``AutoModelForImageClassification.from_pretrained``, wrapped in
  :class:`LogitsModel` so that the model's output is its logits tensor, which
  is what the toolkit traces, counts and scores.

Downloads go through ``huggingface_hub`` as its environment sets it up
(``HF_ENDPOINT``, ``HF_HUB_CACHE`` and the other ``HF_HUB_*`` variables, a
token if one is configured; public models need none) and are kept in its
cache. The model comes back in eval mode.

:func:`hub_input_config` gives the preprocessing the model was trained for,
from timm's ``pretrained_cfg`` or the repository's ``preprocessor_config.json``,
as the :class:`~vorn.pruning.data.images.ImageConfig` that a folder of images
is read with; it downloads the configuration files only.

An unknown repository, a revision or network that is not there, a library
that is missing or does not import, a repository that is no image
classifier: a :class:`HubError` in one line, saying what to do.
"""

import importlib
import importlib.metadata
import importlib.util
import json
import math
import re
from typing import Any, Dict, Optional, Tuple

from torch import nn

from vorn.pruning.data.images import ImageConfig
from vorn.pruning.errors import VornError

#: What brings the libraries this module uses.
INSTALL_HINT = "pip install 'vorn[hub]'"

# transformers' and Pillow's numbering of the resampling filters
_RESAMPLE_NAMES = {0: "nearest", 1: "lanczos", 2: "bilinear", 3: "bicubic", 4: "box", 5: "hamming"}
_NAME = re.compile(r"([\w.-]+)/([\w.-]+)(?:@(.+))?")


class HubError(VornError, ValueError):
    """A hub model that cannot be had, said in one line."""


class LogitsModel(nn.Module):
    """A transformers classifier seen as a network whose output is its logits
    tensor (``model`` is the classifier itself)."""

    def __init__(self, model: nn.Module) -> None:
        super().__init__()
        self.model = model

    def forward(self, pixel_values: Any) -> Any:
        output = self.model(pixel_values=pixel_values, return_dict=True)
        return output.logits


def parse_hub_name(name: str) -> Tuple[str, Optional[str]]:
    """``(repository id, revision or None)`` of ``OWNER/NAME[@REVISION]``; HubError otherwise."""
    match = _NAME.fullmatch(name.strip())
    if match is None:
        raise HubError(f"hub:{name}: a hub model is named OWNER/NAME or OWNER/NAME@REVISION")
    return f"{match.group(1)}/{match.group(2)}", match.group(3)


def load_hub_model(name: str) -> nn.Module:
    """The pretrained model ``name`` (``OWNER/NAME[@REVISION]``), in eval mode."""
    repo_id, revision = parse_hub_name(name)
    _check_torchvision()
    config = _model_config(name)
    if _is_timm(config):
        timm = _import_library("timm")
        hub_id = repo_id if revision is None else f"{repo_id}@{revision}"
        model: nn.Module = _with_hub_errors(name, lambda: timm.create_model(f"hf-hub:{hub_id}", pretrained=True))
    else:
        _check_image_classifier(name, config)
        transformers = _import_library("transformers")
        classifier = _with_hub_errors(name, lambda: transformers.AutoModelForImageClassification.from_pretrained(
            repo_id, revision=revision))
        model = LogitsModel(classifier)
    return model.eval()


def hub_library(name: str) -> str:
    """``"timm"`` or ``"transformers"``: the library that builds ``name``."""
    config = _model_config(name)
    if _is_timm(config):
        return "timm"
    _check_image_classifier(name, config)
    return "transformers"


def hub_input_config(name: str) -> ImageConfig:
    """The preprocessing ``name`` was trained with (input size, resize and
    centre crop, mean, std, interpolation), from its repository's
    configuration; HubError when it gives none the toolkit can follow."""
    config = _model_config(name)
    if _is_timm(config):
        return _timm_input_config(name, config["pretrained_cfg"])
    _check_image_classifier(name, config)
    processor = _read_json(name, "preprocessor_config.json", required=False)
    if processor is None:
        raise HubError(f"hub:{name}: the repository has no preprocessor_config.json; give the input shape, mean and std")
    return _transformers_input_config(name, processor, channels=int(config.get("num_channels") or 3))


def _timm_input_config(name: str, cfg: Dict[str, Any]) -> ImageConfig:
    try:
        channels, height, width = (int(n) for n in cfg["input_size"])
        crop_pct = float(cfg.get("crop_pct") or 0.875)
        crop_mode = cfg.get("crop_mode") or "center"
        interpolation = cfg.get("interpolation") or "bilinear"
        mean, std = tuple(float(v) for v in cfg["mean"]), tuple(float(v) for v in cfg["std"])
    except (KeyError, TypeError, ValueError) as error:
        raise HubError(f"hub:{name}: its pretrained_cfg gives no usable input size, mean and std ({error!r})") from None
    if crop_mode not in ("center", "squash"):
        raise HubError(f"hub:{name}: timm's crop mode {crop_mode!r} is not one this toolkit reproduces; "
                       "give the input shape, mean and std")
    # timm's evaluation transform: resize to input / crop_pct (the shorter side for a
    # square input, exactly for 'squash'), then centre-crop to the input size
    resize = (math.floor(height / crop_pct), math.floor(width / crop_pct))
    return _image_config(name, input_size=(channels, height, width), mean=mean, std=std, resize=resize,
                         keep_ratio=crop_mode == "center", interpolation=interpolation, crop_rounding="round")


def _transformers_input_config(name: str, processor: Dict[str, Any], channels: int) -> ImageConfig:
    kind = str(processor.get("image_processor_type") or processor.get("feature_extractor_type") or "")
    mean = tuple(float(v) for v in processor.get("image_mean", (0.5, 0.5, 0.5)))
    std = tuple(float(v) for v in processor.get("image_std", (0.5, 0.5, 0.5)))
    resample = processor.get("resample", 2)
    interpolation = _RESAMPLE_NAMES.get(resample, f"resample={resample!r}")
    size = processor.get("size")
    common = dict(mean=mean, std=std, interpolation=interpolation, crop_rounding="floor")
    if kind.startswith("ConvNext"):
        # ConvNeXT's processors: under 384 px, the shorter side to size / crop_pct
        # and a square centre crop; from 384 px on, squashed to a square
        edge = size if isinstance(size, int) else (size or {}).get("shortest_edge")
        if not isinstance(edge, int):
            raise HubError(f"hub:{name}: its ConvNeXT preprocessor gives no shortest_edge ({size!r})")
        if edge >= 384:
            return _image_config(name, input_size=(channels, edge, edge), resize=(edge, edge), keep_ratio=False, **common)
        scaled = int(edge / float(processor.get("crop_pct") or 224 / 256))
        return _image_config(name, input_size=(channels, edge, edge), resize=(scaled, scaled), **common)
    resize, keep_ratio = _processor_resize(name, size)
    crop = processor.get("crop_size") if processor.get("do_center_crop") else None
    if crop is None:
        crop_height, crop_width = resize
    elif isinstance(crop, int):
        crop_height = crop_width = crop
    else:
        crop_height, crop_width = int(crop["height"]), int(crop["width"])
    return _image_config(name, input_size=(channels, crop_height, crop_width), resize=resize, keep_ratio=keep_ratio,
                         **common)


def _processor_resize(name: str, size: Any) -> Tuple[Tuple[int, int], bool]:
    if isinstance(size, int):
        return (size, size), False
    if isinstance(size, dict) and "height" in size and "width" in size:
        return (int(size["height"]), int(size["width"])), False
    if isinstance(size, dict) and set(size) == {"shortest_edge"}:
        return (int(size["shortest_edge"]),) * 2, True
    raise HubError(f"hub:{name}: its preprocessor's size {size!r} gives no fixed input size; "
                   "give the input shape, mean and std")


def _image_config(name: str, **fields: Any) -> ImageConfig:
    try:
        return ImageConfig(**fields)
    except ValueError as error:
        raise HubError(f"hub:{name}: its preprocessing cannot be followed: {error}") from None


def _is_timm(config: Dict[str, Any]) -> bool:
    return "architecture" in config and isinstance(config.get("pretrained_cfg"), dict)


def _check_image_classifier(name: str, config: Dict[str, Any]) -> None:
    model_type = config.get("model_type")
    architectures = config.get("architectures") or []
    if not model_type:
        raise HubError(f"hub:{name}: its config.json is neither timm's nor transformers'")
    if not any(str(arch).endswith("ForImageClassification") for arch in architectures):
        shown = ", ".join(str(arch) for arch in architectures) or model_type
        raise HubError(f"hub:{name}: a transformers {shown}, not an image classifier (no ...ForImageClassification architecture)")


def _model_config(name: str) -> Dict[str, Any]:
    config = _read_json(name, "config.json", required=True)
    assert config is not None  # a required file is there or raised
    return config


def _read_json(name: str, filename: str, *, required: bool) -> Optional[Dict[str, Any]]:
    """The repository's file ``filename`` as JSON; None when it has none and
    it is not ``required``."""
    repo_id, revision = parse_hub_name(name)
    hub = _import_library("huggingface_hub")
    try:
        path = hub.hf_hub_download(repo_id, filename, revision=revision)
    except Exception as error:
        if _missing_file(error) and not required:
            return None
        raise _hub_error(name, error, filename) from None
    try:
        with open(path, encoding="utf-8") as file:
            value = json.load(file)
    except (OSError, ValueError) as error:
        raise HubError(f"hub:{name}: its {filename} cannot be read ({error})") from None
    if not isinstance(value, dict):
        raise HubError(f"hub:{name}: its {filename} holds no JSON object")
    return value


def _with_hub_errors(name: str, build: Any) -> Any:
    """``build()``, the library's own download and load; its failures in one line."""
    errors = importlib.import_module("huggingface_hub.errors")
    try:
        return build()
    except (errors.HfHubHTTPError, errors.LocalEntryNotFoundError, errors.EntryNotFoundError) as error:
        raise _hub_error(name, error, "the weights") from None
    except OSError as error:  # what transformers makes of a file it cannot have
        raise HubError(f"hub:{name}: the model cannot be loaded: {_first_line(error)}") from None


def _missing_file(error: BaseException) -> bool:
    return _failure(error)[0] == "file"


def _failure(error: BaseException) -> Tuple[str, BaseException]:
    """What a download error means: ``"network"``, ``"repository"``,
    ``"revision"``, ``"file"`` or ``"other"``, with the error that says it.
    A failure the cache could not cover comes wrapped in a
    LocalEntryNotFoundError, whose cause is the hub's answer if there was one;
    servers in front of the hub may answer a bare 403 or 404."""
    errors = importlib.import_module("huggingface_hub.errors")
    if isinstance(error, errors.LocalEntryNotFoundError):
        cause = error.__cause__ or error.__context__
        if not isinstance(cause, errors.HfHubHTTPError):
            return "network", cause if cause is not None else error
        error = cause
    status = getattr(getattr(error, "response", None), "status_code", None)
    if isinstance(error, errors.RevisionNotFoundError):
        return "revision", error
    if isinstance(error, (errors.RepositoryNotFoundError, errors.GatedRepoError)) or status in (401, 403):
        return "repository", error
    if isinstance(error, errors.EntryNotFoundError) or status == 404:
        return "file", error
    return "other", error


def _hub_error(name: str, error: BaseException, what: str) -> HubError:
    """What went wrong fetching ``what`` of ``name``, in one line."""
    repo_id, revision = parse_hub_name(name)
    kind, reason = _failure(error)
    if kind == "network":
        return HubError(f"hub:{name}: cannot reach the hub ({_first_line(reason)}); check the network, "
                        "or HF_ENDPOINT and the HF_HUB_* variables")
    if kind == "revision" or (kind == "file" and revision is not None and what == "config.json"):
        return HubError(f"hub:{name}: the repository {repo_id} has no revision {revision!r}"
                        + ("" if kind == "revision" else f", or no {what} there"))
    if kind == "repository":
        status = getattr(getattr(reason, "response", None), "status_code", None)
        return HubError(f"hub:{name}: no such model on the hub, or not one this machine may download "
                        f"(HTTP {status or 'error'})")
    if kind == "file":
        return HubError(f"hub:{name}: the repository has no {what}; it holds no timm or transformers model")
    return HubError(f"hub:{name}: downloading {what} failed: {_first_line(reason)}")


def _import_library(module: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise HubError(f"hub models need {module.split('.')[0]} ({_first_line(error)}): {INSTALL_HINT}") from None


def _check_torchvision() -> None:
    """timm imports torchvision, and so does transformers when it is
    installed: one built for another torch fails inside them with a long
    traceback, said here in one line instead."""
    if importlib.util.find_spec("torchvision") is None:
        return
    try:
        importlib.import_module("torchvision")
    except Exception as error:
        import torch

        version = importlib.metadata.version("torchvision").split("+")[0]
        raise HubError(
            f"torchvision {importlib.metadata.version('torchvision')} does not work with torch {torch.__version__} "
            f"({_first_line(error)}): install the torchvision build made for this torch, for a CPU torch "
            f"pip install torchvision=={version} --index-url https://download.pytorch.org/whl/cpu") from None


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
