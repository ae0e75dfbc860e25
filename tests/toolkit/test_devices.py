"""The device of the passes over data: named devices checked to be there,
one line when not, and a model and batches moved there whole. This machine
has no GPU: the CUDA paths run against torch.cuda's answers replaced, and
the moves against tensors and a model that record where they were sent."""

import collections

import pytest
import torch
from torch import nn

from vorn.pruning.base.devices import DeviceError, batches_to_device, model_to_device, resolve_device


@pytest.fixture
def cuda_devices(monkeypatch):
    """cuda_devices(n): torch.cuda says it has n devices."""
    def pretend(count):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: count > 0)
        monkeypatch.setattr(torch.cuda, "device_count", lambda: count)
    return pretend


class Sent(torch.Tensor):
    """A tensor that records the devices it is sent to, and stays where it is."""

    def to(self, *args, **kwargs):
        self.sent_to.append(args[0] if args else kwargs["device"])
        return self


def sent_tensor(*shape):
    tensor = torch.zeros(*shape).as_subclass(Sent)
    tensor.sent_to = []
    return tensor


class SentModel(nn.Linear):
    def to(self, *args, **kwargs):
        self.sent_to = args[0]
        return self


class TestNames:
    @pytest.mark.parametrize("name, count, expected", [
        ("cpu", 0, "cpu"), (" CPU ", 0, "cpu"), ("cuda", 1, "cuda"), ("cuda:1", 2, "cuda:1"),
        (torch.device("cpu"), 0, "cpu"),
    ])
    def test_devices_that_are_there(self, cuda_devices, name, count, expected):
        cuda_devices(count)
        assert resolve_device(name) == torch.device(expected)

    @pytest.mark.parametrize("name, count, message", [
        ("gpu", 1, "device 'gpu': not one of cpu, cuda, cuda:N or mps"),
        ("cpu:0", 1, "device 'cpu:0': not one of"),
        ("cuda:x", 1, "device 'cuda:x': not one of"),
        ("cuda", 0, "device 'cuda': no CUDA device on this machine"),
        ("cuda:0", 0, "device 'cuda:0': no CUDA device on this machine"),
        ("cuda:1", 1, r"device 'cuda:1': this machine has 1 CUDA device \(cuda:0\)$"),
        ("cuda:4", 2, r"device 'cuda:4': this machine has 2 CUDA devices \(cuda:0 to cuda:1\)$"),
    ])
    def test_devices_that_are_not(self, cuda_devices, name, count, message):
        cuda_devices(count)
        with pytest.raises(DeviceError, match=message) as caught:
            resolve_device(name)
        assert "\n" not in str(caught.value)

    def test_mps_where_metal_is_missing(self, monkeypatch):
        monkeypatch.setattr(torch.backends.mps, "is_available", lambda: False)
        with pytest.raises(DeviceError, match="device 'mps': Apple's Metal backend is not available"):
            resolve_device("mps")

    def test_the_real_cuda_answer_on_this_machine(self):
        if torch.cuda.is_available():
            pytest.skip("this machine has a CUDA device")
        with pytest.raises(DeviceError, match="no CUDA device on this machine"):
            model_to_device(nn.Linear(2, 2), "cuda")


class TestMoves:
    def test_every_tensor_of_every_batch_form_goes_and_the_forms_stay(self, cuda_devices):
        cuda_devices(2)
        Pair = collections.namedtuple("Pair", "inputs targets")
        inputs, labels, pixels, named, alone = (sent_tensor(2, 3) for _ in range(5))
        batches = [alone, (inputs, labels, "a note"), [inputs], {"pixel_values": pixels, "id": 7},
                   Pair(named, labels)]
        moved = batches_to_device(batches, "cuda:1")
        target = torch.device("cuda:1")
        assert [tensor.sent_to for tensor in (inputs, labels, pixels, named, alone)] == [
            [target, target], [target, target], [target], [target], [target]]
        assert moved[0] is alone
        assert type(moved[1]) is tuple and moved[1][2] == "a note"
        assert type(moved[2]) is list and moved[3]["id"] == 7
        assert type(moved[4]) is Pair and moved[4].inputs is named

    def test_the_model_goes_to_the_checked_device(self, cuda_devices):
        cuda_devices(1)
        model = SentModel(2, 2)
        assert model_to_device(model, "cuda") is model
        assert model.sent_to == torch.device("cuda")

    def test_nothing_moves_to_a_device_that_is_missing(self, cuda_devices):
        cuda_devices(0)
        tensor = sent_tensor(2)
        with pytest.raises(DeviceError):
            batches_to_device([tensor], "cuda")
        assert tensor.sent_to == []

    def test_on_the_cpu_the_tensors_really_move(self):
        batches = batches_to_device([(torch.ones(2, 3, dtype=torch.float64), torch.tensor([1, 0]))], "cpu")
        inputs, labels = batches[0]
        assert inputs.device == labels.device == torch.device("cpu")
        assert torch.equal(inputs, torch.ones(2, 3, dtype=torch.float64))
        model = model_to_device(nn.Linear(3, 1), torch.device("cpu"))
        assert model(inputs.float()).device.type == "cpu"


class Placed(nn.Module):
    """A small network with batch norms whose every forward pass records
    where the fake moves below placed it and the batch's size, in
    ``passes`` (of the class: copies of the model record there too)."""

    passes: list = []

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                                      nn.Conv2d(16, 24, 3, padding=1), nn.BatchNorm2d(24), nn.ReLU(),
                                      nn.AdaptiveAvgPool2d(1), nn.Flatten())
        self.head = nn.Linear(24, 5)

    def forward(self, inputs):
        self.passes.append((self.__dict__.get("placed"), len(inputs)))
        return self.head(self.features(inputs))


class TestGuidedSearchOnADevice:
    """run_search on data with device='cuda:0': the moves recorded by fakes,
    the tensors staying on the CPU (there is no GPU here)."""

    DATA_BATCH = 4

    @pytest.fixture
    def searched(self, cuda_devices, monkeypatch, tmp_path):
        import types

        import vorn.pruning.genetic_selection as gs
        from vorn.pruning.base import devices
        from vorn.pruning.runs.run import run_search

        cuda_devices(1)
        real = gs.algorithms

        def one_generation(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
            return real.eaSimple(population, toolbox, cxpb, mutpb, 1, stats=stats, halloffame=halloffame,
                                 verbose=verbose)

        monkeypatch.setattr(gs, "algorithms", types.SimpleNamespace(eaSimple=one_generation))
        moves = []

        def placed(model, device):
            model.placed = str(devices.resolve_device(device))
            moves.append(("model", model.placed))
            return model

        def batches_placed(batches, device):
            moves.append(("batches", str(devices.resolve_device(device))))
            return list(batches)

        monkeypatch.setattr(devices, "model_to_device", placed)
        monkeypatch.setattr(devices, "batches_to_device", batches_placed)
        passes = []
        monkeypatch.setattr(Placed, "passes", passes)
        torch.manual_seed(0)
        model = Placed()
        data = [torch.randn(self.DATA_BATCH, 3, 8, 8) for _ in range(4)]
        # the criterion named: the data criteria's own pass over the batches runs on the CPU, with the analysis
        result = run_search(model, size=8, flops_ratio=0.2, data=data, candidates=3, recover_steps=2,
                            criterion="magnitude", device="cuda:0", output=tmp_path, progress=False, charts=False,
                            latency=False)
        return model, result, moves, passes

    def test_every_pass_over_the_data_runs_on_the_device(self, searched):
        model, result, moves, passes = searched
        assert moves[0] == ("batches", "cuda:0") and moves.count(("batches", "cuda:0")) == 1
        on_data = [place for place, size in passes if size == self.DATA_BATCH]
        # the reference outputs, every candidate's re-estimation and scoring, the distillation
        assert len(on_data) > 20 and set(on_data) == {"cuda:0"}
        assert result.guided is not None and result.guided.recovery is not None
        assert "placed" not in model.__dict__  # the caller's model is left where it was

    def test_the_chosen_model_comes_back_to_the_cpu_and_the_search_stays_there(self, searched):
        _, _, moves, passes = searched
        assert moves[-1] == ("model", "cpu")
        assert all(place in (None, "cpu") for place, size in passes if size == 1)  # traced and counted on the CPU
        assert passes[-1][0] == "cpu"  # the chosen model counted after its return
