"""The bounds of the native search, read from the module's globals when asked.

The search draws how many channels a gate of ``c`` channels loses from
``1 .. H - 1``, with ``H = min(c - _MIN_CHANNELS_NUMBER, int(c * (1 -
_MIN_CHANNELS_FRACTION)))``, and reads both globals at every draw, so a
caller may rebind them. Every decision of the toolkit that depends on those
bounds asks here at the moment it decides, never a copy taken earlier.

The module's owner (:mod:`vorn.pruning.engine.native`) is imported when
first asked, not with this file: importing the module imports the
toolkit's public faces, which import this file.
"""

from typing import Iterable, Tuple

from vorn.pruning.errors import VornError

# The fixed weight of the squared relative distance to the target in the
# search's fitness; the module has no global for it, a test checks it against
# the module's own fitness.
FLOP_PENALTY = 1200.0

# The search's evaluations: its 200 initial individuals, then about 91 % of
# the 200 offspring of each of its 50 generations, which crossover or
# mutation changed.
EXPECTED_EVALUATIONS = 200 + 50 * 182

NUMBER, FRACTION = "_MIN_CHANNELS_NUMBER", "_MIN_CHANNELS_FRACTION"


class SearchBoundsError(VornError, ValueError):
    """The module's search bounds, as bound now, leave a gate nothing to draw
    or let the search empty it."""


def constants() -> Tuple[object, object]:
    """``(_MIN_CHANNELS_NUMBER, _MIN_CHANNELS_FRACTION)`` as the module holds them now."""
    from vorn.pruning.engine import native

    return native.constants()


def draw_limit(channels: int) -> int:
    """``H`` for a gate of ``channels``: the search removes fewer channels than this."""
    number, fraction = constants()
    return min(channels - number, int(channels * (1 - fraction)))  # type: ignore[operator]


def most_removed(channels: int) -> int:
    """The most channels the search removes from a gate of ``channels`` (0 where it draws nothing)."""
    return max(0, draw_limit(channels) - 1)


def least_searchable_channels(limit: int = 1 << 16) -> int:
    """The fewest channels a gate needs for the search to draw a removal for it."""
    return next((channels for channels in range(2, limit) if draw_limit(channels) >= 2), limit)


def check_gates(gates: Iterable[Tuple[str, int]]) -> None:
    """SearchBoundsError naming the first ``(name, channels)`` gate the search
    cannot draw for, or could draw every channel of, and the constant to blame."""
    number, fraction = constants()
    for name, channels in gates:
        by_number, by_fraction = channels - number, int(channels * (1 - fraction))  # type: ignore[operator]
        if min(by_number, by_fraction) < 2:
            blamed, value = (NUMBER, number) if by_number <= by_fraction else (FRACTION, fraction)
            raise SearchBoundsError(
                f"{blamed} is {value!r} but gate {name!r} has {channels} channels: "
                "the search has no removal to draw for it"
            )
        if min(by_number, by_fraction) - 1 >= channels:
            raise SearchBoundsError(
                f"{NUMBER} is {number!r} and {FRACTION} is {fraction!r}: the search could remove "
                f"all {channels} channels of gate {name!r}"
            )
