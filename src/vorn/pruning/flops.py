"""Exact FLOP counts for pruned copies and search candidates, without tracing
them: the public face of :mod:`vorn.pruning.counting`, where the counts and
their preparation live."""

from vorn.pruning.counting.fast import (
    FastFlopCounter as FastFlopCounter,
    FlopCountFallbackWarning as FlopCountFallbackWarning,
    fast_flop_count as fast_flop_count,
    preparing_on as preparing_on,
)
from vorn.pruning.counting.from_channels import (
    ConfigCountFallbackWarning as ConfigCountFallbackWarning,
    ConfigFlopCounter as ConfigFlopCounter,
    CountMismatchError as CountMismatchError,
    config_flop_count as config_flop_count,
)

__all__ = [
    "ConfigCountFallbackWarning", "ConfigFlopCounter", "CountMismatchError", "FastFlopCounter",
    "FlopCountFallbackWarning", "config_flop_count", "fast_flop_count",
]
