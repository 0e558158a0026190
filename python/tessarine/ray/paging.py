"""find across shards.

The order is shard 0's documents, then shard 1's, and so on; within a shard,
the order in which it stored them (the order of `Tessarine.find`). Every
document lives on exactly one shard, so it appears exactly once across pages.
`after=id` continues on the shard owning `id`, right after it, and then
through the following shards.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from tessarine.ray.routing import parse_id, shard_of_bytes

# find_page(shard, filter, limit, offset, include_embedding, after) -> (page, offset used)
FindPage = Callable[[int, Any, Any, Any, bool, Any], tuple[list[dict], int]]


def find_across(num_shards: int, find_page: FindPage, reproduce: Callable[[], Any], filter,
                limit, offset, include_embedding, after) -> list[dict]:
    start = 0
    if after is not None:
        raw = parse_id(after)
        if raw is None:
            reproduce()  # raises what one database raises for this `after`
            raise ValueError(f"invalid UUID: {after!r}")
        start = shard_of_bytes(raw, num_shards)
    documents: list[dict] = []
    for shard in range(start, num_shards):
        page, used = find_page(shard, filter, limit, offset, include_embedding,
                               after if shard == start else None)
        documents.extend(page)
        offset -= used
        if limit is not None:
            limit -= len(page)
            if limit <= 0:
                break
    return documents
