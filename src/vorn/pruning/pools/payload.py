"""What travels between a search and its pool's workers: the payload (the
search's evaluation and the native module's globals, pickled once, modules
by name), the batches of individuals, the replies, and the worker's side of
each: installing the globals, evaluating a batch, sending an error back
with its traceback."""

import copyreg
import importlib
import io
import pickle
import traceback
import types
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
from deap import creator  # type: ignore[import-untyped]

from vorn.pruning.engine import native
from vorn.pruning.errors import VornError

# What deap.creator builds a class deriving from np.ndarray on, as the search's individuals are
_DEAP_ARRAY = creator.class_replacers[np.ndarray]


def reduce_module(module: types.ModuleType) -> Tuple[Callable[[str], types.ModuleType], Tuple[str]]:
    return importlib.import_module, (module.__name__,)


def dumps(value: Any) -> bytes:
    """pickle.dumps that sends modules by name: the worker imports its own."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL)
    pickler.dispatch_table = {**copyreg.dispatch_table, types.ModuleType: reduce_module}
    pickler.dump(value)
    return buffer.getvalue()


def dump_payload(evaluate: Callable[..., Any], module_globals: Dict[str, Any]) -> bytes:
    # One pickle for both, so that objects they share (an override prepared
    # from the model, say) stay shared in the worker.
    try:
        return dumps((module_globals, evaluate))
    except Exception as error:
        culprit = "the search's evaluation (its model, pruning info or options)"
        for name, value in module_globals.items():
            try:
                dumps(value)
            except Exception:
                culprit = f"{native.NAME}.{name} ({type(value).__name__})"
                break
        raise TypeError(f"cannot send {culprit} to the workers: {error}") from error


def prepare_worker(payload: bytes) -> Callable[..., Any]:
    """In a worker: installs the module's globals and returns the evaluation."""
    import torch
    from deap import base, creator  # type: ignore[import-untyped]

    torch.set_num_threads(1)
    module_globals, evaluate = pickle.loads(payload)
    native.adopt_in_worker(module_globals)
    # the individuals arrive as instances of the classes the search creates
    if not hasattr(creator, "NetworkChannelsConfiguration"):
        creator.create("FitnessMax", base.Fitness, weights=(1.0,))
        creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)
    return evaluate  # type: ignore[no-any-return]


class WorkerTraceback(VornError, Exception):
    """The cause attached to a worker's error: the worker's traceback."""

    def __str__(self) -> str:
        return "\n" + str(self.args[0])


def pickled_error(error: BaseException) -> Optional[bytes]:
    try:
        pickled = dumps(error)
        pickle.loads(pickled)  # some errors pickle but do not unpickle
        return pickled
    except Exception:
        return None


def failure(error: BaseException) -> bytes:
    text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    kind = f"{type(error).__module__}.{type(error).__qualname__}"
    return dumps((False, (pickled_error(error), kind, str(error), text)))


def evaluate_batch(evaluate: Optional[Callable[..., Any]], batch: bytes, setup_error: Optional[bytes]) -> bytes:
    if setup_error is not None:
        return setup_error
    try:
        return dumps((True, [evaluate(individual) for individual in load_individuals(batch)]))  # type: ignore[misc]
    except BaseException as error:  # sent to the parent, which raises it
        return failure(error)


def dump_individuals(individuals: Sequence[Any]) -> bytes:
    """A batch of individuals as sent to a worker. The search's individuals
    (DEAP's numpy arrays, not yet evaluated) travel as their class and one
    block of their values, which costs a fraction of pickling each array with
    its fitness; the worker builds them again as DEAP's unpickling would.
    Anything else is pickled as it is."""
    kind, first = type(individuals[0]), individuals[0]
    if issubclass(kind, _DEAP_ARRAY) and isinstance(first, np.ndarray) and first.dtype.kind in "biuf" and all(
        unevaluated(individual, kind, first) for individual in individuals
    ):
        return dumps((kind, np.stack([np.asarray(individual) for individual in individuals])))
    return dumps((None, list(individuals)))


def unevaluated(individual: Any, kind: Any, first: np.ndarray) -> bool:
    state = vars(individual)
    return (
        type(individual) is kind and individual.shape == first.shape and individual.dtype == first.dtype
        and state.keys() == {"fitness"} and getattr(state["fitness"], "valid", None) is False
    )


def load_individuals(batch: bytes) -> List[Any]:
    kind, individuals = pickle.loads(batch)
    if kind is None:
        return individuals  # type: ignore[no-any-return]
    return [kind(values) for values in individuals]  # a new, unset fitness, as the sender's


def load_reply(reply: bytes) -> List[Any]:
    ok, value = pickle.loads(reply)
    if ok:
        return value  # type: ignore[no-any-return]
    pickled, type_name, message, text = value
    error = pickle.loads(pickled) if pickled is not None else RuntimeError(f"a worker failed with {type_name}: {message}")
    error.__cause__ = WorkerTraceback(text)
    raise error
