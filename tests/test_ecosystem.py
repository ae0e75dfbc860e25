"""The module among Python tools: its stubs against the runtime and under
mypy, introspection by inspect, pydoc and DEAP, pickling, and DEAP toolboxes
made of its functions running on real multiprocessing pools."""
import ast
import copy
import functools
import inspect
import multiprocessing
import pickle
import pickletools
import pydoc
import random
import re
import subprocess
import sys
import typing
from pathlib import Path

import numpy as np
import pytest
from deap import algorithms, base, creator, tools

ROOT = Path(__file__).resolve().parents[1]
MODULE = "vorn.pruning.genetic_selection"
STUB = ROOT / "src" / "vorn" / "pruning" / "genetic_selection.pyi"
TYPED_EXAMPLE = ROOT / "examples" / "typed_usage.py"


def runtime_functions(gs):
    function_type = type(gs.genetic_selection)
    return {name: value for name, value in vars(gs).items() if type(value) is function_type}


def runtime_constants(gs):
    return {name: type(value) for name, value in vars(gs).items() if type(value) in (int, float)}


@pytest.fixture(scope="module")
def stub():
    """The stub file executed as a Python module: real signatures, annotations evaluated."""
    namespace = {"__name__": "genetic_selection_stub"}
    exec(compile(STUB.read_text(), str(STUB), "exec"), namespace)
    return namespace


@pytest.fixture
def criteria_label(make_criteria):
    return make_criteria([32, 40, 64])


# ---------------------------------------------------------------------------
# Stubs


def test_stub_declares_the_runtime_functions_in_order_and_the_constants(gs, stub):
    function_type = type(lambda: None)
    declared = [name for name, value in stub.items() if type(value) is function_type]
    assert declared == list(runtime_functions(gs))
    assert stub["__annotations__"] == runtime_constants(gs) == {"_MIN_CHANNELS_NUMBER": int, "_MIN_CHANNELS_FRACTION": float}


def _admits(stub_annotation, runtime_annotation):
    """Whether every value the runtime annotation describes fits the stub's."""
    if stub_annotation is typing.Any:
        return True
    stub_origin = typing.get_origin(stub_annotation) or stub_annotation
    runtime_origin = typing.get_origin(runtime_annotation) or runtime_annotation
    if not (isinstance(stub_origin, type) and isinstance(runtime_origin, type)):
        return False
    if not issubclass(runtime_origin, stub_origin):
        return False
    stub_args, runtime_args = typing.get_args(stub_annotation), typing.get_args(runtime_annotation)
    if not stub_args or not runtime_args:
        return True
    return len(stub_args) == len(runtime_args) and all(map(_admits, stub_args, runtime_args))


def test_admits_rejects_contradicting_annotations(gs):
    # The comparison below is only as good as this helper.
    import torch

    assert _admits(typing.Mapping[str, typing.Mapping[str, np.ndarray]], gs.Dict[str, gs.Dict[str, np.ndarray]])
    assert not _admits(typing.Mapping[str, typing.Mapping[str, int]], gs.Dict[str, gs.Dict[str, np.ndarray]])
    assert not _admits(typing.List[str], gs.List[int])
    assert not _admits(torch.nn.Linear, torch.nn.Module)


STUB_FUNCTIONS = [node.name for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.FunctionDef)]


@pytest.mark.parametrize("name", STUB_FUNCTIONS)
def test_stub_signature_matches_the_runtime(gs, stub, name):
    declared, actual = inspect.signature(stub[name]), inspect.signature(getattr(gs, name))
    assert [(p.name, p.kind) for p in declared.parameters.values()] == [
        (p.name, p.kind) for p in actual.parameters.values()
    ]
    for parameter in actual.parameters.values():
        stub_parameter = declared.parameters[parameter.name]
        assert type(stub_parameter.default) is type(parameter.default) and stub_parameter.default == parameter.default
        # every parameter typed, so strict callers get no implicit Any
        assert stub_parameter.annotation is not inspect.Parameter.empty, parameter.name
        if parameter.annotation is not inspect.Parameter.empty:
            assert _admits(stub_parameter.annotation, parameter.annotation), parameter.name
    assert declared.return_annotation is not inspect.Signature.empty
    if actual.return_annotation is not inspect.Signature.empty:
        assert _admits(declared.return_annotation, actual.return_annotation)


def test_returned_values_have_the_stub_types(gs, criteria_label, make_individual, monkeypatch):
    import torch

    np.random.seed(0)
    random.seed(0)
    config = gs.initialize_pruning_configuration(criteria_label)
    assert type(config) is np.ndarray and config.dtype == np.int_ and config.shape == (3,)

    labels = np.arange(5, 10, dtype=np.int32)
    chosen = gs.select_most_useless(np.array([0.5, 0.1, 0.3, 0.2, 0.4]), labels, np.int64(2))
    assert chosen.dtype == np.int32 and chosen.tolist() == [6, 8]

    (total,) = gs.eval_max_gates(np.arange(10), criteria_label)
    assert isinstance(total, np.floating)
    assert isinstance(gs.each_layer_same_pruning_rate_individual(criteria_label, 0.3), float)

    first, second = make_individual(config), make_individual(config + 1)
    children = gs.cxTwoPointCopy(first, second)
    assert type(children) is tuple and children[0] is first and children[1] is second
    result = gs.mutate_individual(first, criteria_label, 0.5)
    assert type(result) is tuple and len(result) == 1 and result[0] is first

    model = torch.nn.Conv2d(3, 4, 1)
    assert type(gs.test_model_fvcore(model, size=4)) is float
    monkeypatch.setattr(gs, "prune_model", lambda model, **kw: model)
    assert type(gs.prune_network_and_measure_speed(first, criteria_label, model, None, size=4)) is float
    (fitness,) = gs.eval_max_gates_with_performance_penalty(
        first, criteria_label, model, None, latency_type="mac", speed_restriction=1.0, size=4
    )
    assert type(fitness) is np.float64


MISUSE = """\
import numpy as np
import torch

from vorn.latency.latency_estimator import PytorchLatencyEstimator
from vorn.pruning import example_models
from vorn.pruning import genetic_selection as gs
from vorn.pruning.prune import prune_model
from vorn.pruning.prune_strategy import get_criteria_label_dict
from vorn.pruning.pruning_info import ModelPruningInfo


def misuse(model: torch.nn.Module, info: ModelPruningInfo) -> None:
    gs.genetic_selection(model, info, "0.3")  # E: arg-type
    gs.genetic_selection(model, info, 0.3, latency_type="mac", speed_restriction=20.0, size=32, bs=1)
    names: list[str] = gs.genetic_selection(model, info, 0.3)  # E: assignment
    gs.mutate_individual(np.zeros((1, 2), dtype=int), {})  # E: call-arg
    gs.test_model_fvcore(model, size=640, batch=1)  # E: call-arg
    gs.prune_network_and_measure_speed(np.zeros((1, 2), dtype=int), {}, model, info, latency_type=3)  # E: arg-type
    gs.select_most_useless([0.2, 0.1], [5, 6], 1)  # E: arg-type
    gs.no_such_function()  # E: attr-defined
    reveal_type(gs.genetic_selection(model, info, 1))  # N: list[int]
    reveal_type(gs.select_most_useless(np.ones(2), np.arange(2, dtype=np.int32), 1))  # N: numpy.ndarray[
    gs._MIN_CHANNELS_NUMBER = 8
    gs._MIN_CHANNELS_FRACTION = "a quarter"  # E: assignment


def misuse_toolkit(model: torch.nn.Module, info: ModelPruningInfo) -> None:
    x = torch.zeros(1, 3, 32, 32)
    ModelPruningInfo.from_model(model, x, ignored_modules=["fc", model], calibration_batches=[(x, 0), x])
    ModelPruningInfo.from_model(model, [x])  # E: arg-type
    prune_model(model, info, np.arange(3), inplace=True)
    prune_model(model, info, ["3"])  # E: list-item
    info.locate(3.0)  # E: arg-type
    PytorchLatencyEstimator(model, latency_type=0)  # E: arg-type
    example_models.EXAMPLE_MODELS["plain"](classes=4)  # E: call-arg
    reveal_type(prune_model(example_models.residual_net(), info, [np.int64(3)]))  # N: example_models.ResidualNet
    reveal_type(get_criteria_label_dict(info))  # N: dict[str, dict[str, numpy.ndarray[
    reveal_type(info.locate(np.int64(3)))  # N: tuple[str, int]
    reveal_type(info.gate("features.conv1").size)  # N: "int"
    reveal_type(PytorchLatencyEstimator(model).get_latencies())  # N: tuple[float, list[tuple[int, float, fallback=
"""


@pytest.mark.slow
def test_mypy_strict_accepts_the_typed_example_and_catches_misuse(tmp_path):
    pytest.importorskip("mypy")
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    # The installed package (as a user gets it) provides the stubs; the
    # cache keeps torch's analysis across runs.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--no-pretty", "--python-executable",
         sys.executable, "--cache-dir", str(ROOT / "build" / "mypy_cache"), str(TYPED_EXAMPLE), str(misuse)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert result.returncode in (0, 1), result.stderr
    reports = re.findall(r"^(.*?):(\d+): (error|note): (.*)$", result.stdout, re.M)
    assert [r for r in reports if Path(r[0]).name == TYPED_EXAMPLE.name] == []

    errors = {(int(line), message.rsplit("[", 1)[-1].rstrip("]")) for path, line, kind, message in reports
              if kind == "error" and Path(path).name == misuse.name}
    notes = {int(line): message for path, line, kind, message in reports if kind == "note" and Path(path).name == misuse.name}
    expected_errors, expected_notes = set(), {}
    for number, line in enumerate(MISUSE.splitlines(), start=1):
        if "# E: " in line:
            expected_errors.add((number, line.split("# E: ")[1]))
        if "# N: " in line:
            expected_notes[number] = line.split("# N: ")[1]
    assert errors == expected_errors, result.stdout
    for number, revealed in expected_notes.items():
        assert revealed in notes.get(number, ""), result.stdout


@pytest.mark.slow
def test_typed_example_runs():
    result = subprocess.run([sys.executable, str(TYPED_EXAMPLE)], capture_output=True, text=True, cwd=ROOT)
    assert result.returncode == 0, result.stderr
    assert re.search(r"^model cost: 0\.\d+ MFLOPs$", result.stdout, re.M), result.stdout
    # the toolkit part: 30% of each gate of the plain model (32, 64, 64, 128, 128 channels)
    pruned = re.search(r"^pruned (\d+) of 416 channels: ([\d.]+) -> ([\d.]+) MFLOPs$", result.stdout, re.M)
    assert pruned and int(pruned[1]) == 9 + 19 + 19 + 38 + 38, result.stdout
    assert 0 < float(pruned[3]) < float(pruned[2])
    assert re.search(r"^timed 3 passes of batch size 1$", result.stdout, re.M), result.stdout


# ---------------------------------------------------------------------------
# Introspection


def test_inspect_finds_the_module_of_every_function(gs):
    for function in runtime_functions(gs).values():
        assert inspect.getmodule(function) is gs
    assert typing.get_type_hints(gs.genetic_selection)["return"] == typing.List[int]


def test_help_shows_every_function_with_its_full_signature_under_functions(gs):
    text = pydoc.plain(pydoc.render_doc(gs))
    functions_section = text.split("\nFUNCTIONS\n", 1)[1].split("\nDATA\n", 1)[0]
    for name, function in runtime_functions(gs).items():
        assert f"{name}{inspect.signature(function)}" in functions_section


def _register_like_the_search(toolbox, module, criteria_label):
    toolbox.register(alias="init_attr", function=module.initialize_pruning_configuration, criteria_label=criteria_label)
    toolbox.register("evaluate", module.eval_max_gates, criteria_label=criteria_label)
    toolbox.register("mate", module.cxTwoPointCopy)
    toolbox.register("mutate", module.mutate_individual, criteria_label=criteria_label, mutate_single_gate_proba=0.5)
    toolbox.register("useless", module.select_most_useless, np.array([0.3, 0.1, 0.2]), np.array([7, 8, 9]))
    return toolbox


def test_deap_toolbox_registers_our_functions_like_python_ones(gs, ref, criteria_label):
    ours = _register_like_the_search(base.Toolbox(), gs, criteria_label)
    theirs = _register_like_the_search(base.Toolbox(), ref, criteria_label)
    for alias in ("init_attr", "evaluate", "mate", "mutate", "useless"):
        registered = getattr(ours, alias)
        assert registered.__name__ == alias
        assert inspect.signature(registered) == inspect.signature(getattr(theirs, alias))
    assert ours.useless(prune_channels_num=2).tolist() == [8, 9]

    calls = []

    def counting(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            calls.append(function.__name__)
            return function(*args, **kwargs)

        return wrapper

    ours.decorate("init_attr", counting)
    theirs.decorate("init_attr", counting)
    np.random.seed(1)
    drawn = ours.init_attr()
    np.random.seed(1)
    assert drawn.tolist() == gs.initialize_pruning_configuration(criteria_label).tolist()
    assert calls == ["initialize_pruning_configuration"]
    assert inspect.signature(ours.init_attr) == inspect.signature(theirs.init_attr)


# ---------------------------------------------------------------------------
# Pickling and copying


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_functions_partials_and_toolboxes_pickle_by_reference(gs, criteria_label, protocol):
    for name, function in runtime_functions(gs).items():
        data = pickle.dumps(function, protocol)
        assert pickle.loads(data) is function
        strings = [arg for op, arg, _ in pickletools.genops(data) if isinstance(arg, str)]
        assert MODULE in " ".join(strings) and name in " ".join(strings)  # a reference, no code

    partial = functools.partial(gs.select_most_useless, np.array([0.3, 0.1, 0.2]), np.array([7, 8, 9]))
    restored = pickle.loads(pickle.dumps(partial, protocol))
    assert restored.func is gs.select_most_useless and restored(2).tolist() == [8, 9]

    toolbox = pickle.loads(pickle.dumps(_register_like_the_search(base.Toolbox(), gs, criteria_label), protocol))
    assert toolbox.mutate.func is gs.mutate_individual and toolbox.mutate.__name__ == "mutate"
    assert toolbox.mutate.keywords["criteria_label"].keys() == criteria_label.keys()


def test_copies_are_the_function_itself(gs, criteria_label):
    assert copy.copy(gs.cxTwoPointCopy) is gs.cxTwoPointCopy
    assert copy.deepcopy(gs.cxTwoPointCopy) is gs.cxTwoPointCopy
    toolbox = copy.deepcopy(_register_like_the_search(base.Toolbox(), gs, criteria_label))
    assert toolbox.evaluate.func is gs.eval_max_gates
    assert toolbox.evaluate.keywords["criteria_label"] is not criteria_label


# ---------------------------------------------------------------------------
# Real process pools


def _create_deap_classes():
    """Pool initializer: workers started by spawn need the creator classes to
    unpickle individuals (DEAP's own advice is to create them at import)."""
    if not hasattr(creator, "NetworkChannelsConfiguration"):
        creator.create("FitnessMax", base.Fitness, weights=(1.0,))
        creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)


def _use_toolbox(toolbox, seed):
    """Runs in a worker: the operators of a toolbox that came through pickle."""
    random.seed(seed)
    np.random.seed(seed)
    first = creator.NetworkChannelsConfiguration((toolbox.init_attr(),))
    second = creator.NetworkChannelsConfiguration((toolbox.init_attr(),))
    toolbox.mate(first, second)
    (mutant,) = toolbox.mutate(first)
    return mutant[0].tolist(), second[0].tolist(), toolbox.evaluate(mutant)


def _evolve(toolbox, seed, ngen=3, n=24):
    random.seed(seed)
    np.random.seed(seed)
    toolbox.register("network_config", tools.initRepeat, creator.NetworkChannelsConfiguration, toolbox.init_attr, 1)
    population = tools.initRepeat(list, toolbox.network_config, n)
    toolbox.register("select", tools.selTournament, tournsize=3)
    stats = tools.Statistics(lambda ind: ind.fitness.values)
    stats.register("max", np.max)
    population, log = algorithms.eaSimple(population, toolbox, cxpb=0.7, mutpb=0.7, ngen=ngen, stats=stats, verbose=False)
    return [ind[0].tolist() for ind in population], [ind.fitness.values for ind in population], log.select("max")


@pytest.mark.slow
@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_toolbox_and_partials_run_on_a_process_pool(gs, criteria_label, start_method):
    _create_deap_classes()
    serial = _register_like_the_search(base.Toolbox(), gs, criteria_label)
    expected_use = _use_toolbox(serial, seed=5)
    expected_run = _evolve(serial, seed=3)

    context = multiprocessing.get_context(start_method)
    with context.Pool(2, initializer=_create_deap_classes) as pool:
        assert pool.apply(_use_toolbox, (serial, 5)) == expected_use

        partial = functools.partial(gs.select_most_useless, np.array([0.3, 0.1, 0.2]), np.array([7, 8, 9]))
        assert [chosen.tolist() for chosen in pool.map(partial, [0, 1, 3])] == [[], [8], [8, 9, 7]]

        # DEAP's recipe for parallel evaluation: the pool's map on the toolbox.
        parallel = _register_like_the_search(base.Toolbox(), gs, criteria_label)
        parallel.register("map", pool.map)
        assert _evolve(parallel, seed=3) == expected_run
