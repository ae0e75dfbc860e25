"""Cutting channels out of a model: the removal plan a gate's records give
and the pruned copy or in-place cut it makes (``cut``).

Imports ``base``; knows nothing of how gates are found.
"""
