"""The run around ``genetic_selection``: one search from the unpruned model
to the files a user keeps (``run``), several on one model, one per target
(``sweep``), what a search found (``result``), the equal rate it is
compared with (``rates``), its progress and summary (``report``), its
files (``files``), charts (``charts``), the checks of what a run is given
before anything slow (``checks``: folders to write in, files to read, a
target within reach), the worker pool and Ray engines (``pool``,
published as ``vorn.pruning.parallel``) and what a run holds alone: its
output folder and this process's search state (``exclusive``).

Imports every wing below it; only ``cli`` and ``demo`` import it.
"""
