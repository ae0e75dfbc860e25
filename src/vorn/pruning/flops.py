"""An exact FLOP count for pruned copies, without tracing them: the public
face of :mod:`vorn.pruning.counting`, where the count and its preparation live."""

from vorn.pruning.counting.fast import (
    FastFlopCounter as FastFlopCounter,
    FlopCountFallbackWarning as FlopCountFallbackWarning,
    fast_flop_count as fast_flop_count,
    preparing_on as preparing_on,
)

__all__ = ["FastFlopCounter", "FlopCountFallbackWarning", "fast_flop_count"]
