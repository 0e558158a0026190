"""Tessarine on Ray: one database sharded over many processes and machines,
answering as one Tessarine holding every document would.

    pip install "tessarine[ray]"
"""

from tessarine.ray.coordinator import ShardedTessarine
from tessarine.ray.datasink import TessarineDatasink, write_dataset
from tessarine.ray.datasource import TessarineDatasource, read_collection
from tessarine.ray.errors import ShardUnavailableError
from tessarine.ray.routing import shard_of

__all__ = ["ShardedTessarine", "ShardUnavailableError", "TessarineDatasink",
           "TessarineDatasource", "read_collection", "shard_of", "write_dataset"]
