"""The native module as the toolkit uses it, with one owner: its hooks
(``hooks``: one typed object of the parts a search stands in for), their
installation and the one-thread-at-a-time rule (``native``, the only file
that imports the module), and the search's bounds as the module holds them
now (``bounds``).

Imports the errors and, in ``native``, the module itself; nothing of the
toolkit above it, so that the analysis can ask ``bounds`` for them.
"""
