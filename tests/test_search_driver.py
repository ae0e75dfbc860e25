"""The genetic search: criteria file, DEAP set-up, printed report and result.

The toolkit (criteria, pruning) and the FLOP count are recording fakes on
both modules; the cost of a pruned model is the number of channels it keeps,
so the search has a real landscape to climb.
"""
import re
import types
from fractions import Fraction

import numpy as np
import pytest
import yaml
from deap import algorithms, creator

MODEL, INFO = object(), object()
# gate order is not name order; "stem" holds integer criteria
GATES = {"stem": np.arange(24) % 5, "block2": 40, "block1": 70}
COUNTS = (24, 40, 70)
TOTAL = sum(COUNTS)
OPTIONS = {"latency_type": "mac", "speed_restriction": 80.0, "size": 16, "bs": 2, "note": "kept"}


class Run:
    def __init__(self, workdir, fakes):
        self.workdir, self.fakes = workdir, fakes
        self.out = self.info = self.baseline = None

    @property
    def lines(self):
        return self.out.splitlines()


@pytest.fixture
def search(both, gs, ref, patch_both, recorder, make_criteria, tmp_path, monkeypatch, capsys):
    """search(*args, **kwargs) runs genetic_selection(*args, **kwargs) on both
    modules, each in a fresh working directory with the toolkit faked; checks
    equal outcomes, stdout bytes and info.yaml bytes; returns (gs outcome, gs run)."""
    counter = iter(range(1000))

    def run(*args, gates=GATES, existing=None, messages=True, **kwargs):
        make = gates if callable(gates) else lambda: make_criteria(gates)
        fakes = {
            "criteria": patch_both("get_criteria_label_dict", lambda: recorder(effect=lambda info: make())),
            "prune": patch_both("prune_model", lambda: recorder(effect=lambda **kw: len(kw["prune_labels"]))),
            "fvcore": patch_both("test_model_fvcore", lambda: recorder(effect=lambda pruned, **kw: float(TOTAL - pruned))),
        }
        runs = {}

        def call(m):
            workdir = tmp_path / f"run{next(counter)}"
            workdir.mkdir()
            if existing is not None:
                (workdir / "info.yaml").write_bytes(existing)
            monkeypatch.chdir(workdir)
            index = 0 if m is gs else 1
            runs[m] = Run(workdir, {name: pair[index] for name, pair in fakes.items()})
            runs[m].module = m
            capsys.readouterr()
            try:
                return m.genetic_selection(*args, **kwargs)
            finally:
                runs[m].out = capsys.readouterr().out
                path = workdir / "info.yaml"
                runs[m].info = path.read_bytes() if path.exists() else None

        got, _ = both(call, messages=messages)
        assert runs[gs].out == runs[ref].out
        assert runs[gs].info == runs[ref].info
        runs[gs].baseline = runs[ref]
        return got, runs[gs]

    return run


def registrations(toolbox, run):
    """The toolbox's registrations in order, as (alias, function, args,
    keywords), with the objects of one search named so that two searches'
    toolboxes compare: its criteria dict, the module's own functions, DEAP's
    classes (made anew by every search) and the toolbox's own aliases."""
    module = run.module
    named = {id(run.fakes["criteria"].results[0]): "criteria_label", id(MODEL): "MODEL", id(INFO): "INFO"}
    named.update({id(value): f"module.{name}" for name, value in vars(module).items() if callable(value)})
    named.update({id(value): f"toolbox.{alias}" for alias, value in vars(toolbox).items()})

    def name(value):
        if isinstance(value, type) and value.__module__ == "deap.creator":
            return f"creator.{value.__name__}"
        return named.get(id(value), value)

    return [
        (alias, name(p.func), [name(a) for a in p.args], [(key, name(v)) for key, v in p.keywords.items()])
        for alias, p in vars(toolbox).items()
    ]


def labels_for(configuration, criteria_label):
    """Labels of the least important channels, gate by gate, least important first."""
    result = []
    for count, gate in zip(configuration, criteria_label.values()):
        result += list(gate["label"][np.argsort(gate["criteria"])[:count]])
    return result


@pytest.mark.slow
def test_search_matches_reference(search, make_criteria):
    got, run = search(MODEL, INFO, 0.5, **OPTIONS)
    criteria_label = make_criteria(GATES)
    lines = run.lines

    assert lines[:3] == [
        "Full network config: (24, 40, 70)",
        "Equal pruning config: (12, 20, 35)",
        "Start evolution. Baseline fitness: %s"
        % sum(np.sum(np.sort(g["criteria"])[len(g["criteria"]) // 2 :]) for g in criteria_label.values()),
    ]
    assert lines[3].split() == ["gen", "nevals", "avg", "std", "min", "max"]
    log_rows = [line.split() for line in lines[4:55]]
    assert [int(row[0]) for row in log_rows] == list(range(51)) and log_rows[0][1] == "200"
    assert lines[55] == "Total population."
    assert all(re.fullmatch(r"\[\[ *\d+ +\d+ +\d+\]\]", line) for line in lines[56:256])
    report = lines[256:276]
    assert all(re.fullmatch(r"quality: [ -]\d+\.\d\d", line) for line in report[::2])
    assert all(re.fullmatch(r"Config: \[ *\d+ +\d+ +\d+\]", line) for line in report[1::2])
    assert len(lines) == 277 and lines[276] == report[1].replace("Config:", "Best configuration:")

    # every evaluation pruned and measured once, with the options handed on
    fakes = run.fakes
    assert fakes["criteria"].calls == [((INFO,), [])]
    assert len(fakes["prune"].calls) == sum(int(row[1]) for row in log_rows)
    assert all(kwargs == [("size", 16), ("bs", 2)] for _, kwargs in fakes["fvcore"].calls)
    # the 200th evaluation is the equal-rate seed, the last of the initial population
    seed_labels = dict(fakes["prune"].calls[199][1])["prune_labels"]
    assert seed_labels == sorted(labels_for((12, 20, 35), criteria_label))

    best = [int(n) for n in re.findall(r"\d+", lines[276])]
    assert type(got.value) is list and got.value == labels_for(best, criteria_label)
    assert all(type(label) is np.int64 for label in got.value)

    assert run.info.startswith(b"stem:\n- 0.0\n- 1.0\n- 2.0\n")
    written = yaml.safe_load(run.info)
    assert list(written) == ["stem", "block2", "block1"]
    for name, gate in criteria_label.items():
        assert written[name] == [float(c) for c in gate["criteria"]]


@pytest.fixture
def short_evolution(patch_both, recorder):
    """Replaces `algorithms` by a namespace whose eaSimple records its call and
    the population it was handed, then runs DEAP's eaSimple for no generation:
    the initial population is evaluated and the hall of fame filled."""

    def make():
        snapshots = []

        def run(population, toolbox, **kwargs):
            snapshots.append([(type(ind), np.array(ind), ind.fitness.valid) for ind in population])
            return algorithms.eaSimple(population, toolbox, **dict(kwargs, ngen=0))

        return types.SimpleNamespace(eaSimple=recorder(effect=run), snapshots=snapshots)

    return patch_both("algorithms", make)


def test_search_set_up(search, gs, short_evolution):
    got, run = search(MODEL, INFO, 0.5, **OPTIONS)
    fake = short_evolution[0]
    ((args, kwargs),) = fake.eaSimple.calls
    population, toolbox = args
    assert [key for key, _ in kwargs] == ["cxpb", "mutpb", "ngen", "stats", "halloffame", "verbose"]
    kwargs = dict(kwargs)
    assert (kwargs["cxpb"], kwargs["mutpb"], kwargs["ngen"], kwargs["verbose"]) == (0.7, 0.7, 50, True)

    # population as handed over: 200 fresh individuals, the last one the seed
    (snapshot,) = fake.snapshots
    assert type(population) is list and len(snapshot) == 200
    assert all(cls is creator.NetworkChannelsConfiguration and not valid for cls, _, valid in snapshot)
    assert all(ind.shape == (1, 3) for _, ind, _ in snapshot)
    assert snapshot[-1][1].tolist() == [[12, 20, 35]]
    assert creator.NetworkChannelsConfiguration.__bases__[0].__bases__ == (np.ndarray,)
    assert creator.FitnessMax.weights == (1.0,)

    # the toolbox holds what the baseline's holds, registered in the same order
    ref_toolbox = short_evolution[1].eaSimple.calls[0][0][1]
    assert registrations(toolbox, run) == registrations(ref_toolbox, run.baseline)
    evaluate = toolbox.evaluate.keywords
    assert list(evaluate) == ["criteria_label", "model_for_pruning", "pruning_info", *OPTIONS]

    stats, hof = kwargs["stats"], kwargs["halloffame"]
    assert list(stats.functions) == ["avg", "std", "min", "max"]
    assert [f.func for f in stats.functions.values()] == [np.mean, np.std, np.min, np.max]
    ind = types.SimpleNamespace(fitness=types.SimpleNamespace(values=(1.5,)))
    assert stats.key(ind) is ind.fitness.values
    assert hof.maxsize == 10 and hof.similar is np.array_equal
    assert np.array_equal(hof[0][0], [int(n) for n in re.findall(r"\d+", run.lines[-1])])


def test_second_search_repeats_the_first(search, short_evolution):
    first, run1 = search(MODEL, INFO, 0.25, **OPTIONS)
    classes = creator.FitnessMax, creator.NetworkChannelsConfiguration
    second, run2 = search(MODEL, INFO, 0.25, **OPTIONS)
    assert (creator.FitnessMax, creator.NetworkChannelsConfiguration) != classes
    assert run1.out == run2.out and run1.info == run2.info
    assert first.value == second.value


def test_search_asks_the_mappings(search, short_evolution, make_criteria):
    # file keys in iteration order (sorted here), gates in values() order (backwards)
    got, run = search(MODEL, INFO, 0.5, gates=lambda: make_criteria(GATES, overriding=True), **OPTIONS)
    assert run.lines[0] == "Full network config: (70, 40, 24)"
    assert list(yaml.safe_load(run.info)) == ["block1", "block2", "stem"]
    assert yaml.safe_load(run.info)["stem"] == [float(c) for c in (np.arange(24) % 5)[::-1]]


@pytest.mark.parametrize(
    "ratio, equal_config",
    [(0, (0, 0, 0)), (1, COUNTS), (0.29, (6, 11, 20)), (Fraction(29, 100), (6, 11, 20)), (np.float32(0.5), (12, 20, 35))],
)
def test_ratio_is_taken_as_a_float(search, ratio, equal_config):
    # without "speed_restriction" the first evaluation fails, after lines 1 to 3
    options = {"latency_type": "mac"}
    got, run = search(MODEL, INFO, ratio, gates={"a": 24, "b": 40, "c": 70, "d": 100}, **options)
    assert type(got.error) is KeyError and got.error.args == ("speed_restriction",)
    assert run.lines[1] == "Equal pruning config: %s" % (equal_config + (int(100 * float(ratio)),),)
    assert len(run.lines) == 3 and run.info


def test_all_zero_best_configuration_gives_no_labels(search, short_evolution, make_criteria):
    # nothing pruned costs TOTAL: with that restriction the unpruned seed wins
    got, run = search(MODEL, INFO, 0.0, latency_type="mac", speed_restriction=float(TOTAL))
    assert got.value == []
    first_entry = run.lines.index("Total population.") + 201
    assert run.lines[first_entry : first_entry + 2] == ["quality:  %.2f" % sum(np.sum(make_criteria(GATES)[g]["criteria"]) for g in GATES), "Config: [0 0 0]"]
    assert run.lines[-1] == "Best configuration: [0 0 0]"


@pytest.mark.parametrize("ratio", ["0.5", b"0.5", None, 1j, [0.5]])
def test_ratio_that_is_no_real_number_fails_first(search, ratio):
    got, run = search(MODEL, INFO, ratio, messages=False, **OPTIONS)
    assert type(got.error) is TypeError
    assert run.out == "" and run.info is None and run.fakes["criteria"].calls == []


@pytest.mark.parametrize("key", ["criteria_label", "model_for_pruning"])
def test_option_clashing_with_a_bound_keyword(search, key):
    before = creator.__dict__.get("FitnessMax")
    got, run = search(MODEL, INFO, 0.5, messages=False, **dict(OPTIONS, **{key: None}))
    assert type(got.error) is TypeError and key in str(got.error)
    # raised at the "evaluate" registration: the file and the classes exist
    assert run.out == "" and run.info
    assert creator.FitnessMax is not before


def test_pruning_info_given_twice_fails_at_binding(search):
    got, run = search(MODEL, INFO, 0.5, messages=False, pruning_info=INFO, **OPTIONS)
    assert type(got.error) is TypeError
    assert run.out == "" and run.info is None and run.fakes["criteria"].calls == []


@pytest.mark.parametrize("missing", ["latency_type", "speed_restriction"])
def test_missing_required_option_fails_at_the_first_evaluation(search, missing):
    got, run = search(MODEL, INFO, 0.5, **{k: v for k, v in OPTIONS.items() if k != missing})
    assert type(got.error) is KeyError and got.error.args == (missing,)
    assert len(run.lines) == 3 and run.info
    assert run.fakes["prune"].calls == []


@pytest.mark.parametrize("missing", ["criteria", "label"])
def test_record_without_an_entry(search, missing):
    def records():
        return {"a": {"criteria": np.ones(24), "label": np.arange(24)}, "b": {"criteria": np.ones(30), "label": np.arange(30)}}

    def broken():
        criteria_label = records()
        del criteria_label["b"][missing]
        return criteria_label

    got, run = search(MODEL, INFO, 0.5, gates=broken, **OPTIONS)
    assert type(got.error) is KeyError and got.error.args == (missing,)
    assert run.out == ""
    if missing == "criteria":  # the file was opened, nothing written
        assert run.info == b""
    else:  # the file is complete before the channel counts are read
        assert yaml.safe_load(run.info) == {"a": [1.0] * 24, "b": [1.0] * 30}


def test_toolkit_error_propagates_unchanged(gs, patch_both, recorder, tmp_path, monkeypatch):
    error = RuntimeError("no gates")

    def fail(info):
        raise error

    monkeypatch.chdir(tmp_path)
    patch_both("get_criteria_label_dict", lambda: recorder(effect=fail))
    with pytest.raises(RuntimeError) as info:
        gs.genetic_selection(MODEL, INFO, 0.5, **OPTIONS)
    assert info.value is error and not (tmp_path / "info.yaml").exists()


@pytest.mark.parametrize("fails", [False, True])
def test_criteria_file_is_dumped_and_closed(search, patch_both, recorder, fails):
    # a dump that fails half-way still leaves its text in the closed file
    error = ValueError("cannot represent")

    def dump(data, stream, **kwargs):
        stream.write("partial:\n")
        if fails:
            raise error
        yaml.dump(data, stream, **kwargs)

    fake_yaml = patch_both("yaml", lambda: types.SimpleNamespace(dump=recorder(effect=dump)))[0]
    got, run = search(MODEL, INFO, 0.5, latency_type="mac", size=4)
    assert run.info.startswith(b"partial:\n")
    ((args, kwargs),) = fake_yaml.dump.calls
    data, stream = args
    assert kwargs == [("sort_keys", False)]
    assert stream.name == "info.yaml" and stream.mode == "w" and stream.closed
    assert type(data) is dict and list(data) == ["stem", "block2", "block1"]
    assert all(type(value) is list and all(type(c) is float for c in value) for value in data.values())
    if fails:
        assert got.error is error and run.out == ""
    else:
        assert type(got.error) is KeyError  # no speed_restriction: stops at the first evaluation
        assert run.info == b"partial:\n" + yaml.dump(data, sort_keys=False).encode()


def test_existing_criteria_file_is_overwritten(search):
    got, run = search(MODEL, INFO, 0.5, existing=b"old: [1, 2, 3]\n" * 1000, latency_type="mac")
    assert type(got.error) is KeyError
    assert run.info.startswith(b"stem:\n") and b"old" not in run.info
