"""The runs: one search from the unpruned model to the files a user keeps
(``run``), and a sweep, one search per target on one model (``sweep``).

Imports every concern below it (``engine``, ``counting``, ``pools``,
``guided``, ``outputs``); only ``cli``, ``demo`` and the public face import it.
"""
