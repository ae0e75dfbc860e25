"""Factories for the misuse tests, copied beside cli_models.py into the child's working directory.

``tiny_net_noted`` leaves a mark in the working directory when it runs, so a test can tell that the command
refused before calling the user's factory; ``random_net`` draws its weights from PyTorch's global generator,
as an untrained model does.
"""
from pathlib import Path

from cli_models import tiny_net  # imported for its one-generation search as well
from tiny_models import _net

MARK = "factory-ran"


def tiny_net_noted():
    Path(MARK).touch()
    return tiny_net()


def random_net():
    return _net((24, 32)).eval()
