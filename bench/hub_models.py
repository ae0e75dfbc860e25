"""Pretrained models from the Hugging Face hub, for the benches.

timm imports torchvision, and the torchvision wheel the index serves is
built without the CPU kernels of its detection ops: importing it fails with
``operator torchvision::nms does not exist`` when its fake (meta)
implementations are registered for ops nobody defined. Defining the two op
schemas it registers fakes for (``nms``, ``qnms``) before the import lets it
load; the benches never call those ops. This stays in bench code: the
toolkit itself depends on neither torchvision nor timm.
"""

from typing import Any

import torch

_SCHEMAS = (
    "nms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
    "qnms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
)
_library: Any = None


def import_timm() -> Any:
    """The ``timm`` module, its torchvision import made to work first."""
    global _library
    if _library is None:
        try:
            torch.ops.torchvision.nms  # defined already: a working torchvision, or a second call
        except (AttributeError, RuntimeError):
            _library = torch.library.Library("torchvision", "DEF")
            for schema in _SCHEMAS:
                _library.define(schema)
        else:
            _library = False
    import timm

    return timm


def pretrained(name: str, num_classes: int) -> torch.nn.Module:
    """timm's ``name`` with its hub weights and a fresh classifier of ``num_classes``."""
    model = import_timm().create_model(name, pretrained=True, num_classes=num_classes)
    return model.eval()
