"""One owner of the native module's parts: one thread at a time, whatever the
way in, and everything put back as found, whatever the order callers leave."""

import os
import sys
import threading

import pytest

import vorn.pruning.genetic_selection as gs
from vorn.pruning.counting.from_channels import config_flop_count
from vorn.pruning.engine import native
from vorn.pruning.engine.hooks import Hooks
from vorn.pruning.engine.native import SearchRunning
from vorn.pruning.example_models import example_input, plain_convnet
from vorn.pruning.flops import fast_flop_count
from vorn.pruning.parallel import parallel_evaluation
from vorn.pruning.pruning_info import ModelPruningInfo

PARTS = ("FlopCountAnalysis", "prune_model", "prune_network_and_measure_speed", "test_model_fvcore",
         "get_criteria_label_dict", "base", "open")


def module_state():
    return {name: vars(gs).get(name, "absent") for name in PARTS}, os.getcwd(), sys.stdout


@pytest.fixture(scope="module")
def net():
    model = plain_convnet()
    return model, ModelPruningInfo.from_model(model, example_input(size=16))


WAYS_IN = {
    "fast_flop_count": lambda model, info: fast_flop_count(model, info),
    "config_flop_count": lambda model, info: config_flop_count(model, info),
    "parallel_evaluation": lambda model, info: parallel_evaluation(model, info, workers=2),
    "a search's hooks": lambda model, info: native.installed(Hooks(criteria=lambda _: {})),
}


@pytest.mark.parametrize("second", sorted(WAYS_IN))
def test_a_second_thread_is_refused_at_once_by_every_way_in_and_nothing_is_left_rebound(net, second, tmp_path):
    model, info = net
    before = module_state()
    holding, release, failures = threading.Event(), threading.Event(), []

    def first():
        try:
            with fast_flop_count(model, info), parallel_evaluation(model, info, workers=2):
                holding.set()
                release.wait(60)
        except BaseException as error:  # reported below
            failures.append(error)

    thread = threading.Thread(target=first, name="counting thread")
    thread.start()
    try:
        assert holding.wait(60)
        inside = module_state()
        with pytest.raises(SearchRunning, match="on thread 'counting thread'.*global generators.*DEAP's creator"):
            with WAYS_IN[second](model, info):
                pytest.fail("the second thread got in")
        assert module_state() == inside  # the refusal changed nothing
    finally:
        release.set()
        thread.join(60)
    assert not failures
    assert module_state() == before
    with WAYS_IN[second](model, info):  # free again
        pass
    assert module_state() == before


def test_callers_leaving_out_of_order_leave_the_others_hooks_and_the_last_puts_everything_back(net, tmp_path):
    model, info = net
    before = module_state()
    counting = fast_flop_count(model, info)
    counter = counting.__enter__()
    pool = parallel_evaluation(model, info, workers=2)
    evaluation = pool.__enter__()
    search = native.installed(Hooks(folder=tmp_path, output=sys.stderr, open=print))
    search.__enter__()
    assert (gs.FlopCountAnalysis, native.current().map, os.getcwd(), gs.open) == (
        counter, evaluation, str(tmp_path), print)
    counting.__exit__(None, None, None)  # the first in leaves first
    assert gs.FlopCountAnalysis is before[0]["FlopCountAnalysis"]
    assert native.current().map is evaluation and os.getcwd() == str(tmp_path) and sys.stdout is sys.stderr
    search.__exit__(None, None, None)
    assert native.current().map is evaluation and module_state()[1:] == before[1:] and not hasattr(gs, "open")
    pool.__exit__(None, None, None)
    assert module_state() == before


def test_the_thread_that_holds_the_module_installs_again_inside_and_the_inner_hooks_win_until_they_leave(net):
    model, info = net
    before = module_state()
    with fast_flop_count(model, info) as outer:
        with config_flop_count(model, info) as inner:
            assert gs.FlopCountAnalysis is inner and gs.prune_model == inner.candidate
        assert gs.FlopCountAnalysis is outer and gs.prune_model is before[0]["prune_model"]
    assert module_state() == before
