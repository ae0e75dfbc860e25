"""Lets timm (and transformers, which imports torchvision when it is
installed) be imported in the tests here.

The torchvision wheel this platform's index serves is built for a CUDA torch:
its compiled operators do not load beside our CPU torch, and importing
torchvision then fails at ``register_fake("torchvision::nms")``, which needs
the operator's schema to exist. Defining the two schemas that
torchvision's Python code registers fake kernels for at import (``nms`` and
``qnms`` in torchvision 0.28; ``roi_align``'s kernels are only registered
when the compiled operators loaded) makes the import succeed; nothing in the
tests calls those operators. Only the tests and benches do this: the
toolkit's own hub module says instead how to install a matching torchvision.
"""

import importlib.util
from pathlib import Path

import torch

_SCHEMAS = (
    "nms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
    "qnms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
)

# kept for the life of the process: a Library object removes its definitions when collected
_library = None


def make_torchvision_importable() -> None:
    """Define torchvision's missing operator schemas, unless its compiled
    operators load (then they define them) or this already ran."""
    global _library
    spec = importlib.util.find_spec("torchvision")
    if _library is not None or spec is None or spec.origin is None:
        return
    try:
        torch.ops.load_library(str(Path(spec.origin).parent / "_C.so"))
        return
    except (OSError, RuntimeError):
        pass
    library = torch.library.Library("torchvision", "DEF")
    for schema in _SCHEMAS:
        library.define(schema)
    _library = library
