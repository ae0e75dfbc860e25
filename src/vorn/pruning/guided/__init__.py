"""The search on data, as a run runs it when it is given batches
(``search``): the data read and checked and the user's functions called
(``data``), a configuration pruned, re-estimated and scored (``scoring``),
the module's search steered by per-gate weights on its criteria and
counted from channel counts (``proposals``), the outer loop and the final
ranking with the equal rate (``candidates``), and the recovery by
distillation (``distill``).

Imports ``engine`` (the module's search, its rates) and the public faces
below it; nothing of the runs or their outputs.
"""
