"""Gates whose channels must go in equal numbers from several parts.

Some layouts stay valid only if certain parts of a gate's channels lose the
same number of channels: the groups of a grouped convolution, the pieces of a
``chunk(2)`` in ``forward()``, the slices that several convolutions produce
before a residual addition. A *partition* assigns each of the gate's root
channels a part (-1 where it does not apply). The channels that agree on
every partition form a class; when all classes are equally large, a label
stands for one channel of every class, and removing any set of labels takes
the same number of channels from every part of every partition.
"""

import numpy as np

NOT_APPLICABLE = -1


class Partition:
    """Part of each root channel, built up from (root channel, part) pairs."""

    def __init__(self, width, description):
        self.parts = np.full(width, NOT_APPLICABLE, dtype=np.int64)
        self.description = description
        self.consistent = True

    def assign(self, channels, parts):
        channels, parts = np.asarray(channels, dtype=np.int64), np.asarray(parts, dtype=np.int64)
        previous = self.parts[channels]
        clash = (previous != NOT_APPLICABLE) & (previous != parts)
        # a channel read twice in different parts cannot lose "the same number" in each
        if clash.any() or len(np.unique(channels)) != len(set(zip(channels.tolist(), parts.tolist()))):
            self.consistent = False
        self.parts[channels] = parts


def equal_classes(fixed, partitions):
    """The classes of the free channels, or None when they differ in size.

    ``fixed`` marks the root channels that must all stay.
    """
    free = np.flatnonzero(~fixed)
    if len(free) == 0:
        return None
    if not partitions:
        return (free,)
    keys = np.stack([partition.parts[free] for partition in partitions], axis=1)
    _, inverse = np.unique(keys, axis=0, return_inverse=True)
    inverse = inverse.reshape(-1)
    counts = np.bincount(inverse)
    if counts.min() != counts.max():
        return None
    return tuple(free[inverse == index] for index in range(len(counts)))


def paired_by_rank(classes, scores, aligned=False):
    """Label positions -> root channels: row ``p`` lists class ``p`` from least
    to most important, so label ``j`` joins the ``j``-th least important
    channel of every class and its criterion only grows with ``j``. A gate
    of one class keeps its channels in order: label ``j`` is channel ``j``;
    so do ``aligned`` classes, whose columns are what must go together.
    """
    if len(classes) == 1 or aligned:
        return np.stack(classes)
    return np.stack([members[np.argsort(scores[members], kind="stable")] for members in classes])


def labels_touching(member, label_of):
    """Label positions whose channels a member has slices of."""
    positions = label_of[member.channels]
    return np.unique(positions[positions >= 0])


def label_positions(parts, width):
    """Root channel -> label position (-1 for channels no label removes)."""
    label_of = np.full(width, -1, dtype=np.int64)
    for row in parts:
        label_of[row] = np.arange(len(row))
    return label_of
