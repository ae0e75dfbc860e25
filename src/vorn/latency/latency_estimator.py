"""Latency estimation through forward hooks (not implemented yet)."""


class PytorchLatencyEstimator:
    """Times forward passes of a model (not implemented yet)."""

    def __init__(self, model, latency_type="cuda"):
        raise NotImplementedError("PytorchLatencyEstimator is not implemented yet")
