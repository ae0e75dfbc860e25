"""The module as Python sees it: names, function objects, argument binding,
global lookup, traceback entries and the import life cycle."""
import functools
import importlib
import inspect
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support import MODULE, ROOT, failing_statement, native_entries

FUNCTIONS = [
    "test_model_latency_estimator",
    "test_model_fvcore",
    "eval_max_gates",
    "prune_network_and_measure_speed",
    "select_most_useless",
    "eval_max_gates_with_performance_penalty",
    "cxTwoPointCopy",
    "initialize_pruning_configuration",
    "mutate_individual",
    "each_layer_same_pruning_rate_individual",
    "genetic_selection",
]

def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, cwd=ROOT)


# ---------------------------------------------------------------------------
# Names bound at import


def test_namespace_holds_exactly_the_loaded_names_in_order(gs, ref):
    def loaded(module):
        return [name for name in vars(module) if not name.startswith("__")]

    assert loaded(gs) == loaded(ref)
    # the functions the tests below go through are all of the baseline's own
    assert [name for name in loaded(ref) if getattr(getattr(ref, name), "__module__", None) == ref.__name__] == FUNCTIONS
    assert gs.__doc__ is None


def test_bound_objects_are_the_libraries_and_constants(gs):
    import random
    import typing

    import deap.algorithms
    import torch
    import yaml
    from fvcore.nn.flop_count import FlopCountAnalysis

    from vorn.latency.latency_estimator import PytorchLatencyEstimator
    from vorn.pruning.prune import prune_model

    assert gs.random is random and gs.np is np and gs.torch is torch and gs.yaml is yaml
    assert gs.Dict is typing.Dict and gs.List is typing.List
    assert gs.algorithms is deap.algorithms
    assert gs.FlopCountAnalysis is FlopCountAnalysis
    assert gs.PytorchLatencyEstimator is PytorchLatencyEstimator and gs.prune_model is prune_model
    assert type(gs._MIN_CHANNELS_NUMBER) is int and gs._MIN_CHANNELS_NUMBER == 16
    assert type(gs._MIN_CHANNELS_FRACTION) is float and gs._MIN_CHANNELS_FRACTION == 0.25


# ---------------------------------------------------------------------------
# Function objects


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_looks_like_its_python_rendering(gs, ref, name):
    native, python = getattr(gs, name), getattr(ref, name)
    assert native.__name__ == native.__qualname__ == name
    assert native.__module__ == MODULE
    assert native.__doc__ is None
    assert native.__defaults__ == python.__defaults__
    assert native.__kwdefaults__ is None
    assert native.__annotations__ == python.__annotations__
    assert native.__dict__ == {}
    assert native.__globals__ is vars(gs)
    assert inspect.signature(native) == inspect.signature(python)
    assert inspect.isroutine(native) and callable(native)
    assert repr(native).startswith(f"<function {name} at 0x")


def test_annotations_are_the_typing_constructs(gs):
    import torch

    assert gs.genetic_selection.__annotations__["return"] == gs.List[int]
    assert gs.genetic_selection.__annotations__["model"] is torch.nn.Module
    assert gs.genetic_selection.__annotations__["pruning_ratio"] is float
    assert gs.eval_max_gates.__annotations__ == {"criteria_label": gs.Dict[str, gs.Dict[str, np.ndarray]]}
    assert gs.initialize_pruning_configuration.__annotations__ == {}


def test_defaults_are_created_once(gs):
    assert gs.test_model_fvcore.__defaults__ is gs.test_model_fvcore.__defaults__
    assert gs.test_model_fvcore.__defaults__ == (640, 1)
    assert gs.test_model_latency_estimator.__defaults__ == (10, "cuda")
    assert gs.prune_network_and_measure_speed.__defaults__ == ("mac",)


def test_functions_bind_as_methods_and_wrap_like_python_functions(gs):
    class Holder:
        select = gs.select_most_useless

    bound = Holder().select
    assert bound.__func__ is gs.select_most_useless
    assert Holder.select is gs.select_most_useless
    with pytest.raises(TypeError, match=r"select_most_useless\(\) takes 3 positional arguments but 4 were given"):
        bound([1.0], [7], 1)

    @functools.wraps(gs.cxTwoPointCopy)
    def wrapper(*args):
        return gs.cxTwoPointCopy(*args)

    assert wrapper.__name__ == "cxTwoPointCopy" and wrapper.__wrapped__ is gs.cxTwoPointCopy
    partial = functools.partial(gs.select_most_useless, np.array([0.3, 0.1, 0.2]), np.array([10, 11, 12]))
    np.testing.assert_array_equal(partial(prune_channels_num=2), [11, 12])


def test_functions_pickle_by_reference(gs):
    for name in FUNCTIONS:
        assert pickle.loads(pickle.dumps(getattr(gs, name))) is getattr(gs, name)


def test_help_lists_every_function_with_its_signature(gs):
    import pydoc

    text = pydoc.render_doc(gs, renderer=pydoc.plaintext)
    for name in FUNCTIONS:
        assert f"{name}(" in text
    assert "prune_network_and_measure_speed(individual, criteria_label, model_for_pruning: torch.nn.modules.module.Module" in text


def test_function_type_cannot_be_instantiated(gs):
    with pytest.raises(TypeError):
        type(gs.cxTwoPointCopy)()


# ---------------------------------------------------------------------------
# Argument binding: the messages CPython gives for the same call


BINDING_CASES = [
    ("mutate_individual", (1, 2), {}),
    ("mutate_individual", (), {}),
    ("mutate_individual", (1, 2, 3, 4), {}),
    ("mutate_individual", (1,), {"ind1": 2}),
    ("mutate_individual", (1, 2, 3), {"proba": 1}),
    ("mutate_individual", (1, 2, 3, 4), {"ind1": 1}),
    ("select_most_useless", (1,), {}),
    ("test_model_fvcore", (), {}),
    ("test_model_fvcore", (1, 2, 3, 4), {}),
    ("test_model_latency_estimator", (1,), {"runs_num": 3}),
    ("test_model_latency_estimator", (1, 2, 3, 4, 5, 6), {}),
    ("cxTwoPointCopy", (1,), {}),
    ("cxTwoPointCopy", (1, 2, 3), {}),
    ("initialize_pruning_configuration", (1, 2), {}),
    ("initialize_pruning_configuration", (), {"criteria": 1}),
    ("eval_max_gates", (), {"individual": 1}),
    ("genetic_selection", (1,), {}),
    ("genetic_selection", (1, 2, 3, 4), {}),
    ("genetic_selection", (1, 2), {"model": 3}),
    ("eval_max_gates_with_performance_penalty", (1, 2, 3), {"extra": 1}),
    ("prune_network_and_measure_speed", (1, 2, 3, 4, 5, 6), {}),
]


@pytest.mark.parametrize("name, args, kwargs", BINDING_CASES)
def test_argument_errors_match_cpython(gs, ref, name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        getattr(ref, name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(gs, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_kwargs_is_a_fresh_dict_for_every_call(gs, monkeypatch):
    seen = []
    monkeypatch.setattr(gs, "prune_network_and_measure_speed", lambda *a, **kw: seen.append(kw) or 1.0)
    options = {"latency_type": "mac", "speed_restriction": 1.0, "size": 8}
    individual = np.zeros((1, 1), dtype=int)
    criteria_label = {"g": {"criteria": np.array([1.0, 2.0]), "label": np.array([0, 1])}}
    gs.eval_max_gates_with_performance_penalty(individual, criteria_label, None, None, **options)
    gs.eval_max_gates_with_performance_penalty(individual, criteria_label, None, None, **options)
    assert options == {"latency_type": "mac", "speed_restriction": 1.0, "size": 8}
    assert seen == [{"latency_type": "mac", "size": 8}] * 2 and seen[0] is not seen[1]


@pytest.mark.parametrize("value", ["0.5", None, [0.5]])
def test_pruning_ratio_that_is_not_a_real_number_fails_before_any_work(gs, value, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(gs, "get_criteria_label_dict", lambda info: pytest.fail("called"))
    with pytest.raises(TypeError, match="must be real number"):
        gs.genetic_selection(None, None, value, latency_type="mac", speed_restriction=1.0)
    assert capsys.readouterr().out == "" and not (tmp_path / "info.yaml").exists()


@pytest.mark.parametrize("value, type_name", [(3, "int"), (b"mac", "bytes"), (np.str_("mac"), "str_")])
def test_latency_type_must_be_exactly_str_or_none(gs, monkeypatch, value, type_name):
    monkeypatch.setattr(gs, "prune_model", lambda **kw: pytest.fail("pruned"))
    message = f"Argument 'latency_type' has incorrect type (expected str, got {type_name})"
    with pytest.raises(TypeError) as error:
        gs.prune_network_and_measure_speed(np.zeros((1, 0)), {}, None, None, latency_type=value)
    assert str(error.value) == message


# ---------------------------------------------------------------------------
# Module-level names are looked up when a function runs


def test_rebinding_a_module_attribute_changes_later_calls(gs, monkeypatch):
    criteria_label = {"g": {"criteria": np.ones(40), "label": np.arange(40)}}
    monkeypatch.setattr(gs, "_MIN_CHANNELS_NUMBER", 38)  # leaves only the draw 1 .. 1
    assert gs.initialize_pruning_configuration(criteria_label).tolist() == [1]

    fresh = []
    monkeypatch.setattr(gs, "initialize_pruning_configuration", lambda cl: fresh.append(cl) or np.array([5]))
    individual = np.zeros((1, 1), dtype=int)
    (mutated,) = gs.mutate_individual(individual, criteria_label, 1.0)
    assert fresh == [criteria_label] and mutated.tolist() == [[5]]


def test_a_deleted_name_is_a_name_error_and_builtins_are_the_fallback(gs, monkeypatch):
    monkeypatch.delattr(gs, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        gs.select_most_useless([1.0], [1], 1)
    monkeypatch.undo()

    class Refused(Exception):
        pass

    def refusing_open(*args):
        raise Refused(*args)

    # a module attribute shadows the built-in of the same name
    monkeypatch.setattr(gs, "open", refusing_open, raising=False)
    monkeypatch.setattr(gs, "get_criteria_label_dict", lambda info: {})
    with pytest.raises(Refused) as error:
        gs.genetic_selection(None, None, 0.5)
    assert error.value.args == ("info.yaml", "w")


# ---------------------------------------------------------------------------
# Traceback entries


def test_each_function_on_the_way_adds_one_entry_at_the_failing_statement(gs):
    criteria_label = {"g": {"criteria": np.ones(10), "label": np.arange(10)}}  # too small to draw from
    with pytest.raises(ValueError) as error:
        gs.mutate_individual(np.zeros((1, 1), dtype=int), criteria_label, 0.5)
    outer, inner = native_entries(error.value)
    assert outer.filename == "src/vorn/pruning/genetic_selection/configurations.cpp"
    assert outer.name == f"{MODULE}.mutate_individual"
    assert '"initialize_pruning_configuration"' in failing_statement(outer)
    assert inner.filename == outer.filename and inner.name == f"{MODULE}.initialize_pruning_configuration"
    assert "call(" in failing_statement(inner)
    assert str(error.value) == "low >= high"  # numpy's own error, unchanged


def test_nested_function_entry_has_the_enclosing_name(gs, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(gs, "get_criteria_label_dict", lambda info: {"g": {"criteria": ["x"], "label": [0]}})
    with pytest.raises(ValueError) as error:
        gs.genetic_selection(None, None, 0.5)
    names = [frame.name for frame in native_entries(error.value)]
    assert names == [f"{MODULE}.genetic_selection", f"{MODULE}.genetic_selection._save_postprocess"]
    assert (tmp_path / "info.yaml").read_text() == ""  # the with-block closed it before the error left


def test_the_original_exception_object_propagates(gs, monkeypatch):
    raised = KeyError("boom")

    def failing_prune(**kwargs):
        raise raised

    monkeypatch.setattr(gs, "prune_model", failing_prune)
    with pytest.raises(KeyError) as error:
        gs.prune_network_and_measure_speed(np.zeros((1, 0), dtype=int), {}, None, None)
    assert error.value is raised
    (entry,) = native_entries(error.value)
    assert entry.name == f"{MODULE}.prune_network_and_measure_speed"
    assert '"pruning_info"' in failing_statement(entry)  # the keywords of the prune_model call


# ---------------------------------------------------------------------------
# Import life cycle


def test_reimport_and_reload_return_the_same_module_and_keep_rebindings(gs, monkeypatch):
    monkeypatch.setattr(gs, "_MIN_CHANNELS_NUMBER", 8)
    monkeypatch.delitem(sys.modules, MODULE)
    again = importlib.import_module(MODULE)
    assert again is gs and again._MIN_CHANNELS_NUMBER == 8
    assert importlib.reload(gs) is gs and gs._MIN_CHANNELS_NUMBER == 8


@pytest.mark.slow
def test_import_failure_propagates_with_an_entry_for_the_initialisation():
    result = run_python(
        """
        import sys, types, traceback
        import vorn.pruning.prune
        sys.modules["vorn.pruning.prune"] = types.ModuleType("vorn.pruning.prune")
        try:
            import vorn.pruning.genetic_selection
        except ImportError as error:
            print(error)
            frame = [f for f in traceback.extract_tb(error.__traceback__) if f.filename.endswith(".cpp")][-1]
            print(frame.filename, frame.name)
            print(open(frame.filename).read().splitlines()[frame.lineno - 1].strip())
        """
    )
    message, entry, line = result.stdout.splitlines()
    assert message == "cannot import name 'prune_model' from 'vorn.pruning.prune' (unknown location)"
    assert entry == "src/vorn/pruning/genetic_selection/module.cpp <module>"
    assert '"prune_model"' in line


@pytest.mark.slow
def test_a_subinterpreter_cannot_import_the_module():
    result = run_python(
        """
        import _xxsubinterpreters as interpreters
        import vorn.pruning.genetic_selection as gs
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import vorn.pruning.genetic_selection")
        except Exception as error:
            print(type(error).__name__, error)
        print(gs.select_most_useless(gs.np.array([0.2, 0.1]), gs.np.array([5, 6]), 1))
        """
    )
    assert "ImportError" in result.stdout, result.stderr
    assert result.stdout.splitlines()[-1] == "[6]"


@pytest.mark.parametrize(
    "builtin, call",
    [
        ("len", lambda m: m.initialize_pruning_configuration({"g": {"criteria": np.ones(40)}, "h": {"criteria": np.ones(50)}})),
        ("int", lambda m: m.initialize_pruning_configuration({"g": {"criteria": np.ones(40)}})),
        ("len", lambda m: m.cxTwoPointCopy(np.zeros((1, 4), dtype=int), np.ones((1, 4), dtype=int))),
        ("int", lambda m: m.each_layer_same_pruning_rate_individual({"g": {"criteria": np.ones(4)}}, 0.5)),
        ("zip", lambda m: m.prune_network_and_measure_speed(
            np.zeros((1, 1), dtype=int), {"g": {"criteria": np.ones(3), "label": np.arange(3)}}, None, None)),
        ("sorted", lambda m: m.prune_network_and_measure_speed(
            np.ones((1, 1), dtype=int), {"g": {"criteria": np.ones(3), "label": np.arange(3)}}, None, None)),
        ("set", lambda m: m.prune_network_and_measure_speed(
            np.ones((1, 1), dtype=int), {"g": {"criteria": np.ones(3), "label": np.arange(3)}}, None, None)),
        ("zip", lambda m: m.eval_max_gates_with_performance_penalty(
            np.ones((1, 1), dtype=int), {"g": {"criteria": np.ones(3), "label": np.arange(3)}}, None, None,
            latency_type="mac", speed_restriction=1.0)),
    ],
)
def test_a_module_attribute_shadows_a_builtin(gs, ref, monkeypatch, builtin, call):
    import builtins

    counts = {}
    for module in (gs, ref):
        monkeypatch.setattr(module, "prune_model", lambda **kw: None)
        monkeypatch.setattr(module, "test_model_fvcore", lambda model, size, bs: 1.0)
        original = getattr(builtins, builtin)

        def counting(*args, _original=original, _module=module):
            counts[_module] = counts.get(_module, 0) + 1
            return _original(*args)

        monkeypatch.setattr(module, builtin, counting, raising=False)
        call(module)
    assert counts[gs] == counts[ref] > 0
