"""What configurations cost: exact FLOP counts of pruned copies, published
as ``vorn.pruning.flops``: the fast count of a pruned copy without tracing
it, and its preparation (``fast``); the count of a search's candidate from
its channel counts, built on the fast count's preparation, with no copy
built (``from_channels``); the equal pruning rate that reaches a target and
what a configuration keeps (``rates``); the module's measurement on inputs
other than square RGB images (``shapes``).

Imports ``base``, ``processes``, the public faces ``prune`` and
``pruning_info``, and ``engine``, which installs a counter's hooks in a
search; nothing of the run.
"""
