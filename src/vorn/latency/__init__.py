"""Latency measurement of PyTorch models."""
