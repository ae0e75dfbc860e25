"""The genetic search with its evaluations spread over worker processes or
Ray actors: the pool the search maps its evaluations on (``pool``,
published as ``vorn.pruning.parallel``), what travels to and from its
workers (``payload``), the engines that run them, worker processes on this
machine (``engines``) or Ray's actors (``ray_actors``).

Imports ``engine`` (the pool's map is one of the module's hooks) and
``counting`` (the fast count, prepared once before the workers start).
"""
