"""What the toolkit knows of a model prepared for pruning.

Not implemented yet: the gate analysis lands with the toolkit work.
"""


class ModelPruningInfo:
    """The gates of a model prepared for pruning (not implemented yet)."""

    @classmethod
    def from_model(cls, model, example_inputs, ignored_modules=(), calibration_batches=None):
        raise NotImplementedError("ModelPruningInfo.from_model is not implemented yet")
