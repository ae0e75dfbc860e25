"""What keeps a state_dict from fitting a model, said in one line."""

from typing import Any, List, Mapping, Optional

from torch import nn


def state_dict_mismatch(model: nn.Module, state: Mapping[str, Any]) -> Optional[str]:
    """How ``state`` differs from ``model.state_dict()``: how many keys are
    missing and unexpected, how many tensors have another shape, each with
    the first of them; None when the keys and shapes agree."""
    expected = model.state_dict()
    missing = [key for key in expected if key not in state]
    unexpected = [key for key in state if key not in expected]
    reshaped = [key for key in expected if key in state and _shape(state[key]) != _shape(expected[key])]
    parts: List[str] = []
    if missing:
        parts.append(f"{_count(len(missing), 'missing key')} (first {missing[0]!r})")
    if unexpected:
        parts.append(f"{_count(len(unexpected), 'unexpected key')} (first {unexpected[0]!r})")
    if reshaped:
        first = reshaped[0]
        parts.append(f"{_count(len(reshaped), 'shape mismatch', 'shape mismatches')} (first {first!r}: "
                     f"{_shown(state[first])} in the file, {_shown(expected[first])} in the model)")
    return ", ".join(parts) or None


def _shape(value: Any) -> Any:
    # a value without a shape (an extra state) is compared by load_state_dict itself
    shape = getattr(value, "shape", None)
    return None if shape is None else tuple(shape)


def _shown(value: Any) -> str:
    shape = _shape(value)
    return "no tensor" if shape is None else "x".join(str(n) for n in shape) or "a scalar"


def _count(n: int, singular: str, plural: Optional[str] = None) -> str:
    return f"{n} {singular if n == 1 else plural or singular + 's'}"
