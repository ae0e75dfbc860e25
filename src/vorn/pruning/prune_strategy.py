"""Channel importance per gate (not implemented yet)."""


def get_criteria_label_dict(pruning_info):
    """Gate name -> {"criteria": ..., "label": ...} (not implemented yet)."""
    raise NotImplementedError("get_criteria_label_dict is not implemented yet")
