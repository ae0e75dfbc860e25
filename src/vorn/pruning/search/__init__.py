"""The old home of the run and everything around it, which moved by concern:
``runs`` (the run and the sweep), ``guided`` (the search on data),
``pools`` (the worker pool and Ray), ``outputs`` (what a run hands back,
writes, checks and shows) and ``counting`` (the equal rate and the
measurement on other input shapes). The old paths keep working, each a view of the
module that moved (:mod:`vorn.pruning.base.moved`); new code imports
:mod:`vorn.pruning`.
"""

from vorn.pruning.base.moved import moved_package

moved_package(__name__, {
    "run": ("vorn.pruning.runs.run", {"gs": "vorn.pruning.engine.native:extension()"}),
    "sweep": ("vorn.pruning.runs.sweep", {
        "CSV_COLUMNS": "vorn.pruning.outputs.files:CSV_COLUMNS", "write_table": "vorn.pruning.outputs.files:write_table",
        "targets": "vorn.pruning.outputs.results:sweep_targets", "summary": "vorn.pruning.outputs.report:sweep_summary",
    }),
    "result": ("vorn.pruning.outputs.results", {}),
    "files": ("vorn.pruning.outputs.files", {}),
    "charts": ("vorn.pruning.outputs.charts", {}),
    "report": ("vorn.pruning.outputs.report", {}),
    "checks": ("vorn.pruning.outputs.checks", {}),
    "exclusive": ("vorn.pruning.outputs.folder_lock", {"SearchRunning": "vorn.pruning.engine.native:SearchRunning"}),
    "rates": ("vorn.pruning.counting.rates", {}),
    "shapes": ("vorn.pruning.counting.shapes", {}),
    "guided": ("vorn.pruning.guided.search", {}),
    "candidates": ("vorn.pruning.guided.candidates", {}),
    "proposals": ("vorn.pruning.guided.proposals", {}),
    "scoring": ("vorn.pruning.guided.scoring", {}),
    "data": ("vorn.pruning.guided.data", {}),
    "pool": ("vorn.pruning.pools.pool", {
        "_batches": "vorn.pruning.pools.engines:batch_bounds",
        "_dump_individuals": "vorn.pruning.pools.payload:dump_individuals",
        "_load_individuals": "vorn.pruning.pools.payload:load_individuals",
    }),
})
