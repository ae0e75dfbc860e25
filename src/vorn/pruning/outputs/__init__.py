"""What a run hands back, writes, checks and shows: its results and a
sweep's (``results``), its files (``files``: configuration.yaml, sweep.csv),
its charts (``charts``), its progress and summaries (``report``), the checks
of what it is given before anything slow (``checks``), its output folder
held against a second run (``folder_lock``) and its files put there all
together or not at all (``staging``).

Imports ``engine.bounds`` and the public faces below it; the search on data
only for its types.
"""
