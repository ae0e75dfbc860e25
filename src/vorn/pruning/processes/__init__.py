"""Worker processes: how many cores this process may use (``cores``), a
map over processes forked from this one that end with it (``forked``), and
how workers and the process that runs a search take the signals that end
them (``signals``), and freed memory kept for reuse through a block of
work (``allocator``).

Imports the standard library only, so the command line can read the cores
before PyTorch loads.
"""
