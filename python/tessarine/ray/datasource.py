"""Reading a sharded collection as a Ray Dataset: one read task per shard,
which pages through its shard with find(after=...)."""

from __future__ import annotations

import numpy as np
import pandas as pd
import ray.data
from ray.data.block import BlockMetadata
from ray.data.datasource import Datasource, ReadTask


class TessarineDatasource(Datasource):
    """The documents of `collection` matching `filter`: columns id, text,
    metadata (dicts) and, with include_embedding, embedding (float32)."""

    def __init__(self, db, collection: str, filter: dict | None = None,
                 include_embedding: bool = False, page_size: int = 1000) -> None:
        super().__init__()
        self.db = db
        self.collection = collection
        self.filter = filter
        self.include_embedding = include_embedding
        self.page_size = page_size
        db.count(collection, filter)  # a bad collection or filter fails here, not in a task

    def get_name(self) -> str:
        return "Tessarine"

    def estimate_inmemory_data_size(self) -> int | None:
        return None

    def get_read_tasks(self, parallelism: int, per_task_row_limit: int | None = None,
                       data_context=None) -> list[ReadTask]:
        return [ReadTask(self._reader(shard),
                         BlockMetadata(num_rows=None, size_bytes=None, exec_stats=None,
                                       input_files=None),
                         per_task_row_limit=per_task_row_limit)
                for shard in range(self.db.num_shards)]

    def _reader(self, shard: int):
        db, collection, filter = self.db, self.collection, self.filter
        include_embedding, page_size = self.include_embedding, self.page_size

        def read():
            after = None
            while True:
                page = db._find_on_shard(shard, collection, filter, page_size,
                                         include_embedding, after)
                if not page:
                    return
                after = page[-1]["id"]
                columns = {"id": [d["id"] for d in page], "text": [d["text"] for d in page],
                           "metadata": [d["metadata"] for d in page]}
                if include_embedding:
                    columns["embedding"] = [np.asarray(d["embedding"], dtype=np.float32)
                                            for d in page]
                yield pd.DataFrame(columns)

        return read


def read_collection(db, collection: str, filter: dict | None = None,
                    include_embedding: bool = False) -> "ray.data.Dataset":
    """The documents of `collection` as a ray.data.Dataset."""
    return ray.data.read_datasource(TessarineDatasource(db, collection, filter,
                                                        include_embedding))
