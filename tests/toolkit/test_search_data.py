"""The data a search is given: checked before anything is searched, one line
for what the user handed over, the user's own errors left as they are."""

import pickle

import pytest
import torch

from vorn.pruning.search.data import DataError, read_batches, user_score

SHAPE = (3, 8, 8)


def images(n=4, shape=SHAPE):
    return torch.zeros(n, *shape)


def needs_an_argument(path):
    return [images()]


class UserBug(Exception):
    pass


def factory_with_a_bug():
    raise UserBug("inside the user's factory")


def batches_with_a_bug():
    yield images()
    raise UserBug("inside the user's iteration")


@pytest.mark.parametrize("source, message", [
    (lambda: 3, "got an int, not an iterable of batches"),
    (lambda: [], "holds no batches"),
    ([], "holds no batches"),
    (needs_an_argument, "calling it failed: needs_an_argument() missing 1 required positional argument"),
    ([images(), "text"], "batch 2: a batch is a tensor, or a tuple, list or dict holding the input, not a str"),
    ([(images(),), ()], "batch 2: an empty tuple holds no input"),
    ([{"labels": images()}], "batch 1: a dict batch holds its input under one of the keys"),
    ([(None, 1)], "batch 1's input is a NoneType, not a tensor"),
    ([images(shape=(1, 8, 8))], "batch 1's input has shape (4, 1, 8, 8); the model is measured on inputs of shape (N, 3, 8, 8)"),
    ([torch.zeros(3, 8, 8)], "batch 1's input has shape (3, 8, 8)"),
    ([torch.zeros(4, 3, 8, 8, dtype=torch.uint8)], "batch 1's input is of type torch.uint8, not a floating-point tensor"),
])
def test_unusable_data_is_one_line_naming_the_problem(source, message):
    with pytest.raises(DataError) as caught:
        read_batches(source, SHAPE)
    assert caught.value.source == "data" and message in caught.value.problem
    assert "\n" not in str(caught.value)
    # it travels back from a worker process as it was
    assert str(pickle.loads(pickle.dumps(caught.value))) == str(caught.value)


@pytest.mark.parametrize("source", [factory_with_a_bug, batches_with_a_bug])
def test_an_error_in_the_users_own_code_is_theirs(source):
    with pytest.raises(UserBug):
        read_batches(source, SHAPE)


@pytest.mark.parametrize("batches", [
    [images(), images(2)],
    [(images(), torch.zeros(4)), [images(), "names"], {"input": images()}, {"pixel_values": images(1)}],
])
def test_usable_batches_are_read_once_and_kept(batches):
    reads = []

    def factory():
        reads.append(1)
        return iter(batches)

    assert read_batches(factory, SHAPE) == batches
    assert read_batches(iter(batches), SHAPE) == batches
    assert reads == [1]


@pytest.mark.parametrize("value, message", [
    ("0.5", None), (torch.tensor(0.25), None), ("high", "returned a str, not a number"),
    (None, "returned a NoneType, not a number"), (float("nan"), "returned nan, not a finite number"),
])
def test_a_score_must_be_a_finite_number(value, message):
    model = torch.nn.Identity()
    if message is None:
        assert user_score(lambda m: value, model) == float(value)
        return
    with pytest.raises(DataError, match=message) as caught:
        user_score(lambda m: value, model)
    assert caught.value.source == "evaluate"


def test_a_score_function_failing_inside_is_the_users():
    def evaluate(model):
        return model.no_such_attribute

    with pytest.raises(AttributeError):
        user_score(evaluate, torch.nn.Identity())
    with pytest.raises(DataError, match="calling it failed"):
        user_score(lambda: 1.0, torch.nn.Identity())


def test_the_command_line_states_the_default_number_of_candidates():
    from vorn.pruning import cli
    from vorn.pruning.search.guided import DEFAULT_CANDIDATES

    assert cli._default_candidates() == DEFAULT_CANDIDATES  # said in --help without importing PyTorch


def test_the_command_line_offers_the_searchs_counts():
    from vorn.pruning import cli
    from vorn.pruning.search.run import COUNTS

    assert cli.COUNTS == COUNTS  # offered in --help without importing PyTorch
