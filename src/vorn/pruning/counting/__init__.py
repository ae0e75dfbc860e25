"""The fast exact FLOP count of pruned copies and its preparation
(``fast``), published as ``vorn.pruning.flops``.

Imports ``base``, ``processes`` and the public faces ``prune`` and
``pruning_info``; nothing of the search.
"""
