"""Pruning: channel selection, the pruning toolkit and example models."""
