"""Moved to :mod:`vorn.pruning.engine.bounds`; this path keeps working."""

from vorn.pruning.base.moved import moved

moved(__name__, "vorn.pruning.engine.bounds")
