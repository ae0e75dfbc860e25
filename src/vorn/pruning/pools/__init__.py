"""The genetic search with its evaluations spread over worker processes or
Ray actors (``pool``), published as ``vorn.pruning.parallel``.

Imports ``engine`` (the pool's map is one of the module's hooks) and
``counting`` (the fast count, prepared once before the workers start).
"""
