"""The bundled example networks."""

import pytest
import torch

from vorn.pruning.example_models import EXAMPLE_MODELS, example_input
from vorn.pruning.pruning_info import ModelPruningInfo


@pytest.mark.parametrize("name", EXAMPLE_MODELS)
def test_example_models_are_deterministic_eval_classifiers(name):
    torch.manual_seed(3)
    model = EXAMPLE_MODELS[name]()
    torch.manual_seed(3)
    twin = EXAMPLE_MODELS[name]()
    other = EXAMPLE_MODELS[name]()
    assert not model.training
    assert all(torch.equal(a, b) for a, b in zip(model.state_dict().values(), twin.state_dict().values()))
    assert not all(torch.equal(a, b) for a, b in zip(model.parameters(), other.parameters()))
    for size in (32, 64):
        assert model(example_input(size, bs=2)).shape == (2, 10)


@pytest.mark.parametrize("name", EXAMPLE_MODELS)
def test_example_models_have_room_in_every_gate(name):
    info = ModelPruningInfo.from_model(EXAMPLE_MODELS[name](), example_input())
    assert 4 <= len(info.gates) <= 8
    assert all(32 <= gate.size <= 128 for gate in info.gates)
    assert set(info.excluded.values()) == {"its channels are model outputs"}


def test_example_input_is_reproducible_and_leaves_the_global_rng():
    state = torch.random.get_rng_state()
    first, second = example_input(size=16, bs=3), example_input(size=16, bs=3)
    assert first.shape == (3, 3, 16, 16) and torch.equal(first, second)
    assert not torch.equal(first, example_input(size=16, bs=3, seed=1))
    assert torch.equal(torch.random.get_rng_state(), state)
