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

from fractions import Fraction
from math import gcd, lcm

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


def tied_classes(width, ties, fixed, partitions):
    """Units of channels that must also go together, or None if none fits.

    ``ties`` lists sets of channels that go together (the positions a
    channel shuffle interleaves); the tied sets they form are *atoms*.
    Every part of each of ``partitions`` must lose equally many channels,
    and atoms differ in how many channels they hold in each part, so a unit
    combines several atoms: ``k_c`` of each class ``c`` of atoms alike in
    every part, with the ``k_c`` balancing every partition. Returns
    ``(atom_of, classes)``: the atom of each channel, and classes of atoms,
    all as long as the number of units; a unit takes one atom of each.
    Atoms holding a ``fixed`` channel, and atoms no unit needs, always stay.
    """
    atom_of = _tied_sets(width, ties)
    atoms = int(atom_of.max()) + 1
    held = [np.bincount(atom_of, minlength=atoms)]
    imbalance = []
    for partition in partitions:
        counts = [np.bincount(atom_of[partition.parts == part], minlength=atoms) for part in range(partition.parts.max() + 1)]
        held += counts
        imbalance += [count - counts[0] for count in counts[1:]]
    movable = np.ones(atoms, dtype=bool)
    movable[atom_of[fixed]] = False
    free = np.flatnonzero(movable)
    if len(free) == 0:
        return None
    _, first, kind = np.unique(np.stack(held, 1)[free], axis=0, return_index=True, return_inverse=True)
    alike = [free[kind.reshape(-1) == k] for k in range(len(first))]
    found = _atoms_per_unit(
        [[int(row[free[i]]) for row in imbalance] for i in first], [len(a) for a in alike], [int(held[0][free[i]]) for i in first]
    )
    if found is None:
        return None
    units, per_unit = found
    classes = tuple(alike[c][r * units : (r + 1) * units] for c, k in per_unit for r in range(k))
    return atom_of, classes


def _tied_sets(width, ties):
    """Index of the tied set of every channel, numbered in channel order."""
    parent = np.arange(width)

    def root(channel):
        while parent[channel] != channel:
            parent[channel] = parent[parent[channel]]
            channel = parent[channel]
        return channel

    for tied in ties:
        first = root(tied[0])
        for channel in tied[1:]:
            parent[root(channel)] = first
    roots = np.array([root(c) for c in range(width)])
    _, index = np.unique(roots, return_inverse=True)
    first_seen = np.full(index.max() + 1, width)
    np.minimum.at(first_seen, index, np.arange(width))
    return np.argsort(np.argsort(first_seen))[index]


def _atoms_per_unit(imbalances, available, sizes):
    """``(units, [(class, atoms of it per unit)])`` covering the most channels.

    A unit's atom counts must cancel every imbalance: they lie in the
    kernel of the imbalance matrix. Where that kernel is one non-negative
    direction, its smallest integer vector is the unit. Classes with the
    fewest atoms are given up one by one (their atoms stay) while no such
    direction exists, as the odd atoms straddling a split are.
    """
    active = sorted(range(len(available)), key=lambda c: (-available[c], c))
    best = None
    while active:
        basis = _kernel([imbalances[c] for c in active])
        if not basis:
            break
        if len(basis) == 1:
            direction = basis[0]
            if min(direction) < 0 < max(direction):
                break  # no smaller set of classes has a non-negative unit either
            counts = _smallest_integers(direction)
            used = [(c, k) for c, k in zip(active, counts) if k]
            units = min(available[c] // k for c, k in used)
            covered = units * sum(k * sizes[c] for c, k in used)
            if units and (best is None or covered > best[0]):
                best = (covered, units, sorted(used))
        active.pop()
    return None if best is None else best[1:]


def _kernel(columns):
    """A basis, in exact fractions, of the x with sum_c x[c] * columns[c] = 0."""
    rows = [[Fraction(column[r]) for column in columns] for r in range(len(columns[0]))]
    pivots = []
    for c in range(len(columns)):
        pivot = next((r for r in range(len(pivots), len(rows)) if rows[r][c] != 0), None)
        if pivot is None:
            continue
        top = len(pivots)
        rows[top], rows[pivot] = rows[pivot], rows[top]
        rows[top] = [value / rows[top][c] for value in rows[top]]
        for r in range(len(rows)):
            if r != top and rows[r][c] != 0:
                factor = rows[r][c]
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[top])]
        pivots.append(c)
    basis = []
    for free in (c for c in range(len(columns)) if c not in pivots):
        vector = [Fraction(0)] * len(columns)
        vector[free] = Fraction(1)
        for row, pivot in zip(rows, pivots):
            vector[pivot] = -row[free]
        basis.append(vector)
    return basis


def _smallest_integers(direction):
    """The smallest non-negative integer multiple of a non-negative or non-positive direction."""
    scale = lcm(*(value.denominator for value in direction))
    integers = [abs(int(value * scale)) for value in direction]
    divisor = gcd(*integers)
    return [value // divisor for value in integers]
