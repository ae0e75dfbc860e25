"""From a model to its pruning information: finding the gates in the traced
graph (``discovery``), the parts a gate's channels fall into
(``channel_parts``), channel shuffles (``shuffle``), the time budget of a
search for ties (``budget``) and the channels' importance (``criteria``).

Imports ``base`` and ``surgery`` (trial copies check what it found).
``vorn.pruning.pruning_info`` builds its public records on top of it.
"""
