"""Factories for the command-line tests: ``vorn-prune --model cli_models:tiny_net``.

The tests copy this file and tiny_models.py into the child's working directory, where the
command finds it. Importing it (never done in the test process) shortens the search to one generation: the
module looks ``algorithms`` up when a search runs, so a whole
``vorn-prune search`` runs in seconds; everything else is the real command.
"""
import types

import vorn.pruning.genetic_selection as gs
from tiny_models import fixed_size_net, grey_net, one_gate_net, too_narrow_net, tiny_net, wider_net  # noqa: F401

GENERATIONS = 1
_real_algorithms = gs.algorithms


def _short_ea_simple(population, toolbox, cxpb, mutpb, ngen, stats=None, halloffame=None, verbose=True):
    return _real_algorithms.eaSimple(population, toolbox, cxpb, mutpb, GENERATIONS, stats=stats,
                                     halloffame=halloffame, verbose=verbose)


gs.algorithms = types.SimpleNamespace(eaSimple=_short_ea_simple)


not_a_factory = 3


def returns_a_list():
    return []


# --data and --evaluate
import torch  # noqa: E402


def batches():
    generator = torch.Generator().manual_seed(0)
    return [(torch.randn(4, 3, 8, 8, generator=generator), torch.zeros(4)) for _ in range(3)]


def not_iterable():
    return 3


def no_batches():
    return []


def grey_batches():
    return [torch.zeros(4, 1, 8, 8)]


def grey_data():
    """Batches for grey_net."""
    generator = torch.Generator().manual_seed(0)
    return [torch.randn(4, 1, 8, 8, generator=generator) for _ in range(3)]


def needs_a_path(path):
    return batches()


def unmounted():
    raise OSError("the data set is not mounted")


def half(model):
    return 0.5


def says_good(model):
    return "good"
