"""The vocabulary every wing shares: a gate and the layer slices it touches
(``gates``), the native search's bounds and constants as bound now
(``bounds``), rebinding a module global for a block (``rebinding``),
files written whole or not at all (``atomic_files``) and where a batch of
data holds its input (``batches``).

Imports PyTorch and NumPy only; ``bounds`` imports the native module when
first asked, never at import.
"""
