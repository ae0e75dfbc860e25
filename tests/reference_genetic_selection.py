"""Plain-Python baseline of vorn.pruning.genetic_selection.

The native module must behave exactly like this file: same results, same
random draws, same printed lines and same errors. The tests load it by path
and compare the two; bench/bench_module.py times it beside the module.
"""
import random
from typing import Dict
from typing import List

import numpy as np
import torch
import yaml
from deap import algorithms
from deap import base
from deap import creator
from deap import tools
from fvcore.nn.flop_count import FlopCountAnalysis

from vorn.latency.latency_estimator import PytorchLatencyEstimator
from vorn.pruning.prune import prune_model
from vorn.pruning.prune_strategy import get_criteria_label_dict
from vorn.pruning.pruning_info import ModelPruningInfo

_MIN_CHANNELS_NUMBER = 16
_MIN_CHANNELS_FRACTION = 0.25


def test_model_latency_estimator(model, bs, size, runs_num=10, latency_type="cuda"):
    inputs = torch.ones(bs, 3, size, size).cuda()
    model.eval()
    for _ in range(10):
        with torch.no_grad():
            model(inputs)
    estimator = PytorchLatencyEstimator(model, latency_type=latency_type)
    try:
        for i in range(runs_num):
            with torch.no_grad():
                estimator.record_item(bs)
                model(inputs)
        estimator_lat, _ = estimator.get_latencies()
    finally:
        # also after an error: hooks left behind would time every later forward pass
        for handle in estimator._registered_hooks:
            handle.remove()
    return estimator_lat


def test_model_fvcore(model, size=640, bs=1):
    fca = FlopCountAnalysis(model=model.eval(), inputs=torch.zeros(bs, 3, size, size))
    fca.unsupported_ops_warnings(False)
    fca.uncalled_modules_warnings(False)
    original_mflops = fca.total() / 1000000.0
    return original_mflops


def eval_max_gates(individual, criteria_label: Dict[str, Dict[str, np.ndarray]]):
    full_network_criteria = np.concatenate([cl["criteria"] for cl in criteria_label.values()])
    network_criteria = np.sum(full_network_criteria[individual])
    return (network_criteria,)


def prune_network_and_measure_speed(
    individual,
    criteria_label,
    model_for_pruning: torch.nn.Module,
    pruning_info: ModelPruningInfo,
    latency_type: str = "mac",
    **kwargs,
) -> float:
    # The declared type is enforced: exactly str, or None.
    if latency_type is not None and type(latency_type) is not str:
        raise TypeError(
            f"Argument 'latency_type' has incorrect type "
            f"(expected str, got {type(latency_type).__name__})"
        )
    prune_idx = []
    for prune_channels_num, cl in zip(individual[0], criteria_label.values()):
        prune_idx.extend(select_most_useless(cl["criteria"], cl["label"], prune_channels_num))
    pruned_model = prune_model(
        model=model_for_pruning,
        pruning_info=pruning_info,
        prune_labels=sorted(set(prune_idx)),
        inplace=False,
    )
    if latency_type == "mac":
        model_speed = test_model_fvcore(pruned_model, size=kwargs.get("size", None), bs=kwargs.get("bs", 1))
    else:
        model_speed = test_model_latency_estimator(
            pruned_model,
            size=kwargs.get("size", None),
            latency_type=latency_type,
            bs=kwargs.get("bs", 1),
        )
    return model_speed


def select_most_useless(criteria, label, prune_channels_num):
    index_for_pruning = np.argsort(criteria)[:prune_channels_num]
    return label[index_for_pruning]


def eval_max_gates_with_performance_penalty(
    individual,
    criteria_label: Dict[str, Dict[str, np.ndarray]],
    model_for_pruning: torch.nn.Module,
    pruning_info: ModelPruningInfo,
    **kwargs,
):
    network_crit = [cl["criteria"] for cl in criteria_label.values()]
    network_criteria = np.sum(
        [
            np.sum(np.sort(criteria)[prune_channels_num:])
            for prune_channels_num, criteria in zip(individual[0], network_crit)
        ]
    )
    latency_type = kwargs.pop("latency_type")
    speed_restriction = kwargs.pop("speed_restriction")
    speed = prune_network_and_measure_speed(
        individual, criteria_label, model_for_pruning, pruning_info, latency_type=latency_type, **kwargs
    )
    network_criteria -= 1200 * ((speed - speed_restriction) / speed_restriction) ** 2
    return (network_criteria,)


def cxTwoPointCopy(ind1, ind2):
    size = len(ind1[0])
    if size < 2:
        # No run after the first gate to exchange: nothing drawn, nothing changed.
        return ind1, ind2
    cxpoint1 = random.randint(1, size)
    cxpoint2 = random.randint(1, size - 1)
    if cxpoint2 >= cxpoint1:
        cxpoint2 += 1
    else:
        cxpoint1, cxpoint2 = cxpoint2, cxpoint1
    # Both segments are copied before either individual is written.
    ind1[:, cxpoint1:cxpoint2], ind2[:, cxpoint1:cxpoint2] = (
        ind2[:, cxpoint1:cxpoint2].copy(),
        ind1[:, cxpoint1:cxpoint2].copy(),
    )
    return ind1, ind2


def initialize_pruning_configuration(criteria_label):
    full_network_config = [len(cl["criteria"]) for cl in criteria_label.values()]
    pruning_config = []
    for cn in full_network_config:
        max_prune = np.minimum(cn - _MIN_CHANNELS_NUMBER, int(cn * (1 - _MIN_CHANNELS_FRACTION)))
        pruning_config.append(np.random.randint(1, max_prune))
    return np.array(pruning_config)


def mutate_individual(ind1, criteria_label, mutate_single_gate_proba):
    ind2 = initialize_pruning_configuration(criteria_label)
    selection_rule = np.random.choice(
        a=[0, 1], size=ind1[0].shape, p=[1 - mutate_single_gate_proba, mutate_single_gate_proba]
    )
    ind1[0, selection_rule == 1] = ind2[selection_rule == 1]
    return (ind1,)


def each_layer_same_pruning_rate_individual(criteria_label, pruning_ratio):
    network_crit = [cl["criteria"] for cl in criteria_label.values()]
    total_network_criteria = 0
    for criteria in network_crit:
        n_ch_to_prune = int(pruning_ratio * len(criteria))
        total_network_criteria += np.sum(np.sort(criteria)[n_ch_to_prune:])
    return total_network_criteria


def genetic_selection(
    model: torch.nn.Module, pruning_info: ModelPruningInfo, pruning_ratio: float, **kwargs
) -> List[int]:
    # The declared float is enforced as for a C double argument: a float (a
    # subclass too) gives its stored value, any other real number is converted
    # through __float__ or __index__, anything else (a string included) is a TypeError.
    if isinstance(pruning_ratio, float):
        pruning_ratio = float.__float__(pruning_ratio)
    elif hasattr(type(pruning_ratio), "__float__") or hasattr(type(pruning_ratio), "__index__"):
        pruning_ratio = float(pruning_ratio)
    else:
        raise TypeError(f"must be real number, not {type(pruning_ratio).__name__}")

    def _save_postprocess(cld):
        return {gate_name: [float(c) for c in cld[gate_name]["criteria"]] for gate_name in cld}

    criteria_label = get_criteria_label_dict(pruning_info)
    with open("info.yaml", "w") as f:
        yaml.dump(_save_postprocess(criteria_label), f, sort_keys=False)

    creator.create("FitnessMax", base.Fitness, weights=(1.0,))
    creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)

    toolbox = base.Toolbox()
    toolbox.register(alias="init_attr", function=initialize_pruning_configuration, criteria_label=criteria_label)
    toolbox.register(
        alias="network_config",
        function=tools.initRepeat,
        container=creator.NetworkChannelsConfiguration,
        func=toolbox.init_attr,
        n=1,
    )
    toolbox.register("population", tools.initRepeat, list, toolbox.network_config)
    toolbox.register(
        "evaluate",
        eval_max_gates_with_performance_penalty,
        criteria_label=criteria_label,
        model_for_pruning=model,
        pruning_info=pruning_info,
        **kwargs,
    )
    toolbox.register("mate", cxTwoPointCopy)
    toolbox.register("mutate", mutate_individual, criteria_label=criteria_label, mutate_single_gate_proba=0.5)
    toolbox.register("select", tools.selTournament, tournsize=10)

    population = toolbox.population(n=200)
    hof = tools.HallOfFame(10, similar=np.array_equal)
    stats = tools.Statistics(lambda ind: ind.fitness.values)
    stats.register("avg", np.mean)
    stats.register("std", np.std)
    stats.register("min", np.min)
    stats.register("max", np.max)

    same_layer_pruning = each_layer_same_pruning_rate_individual(criteria_label, pruning_ratio)
    full_net_config = tuple(len(cl["label"]) for cl in criteria_label.values())
    print(f"Full network config: {full_net_config}")
    equal_pruning_config = tuple(int(c * pruning_ratio) for c in full_net_config)
    print(f"Equal pruning config: {equal_pruning_config}")
    print(f"Start evolution. Baseline fitness: {same_layer_pruning}")

    population[-1] = creator.NetworkChannelsConfiguration((equal_pruning_config,))
    cxpb = mutpb = 0.7
    population, _ = algorithms.eaSimple(
        population, toolbox, cxpb=cxpb, mutpb=mutpb, ngen=50, stats=stats, halloffame=hof, verbose=True
    )

    print("Total population.")
    for ind in population:
        print(ind)
    for ind in hof:
        print(f"quality: {ind.fitness.values[0]: .2f}")
        print("Config:", ind[0])
    best_configuration = hof[0][0]
    print(f"Best configuration: {best_configuration}")

    configuration_for_pruning = []
    for prune_channels_num, cl in zip(best_configuration, criteria_label.values()):
        for label in select_most_useless(cl["criteria"], cl["label"], prune_channels_num):
            configuration_for_pruning.append(label)
    return configuration_for_pruning
