"""Exact FLOP counts of pruned copies, published as ``vorn.pruning.flops``:
the fast count of a pruned copy without tracing it, and its preparation
(``fast``); the count of a search's candidate from its channel counts,
built on the fast count's preparation, with no copy built (``from_channels``).

Imports ``base``, ``processes``, the public faces ``prune`` and
``pruning_info``, and ``engine``, which installs a counter's hooks in a
search; nothing of the run.
"""
