"""The user's model, as a run is given it: built by a factory named
``package.module:factory`` or ``path/file.py:factory``, or fetched with
``hub:OWNER/NAME[@REV]``, with a state_dict loaded into it (``load_model``);
the callable such a name gives (``load_factory``); and what keeps a
state_dict from fitting a model, in one line (``state_dict_mismatch``).

Every refusal of a name or file the caller gave is a ``ModelLoadError``,
whose message is one line. An error raised in the user's own code (the
factory, the module it lives in) is left as it is.
"""

from vorn.pruning.models.factories import ModelLoadError, load_factory, load_model
from vorn.pruning.models.weights import state_dict_mismatch

__all__ = ["ModelLoadError", "load_factory", "load_model", "state_dict_mismatch"]
