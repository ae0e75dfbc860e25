"""Making up for a cut: the layers reading cut channels refitted by least
squares on calibration data (``refit``), with the machine's memory shared
among the refits that run side by side (``held_memory``), and a recovery by
training (``recovery``).

Imports the pruning info and the surgery; the search calls it, never the
other way round.
"""

from vorn.pruning.compensation.held_memory import RefitSlots
from vorn.pruning.compensation.recovery import RecoveryResult, agreement_score, distillation_loss, recover
from vorn.pruning.compensation.refit import ConsumerRefit, LayerRefit, RefitReport, refit_consumers

__all__ = [
    "ConsumerRefit", "LayerRefit", "RecoveryResult", "RefitReport", "RefitSlots", "agreement_score", "distillation_loss",
    "recover", "refit_consumers",
]
