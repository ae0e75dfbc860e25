"""The search on data, as a run runs it when it is given batches
(``search``): the data read and checked and the user's functions called
(``data``), a configuration pruned, re-estimated and scored (``scoring``),
the module's search steered by per-gate weights on its criteria and
counted from channel counts (``proposals``), the outer loop and the final
ranking with the equal rate (``candidates``); the refit and the recovery
come from :mod:`vorn.pruning.compensation`.

Imports ``engine`` (the module's search, its rates), ``compensation`` and
the public faces below it; nothing of the runs or their outputs.
"""
