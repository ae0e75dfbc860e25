"""The vocabulary every wing shares: a gate and the layer slices it touches
(``gates``), rebinding a module global for a block (``rebinding``), files
written whole or not at all (``atomic_files``), where a batch of data holds
its input (``batches``), and the old paths of modules that moved
(``moved``; ``bounds`` is one, now :mod:`vorn.pruning.engine.bounds`).

Imports PyTorch, NumPy and the errors only.
"""
