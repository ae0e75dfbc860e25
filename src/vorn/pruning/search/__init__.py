"""The run around ``genetic_selection``: one search from the unpruned model
to the files a user keeps (``run``), several on one model, one per target
(``sweep``), what a search found (``result``), the equal rate it is
compared with (``rates``), its progress and summary (``report``), its
files (``files``), charts (``charts``), the checks of what a run is given
before anything slow (``checks``: folders to write in, files to read, a
target within reach), the worker pool and Ray engines (``pool``,
published as ``vorn.pruning.parallel``) and what a run holds alone: its
output folder and this process's search state (``exclusive``).

Given data, the run chooses among candidates by their score on it
(``guided``): the data read and checked and the user's functions called
(``data``), a candidate pruned, re-estimated and scored (``scoring``), the
module's search steered by per-gate weights on its criteria and counted
from channel counts (``proposals``), the outer loop and the final ranking
with the equal rate (``candidates``), and the recovery by distillation
(``distill``). Inputs other than square RGB images are measured through
``shapes``.

Imports every wing below it; only ``cli`` and ``demo`` import it.
"""
