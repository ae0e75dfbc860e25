"""The genetic search with its evaluations spread over worker processes:
the public face of :mod:`vorn.pruning.pools.pool`, which holds the engines.

    with parallel_evaluation(model, info, workers=8):
        labels = genetic_selection(model, info, 0.3, latency_type="mac", speed_restriction=target, size=224)
"""

from vorn.pruning.pools.pool import (
    ENGINES as ENGINES,
    BrokenProcessPool as BrokenProcessPool,
    ParallelEvaluation as ParallelEvaluation,
    WorkerTraceback as WorkerTraceback,
    parallel_evaluation as parallel_evaluation,
)

__all__ = ["parallel_evaluation", "ParallelEvaluation", "BrokenProcessPool", "WorkerTraceback"]
