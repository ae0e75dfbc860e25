"""Models by name from the Hugging Face hub: a timm and a transformers
classifier loaded for real, pruned and counted, their input taken from their
own configuration; the names, repositories, libraries and networks that are
not there, each in one line.

The tests marked hub download (a few MB of configuration and a ResNet-18's
and a ResNet-50's weights, once into the hub's cache) and are skipped,
saying why, when the hub cannot be reached."""

import importlib.util
import re
import subprocess
import sys
import textwrap

import pytest
import torch

from torchvision_ops import make_torchvision_importable
from vorn.pruning import genetic_selection
from vorn.pruning.models.hub import HubError, LogitsModel, hub_input_config, hub_library, load_hub_model
from vorn.pruning.prune import prune_model
from vorn.pruning.prune_strategy import get_criteria_label_dict
from vorn.pruning.pruning_info import ModelPruningInfo

TIMM_MODEL = "timm/resnet18.a1_in1k"  # the model conftest.reachable_hub asks for
TRANSFORMERS_MODEL = "microsoft/resnet-50"




@pytest.fixture(scope="module")
def hub_models(reachable_hub):
    return {name: load_hub_model(name) for name in (TIMM_MODEL, TRANSFORMERS_MODEL)}


def library_input_shape(name, model):
    """The input shape the model's own library preprocesses images to."""
    if hub_library(name) == "timm":
        from timm.data import resolve_data_config

        return tuple(resolve_data_config(model=model)["input_size"])
    from PIL import Image
    from transformers import AutoImageProcessor

    processor = AutoImageProcessor.from_pretrained(name, backend="pil")
    return tuple(processor(images=Image.new("RGB", (300, 200)), return_tensors="pt")["pixel_values"].shape[1:])


def batch_norm_statistics(model):
    return torch.cat([module.running_var for module in model.modules() if isinstance(module, torch.nn.BatchNorm2d)])


@pytest.mark.hub
class TestFromTheHub:
    @pytest.mark.parametrize("name, library", [(TIMM_MODEL, "timm"), (TRANSFORMERS_MODEL, "transformers")])
    def test_a_pretrained_classifier_in_eval_mode_giving_a_logits_tensor(self, hub_models, name, library):
        model = hub_models[name]
        assert hub_library(name) == library
        assert isinstance(model, LogitsModel) == (library == "transformers")
        assert not any(module.training for module in model.modules())
        # the trained statistics, not a fresh layer's ones
        assert not torch.allclose(batch_norm_statistics(model), torch.tensor(1.0))
        config = hub_input_config(name)
        assert config.input_shape == library_input_shape(name, model) == (3, 224, 224)
        with torch.no_grad():
            logits = model(torch.zeros(2, *config.input_shape))
        assert type(logits) is torch.Tensor and logits.shape == (2, 1000)
        if library == "transformers":
            with torch.no_grad():
                assert torch.equal(logits, model.model(pixel_values=torch.zeros(2, 3, 224, 224)).logits)

    @pytest.mark.parametrize("name", [TIMM_MODEL, TRANSFORMERS_MODEL])
    def test_the_toolkit_analyses_prunes_and_counts_it(self, hub_models, name):
        model = hub_models[name]
        example = torch.zeros(1, *hub_input_config(name).input_shape)
        info = ModelPruningInfo.from_model(model, example)
        assert len(info.gates) > 10
        labels = [label for entry in get_criteria_label_dict(info).values()
                  for label in genetic_selection.select_most_useless(entry["criteria"], entry["label"], len(entry["label"]) // 2)]
        pruned = prune_model(model, info, labels)
        full, half = (genetic_selection.test_model_fvcore(network, size=224) for network in (model, pruned))
        assert 0.2 * full < half < 0.6 * full
        with torch.no_grad():
            assert pruned(example).shape == (1, 1000)

    @pytest.mark.parametrize("name", [f"{TIMM_MODEL}@main", f"{TRANSFORMERS_MODEL}@main"])
    def test_a_revision(self, reachable_hub, name):
        assert load_hub_model(name)(torch.zeros(1, 3, 224, 224)).shape == (1, 1000)
        assert hub_input_config(name) == hub_input_config(name.split("@")[0])

    @pytest.mark.parametrize("name, message", [
        ("nobody-at-all/no-such-model", "hub:nobody-at-all/no-such-model: no such model on the hub"),
        (f"{TIMM_MODEL}@no-such-revision", f"hub:{TIMM_MODEL}@no-such-revision: the repository {TIMM_MODEL} "
                                           "has no revision 'no-such-revision'"),
        ("distilbert/distilgpt2", "hub:distilbert/distilgpt2: a transformers GPT2LMHeadModel, not an image classifier"),
    ], ids=["repository", "revision", "not-an-image-classifier"])
    def test_what_is_not_there(self, reachable_hub, name, message):
        for call in (load_hub_model, hub_input_config):
            with pytest.raises(HubError) as caught:
                call(name)
            assert str(caught.value).startswith(message) and "\n" not in str(caught.value)

    @pytest.mark.parametrize("name, library", [(TIMM_MODEL, "timm"), (TRANSFORMERS_MODEL, "transformers")])
    def test_a_missing_library_says_what_to_install(self, reachable_hub, monkeypatch, name, library):
        monkeypatch.setitem(sys.modules, library, None)
        with pytest.raises(HubError, match=rf"^hub models need {library} \(.*\): pip install 'vorn\[hub\]'$"):
            load_hub_model(name)


class TestWithoutTheHub:
    @pytest.mark.parametrize("name", ["resnet18", "a/b/c", "owner/name@", "", "own er/name"])
    def test_names_that_are_not_hub_names(self, name):
        with pytest.raises(HubError, match=r"a hub model is named OWNER/NAME or OWNER/NAME@REVISION"):
            load_hub_model(name)

    def test_without_huggingface_hub(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "huggingface_hub", None)
        with pytest.raises(HubError, match=r"^hub models need huggingface_hub \(.*\): pip install 'vorn\[hub\]'$"):
            hub_input_config(TIMM_MODEL)

    def test_without_a_network(self, monkeypatch):
        # what hf_hub_download raises when the endpoint refuses the connection and
        # the file is not in the cache (seen with HF_ENDPOINT on a closed port)
        import huggingface_hub
        from huggingface_hub.errors import LocalEntryNotFoundError

        make_torchvision_importable()

        def unreachable(*args, **kwargs):
            try:
                raise ConnectionRefusedError(111, "Connection refused")
            except ConnectionRefusedError as refused:
                raise LocalEntryNotFoundError("cannot find the requested files in the local cache") from refused

        monkeypatch.setattr(huggingface_hub, "hf_hub_download", unreachable)
        with pytest.raises(HubError, match=rf"^hub:{TIMM_MODEL}: cannot reach the hub \(\[Errno 111\] Connection "
                                           r"refused\); check the network, or HF_ENDPOINT and the HF_HUB_\* variables$"):
            load_hub_model(TIMM_MODEL)

    @pytest.mark.parametrize("files, problem", [
        ({"config.json": {"model_type": "vit", "architectures": ["ViTForImageClassification"]}},
         "the repository has no preprocessor_config.json; give the input shape, mean and std"),
        ({"config.json": {"architecture": "resnet18", "pretrained_cfg": {
            "input_size": [3, 224, 224], "crop_mode": "border", "mean": [0.5] * 3, "std": [0.5] * 3}}},
         "timm's crop mode 'border' is not one this toolkit reproduces"),
        ({"config.json": {"architecture": "resnet18", "pretrained_cfg": {"input_size": [3, 224, 224]}}},
         "its pretrained_cfg gives no usable input size, mean and std"),
        ({"config.json": {"model_type": "vit", "architectures": ["ViTForImageClassification"]},
          "preprocessor_config.json": {"size": {"shortest_edge": 800, "longest_edge": 1333}}},
         "its preprocessor's size {'shortest_edge': 800, 'longest_edge': 1333} gives no fixed input size"),
        ({"config.json": {"model_type": "vit", "architectures": ["ViTForImageClassification"]},
          "preprocessor_config.json": {"size": 224, "resample": 9}},
         "its preprocessing cannot be followed: interpolation 'resample=9' is not one of"),
        ({"config.json": {"model_type": "bert", "architectures": ["BertModel"]}},
         "a transformers BertModel, not an image classifier"),
        ({"config.json": {"name": "something else"}}, "its config.json is neither timm's nor transformers'"),
        ({}, "the repository has no config.json; it holds no timm or transformers model"),
    ], ids=["no-preprocessor", "timm-border", "timm-no-mean", "variable-size", "resample", "not-a-classifier",
            "neither", "no-config"])
    def test_configurations_the_toolkit_cannot_follow(self, fake_hub, files, problem):
        fake_hub("someone/model", files)
        with pytest.raises(HubError, match=re.escape(f"hub:someone/model: {problem}")) as caught:
            hub_input_config("someone/model")
        assert "\n" not in str(caught.value)

    @pytest.mark.slow
    def test_a_torchvision_that_does_not_load_is_said_in_one_line(self):
        # a child interpreter, where torchvision's missing operators are not defined
        script = textwrap.dedent(f"""
            try:
                import torchvision
                print("works")
            except Exception:
                from vorn.pruning.models.hub import HubError, load_hub_model
                try:
                    load_hub_model({TIMM_MODEL!r})
                except HubError as error:
                    print(error)
            """)
        if importlib.util.find_spec("torchvision") is None:
            pytest.skip("torchvision is not installed")
        output = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        if output.stdout.strip() == "works":
            pytest.skip("torchvision imports beside this torch")
        assert output.stdout.count("\n") == 1, output.stderr
        assert output.stdout.startswith("torchvision ")
        assert f"does not work with torch {torch.__version__}" in output.stdout
        assert "install the torchvision build made for this torch" in output.stdout
