"""Tessarine on Ray: one database sharded over many processes and machines,
answering as one Tessarine holding every document would.

    pip install "tessarine[ray]"

The Ray Data connectors (write_dataset, read_collection, TessarineDatasink,
TessarineDatasource) are imported on first use: Ray Data is slow to import.
"""

from tessarine.ray.coordinator import ShardedTessarine
from tessarine.ray.errors import ShardUnavailableError
from tessarine.ray.routing import shard_of

__all__ = ["ShardedTessarine", "ShardUnavailableError", "TessarineDatasink",
           "TessarineDatasource", "read_collection", "shard_of", "write_dataset"]

_RAY_DATA = {"TessarineDatasink": "datasink", "write_dataset": "datasink",
             "TessarineDatasource": "datasource", "read_collection": "datasource"}


def __getattr__(name: str):
    if name in _RAY_DATA:
        import importlib

        return getattr(importlib.import_module(f"tessarine.ray.{_RAY_DATA[name]}"), name)
    raise AttributeError(f"module 'tessarine.ray' has no attribute {name!r}")
