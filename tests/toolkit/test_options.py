"""The options of a run: one frozen object, its defaults shared with the command line."""

import dataclasses

import pytest

from vorn.pruning import cli
from vorn.pruning.options import SearchOptions


def test_an_override_that_names_no_option_is_refused_naming_the_options():
    with pytest.raises(TypeError, match=r"no search option named 'sizes'; the options are model_name, size, "):
        SearchOptions.given(None, {"size": 8, "sizes": 8})
    options = SearchOptions(size=8, input_shape=[1, 8, 8], ignore=["head"])
    assert options.input_shape == (1, 8, 8) and options.ignore == ("head",)  # kept as given, as tuples
    with pytest.raises(dataclasses.FrozenInstanceError):
        options.seed = 3  # type: ignore[misc]
    assert options.replace(seed=3).seed == 3 and options.seed == 0


@pytest.mark.parametrize("command", ["search", "sweep"])
def test_the_command_line_defaults_are_the_options_defaults(command):
    targets = ["--ratio", "0.5"] if command == "search" else ["--ratios", "0.5"]
    args = cli.build_parser().parse_args([command, "--model", "m:f", "--size", "8", *targets])
    defaults = SearchOptions()
    for name in ("seed", "count", "criterion", "recover_steps", "input_shape", "engine", "ray_address"):
        assert getattr(args, name) == getattr(defaults, name), name
    assert tuple(args.ignore) == defaults.ignore and (args.candidates or cli._default_candidates()) == defaults.candidates
    assert not args.no_reestimate == defaults.reestimate


@pytest.mark.parametrize("changes, message", [
    ({"engine": "dask"}, "engine must be one of ('process', 'ray'), not 'dask'"),
    ({"ray_address": "auto"}, "ray_address is for engine='ray', not engine='process'"),
    ({"workers": 0}, "workers must be a positive int or None, not 0"),
    ({"workers": True}, "workers must be a positive int or None, not True"),
    ({"count": "exact"}, "count must be one of ('config', 'fast', 'fvcore'), not 'exact'"),
    ({"recover_steps": 3}, "recover_steps needs data"),
    ({"latency_batch_size": 0}, "latency_batch_size must be positive, not 0"),
], ids=["engine", "ray-address-on-processes", "workers-0", "workers-bool", "count", "recovery-without-data",
        "latency-batch"])
def test_options_a_run_cannot_use_are_refused_before_it_starts(changes, message):
    SearchOptions(size=8).check()
    SearchOptions(size=8, engine="ray", ray_address="auto", workers=None).check()
    with pytest.raises(ValueError) as refused:
        SearchOptions(size=8, **changes).check()
    assert message in str(refused.value)
