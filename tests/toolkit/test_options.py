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
    for name in ("seed", "count", "criterion", "recover_steps", "input_shape"):
        assert getattr(args, name) == getattr(defaults, name), name
    assert tuple(args.ignore) == defaults.ignore and (args.candidates or cli._default_candidates()) == defaults.candidates
    assert not args.no_reestimate == defaults.reestimate
