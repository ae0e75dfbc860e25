"""Worker processes: how many cores this process may use (``cores``) and a
map over processes forked from this one that end with it (``forked``).

Imports the standard library only, so the command line can read the cores
before PyTorch loads.
"""
