"""Structural pruning of a model (not implemented yet)."""


def prune_model(model, pruning_info, prune_labels, inplace=False):
    """Remove the channels named by prune_labels (not implemented yet)."""
    raise NotImplementedError("prune_model is not implemented yet")
