"""Writing a Ray Dataset into a sharded collection.

Rows have the columns `text` and `embedding`, and optionally `id` and
`metadata` (a dict; None values, which Arrow gives for keys another row has,
are left out). A row without an id gets one derived from its content (a
version-5 UUID of its text, float32 embedding and metadata), so that writing
the same rows again, or a retried write task, changes nothing.
"""

from __future__ import annotations

import json
import uuid
from collections.abc import Iterable
from typing import Any

import numpy as np
from ray.data import Datasink
from ray.data.block import Block, BlockAccessor

_CONTENT_IDS = uuid.UUID("4d1f0c7e-2b5a-4c9e-9f3d-6a8b7c5e1d20")


def _content_id(text: str, embedding: np.ndarray, metadata: dict) -> str:
    content = b"\0".join([text.encode(), embedding.tobytes(),
                          json.dumps(metadata, sort_keys=True).encode()])
    return str(uuid.uuid5(_CONTENT_IDS, content.hex()))


def row_document(row: Any) -> dict:
    """The batch_upsert item of one dataset row."""
    text = str(row["text"])
    embedding = np.asarray(row["embedding"], dtype=np.float32)
    metadata = row.get("metadata") if "metadata" in row else None
    metadata = {str(k): _plain(v) for k, v in (metadata or {}).items() if v is not None}
    id = row.get("id") if "id" in row else None
    if id is None:
        id = _content_id(text, embedding, metadata)
    return {"id": str(id), "text": text, "embedding": embedding, "metadata": metadata}


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


class TessarineDatasink(Datasink[int]):
    """A Ray Data sink upserting rows into `collection` of a ShardedTessarine,
    `batch_size` rows per call, grouped by shard."""

    def __init__(self, db, collection: str, batch_size: int = 1000) -> None:
        self.db = db
        self.collection = collection
        self.batch_size = batch_size

    def get_name(self) -> str:
        return "Tessarine"

    def write(self, blocks: Iterable[Block], ctx) -> int:
        written = 0
        batch: list[dict] = []
        for block in blocks:
            for row in BlockAccessor.for_block(block).iter_rows(public_row_format=True):
                batch.append(row_document(row))
                if len(batch) >= self.batch_size:
                    written += len(self.db.batch_upsert(self.collection, batch))
                    batch = []
        if batch:
            written += len(self.db.batch_upsert(self.collection, batch))
        return written


def write_dataset(dataset, db, collection: str, batch_size: int = 1000) -> None:
    """Upserts the rows of a ray.data.Dataset into `collection` of `db`."""
    dataset.write_datasink(TessarineDatasink(db, collection, batch_size))
