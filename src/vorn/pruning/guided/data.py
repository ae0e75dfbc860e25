"""The data a search is given: reading the batches once, checking them
before anything is searched, and calling the user's own functions.

A problem with what the user handed over (not iterable, empty, a batch
without an input of the model's shape, a score that is no number, a
factory called with the wrong arguments) is a :class:`DataError` with a
one-line message. An exception raised inside the user's own code (the
factory's body, the iteration, the score function) is theirs and goes up
as it is, with its traceback.
"""

import math
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union

import torch
from torch import nn

from vorn.pruning.base.batches import batch_input
from vorn.pruning.errors import VornError

#: What ``data`` may be: an iterable of batches, or a callable returning one.
DataSource = Union[Iterable[Any], Callable[[], Iterable[Any]]]


class DataError(VornError, ValueError):
    """Data or a score function that cannot be used, said in one line.

    ``source`` is what was given ("data" or "evaluate"), ``problem`` what
    is wrong with it."""

    def __init__(self, source: str, problem: str) -> None:
        super().__init__(source, problem)  # as args, so that it pickles back from a worker
        self.source, self.problem = source, problem

    def __str__(self) -> str:
        return f"{self.source}: {self.problem}"


def call_user(function: Callable[..., Any], *args: Any, what: str) -> Any:
    """``function(*args)``; a call that fails before entering ``function``'s
    own code (wrong arguments, most often) is a DataError naming ``what``."""
    try:
        return function(*args)
    except Exception as error:
        if _raised_by_the_call(error):
            raise DataError(what, f"calling it failed: {_first_line(error)}") from None
        raise


def read_batches(source: DataSource, input_shape: Sequence[int], *, what: str = "data",
                 input_key: Optional[str] = None) -> List[Any]:
    """Every batch of ``source`` (a factory is called first), kept in memory.

    Each batch must hold a floating-point input tensor of shape
    ``(N, *input_shape)``. DataError otherwise, or if there are none.
    """
    iterable: Any = call_user(source, what=what) if callable(source) and not _is_iterable(source) else source
    try:
        iterator = iter(iterable)
    except TypeError as error:
        if not _raised_by_the_call(error):
            raise
        raise DataError(what, f"got {_a(type(iterable).__name__)}, not an iterable of batches") from None
    batches = list(iterator)
    if not batches:
        raise DataError(what, "holds no batches")
    for number, batch in enumerate(batches, start=1):
        check_batch(batch, number, input_shape, what, input_key)
    return batches


def check_batch(batch: Any, number: int, input_shape: Sequence[int], what: str, input_key: Optional[str] = None) -> None:
    try:
        inputs = batch_input(batch, input_key)
    except ValueError as error:
        raise DataError(what, f"batch {number}: {error}") from None
    if not isinstance(inputs, torch.Tensor):
        raise DataError(what, f"batch {number}'s input is {_a(type(inputs).__name__)}, not a tensor")
    expected = (len(inputs),) + tuple(input_shape)
    if inputs.dim() == 0 or tuple(inputs.shape) != expected:
        shown = "(N, " + ", ".join(str(n) for n in input_shape) + ")"
        raise DataError(what, f"batch {number}'s input has shape {tuple(inputs.shape)}; "
                        f"the model is measured on inputs of shape {shown}")
    if not inputs.is_floating_point():
        raise DataError(what, f"batch {number}'s input is of type {inputs.dtype}, not a floating-point tensor")


def user_score(evaluate: Callable[[nn.Module], Any], model: nn.Module, what: str = "evaluate") -> float:
    """``evaluate(model)`` as a finite float; DataError if it is not one."""
    value = call_user(evaluate, model, what=what)
    try:
        score = float(value)
    except (TypeError, ValueError):
        raise DataError(what, f"returned {_a(type(value).__name__)}, not a number") from None
    if not math.isfinite(score):
        raise DataError(what, f"returned {score}, not a finite number")
    return score


def _is_iterable(value: Any) -> bool:
    try:
        iter(value)
    except TypeError:
        return False
    return True


def _raised_by_the_call(error: BaseException) -> bool:
    """Whether ``error`` came from the call itself rather than from the code it called."""
    traceback = error.__traceback__
    return traceback is not None and traceback.tb_next is None


def _a(name: str) -> str:
    return f"{'an' if name[:1].lower() in 'aeiou' else 'a'} {name}"


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
