"""Channel importance per gate, in the form the channel search consumes."""

from typing import Any, Dict

import numpy.typing as npt

from .pruning_info import ModelPruningInfo

#: Gate name -> ``{"criteria": float64 array, "label": int64 array}``.
CriteriaLabelDict = Dict[str, Dict[str, npt.NDArray[Any]]]


def get_criteria_label_dict(pruning_info: ModelPruningInfo) -> CriteriaLabelDict:
    """Gate name -> ``{"criteria": ..., "label": ...}``, in gate order.

    ``criteria`` is a 1-D float64 array with one importance per channel
    (larger is more important; the criteria of all gates together sum to
    1.0), ``label`` a 1-D int64 array of the same length naming each channel
    uniquely in the model, in ascending order. The arrays are fresh copies,
    so callers may modify them; every call returns the same values.
    """
    return {
        gate.name: {"criteria": gate.criteria.copy(), "label": gate.labels.copy()}
        for gate in pruning_info.gates
    }
