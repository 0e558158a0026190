"""Tessarine on Ray: one database sharded over many processes and machines,
answering as one Tessarine holding every document would.

    pip install "tessarine[ray]"
"""

from tessarine.ray.coordinator import ShardedTessarine
from tessarine.ray.errors import ShardUnavailableError
from tessarine.ray.routing import shard_of

__all__ = ["ShardedTessarine", "ShardUnavailableError", "shard_of"]
