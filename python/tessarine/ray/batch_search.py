"""search_batch over the shards.

With several shards a batch takes two rounds: every shard answers only the
ids and scores of its results (see batch_columns), the coordinator keeps the
k best of each query, and then asks each shard for the texts and metadata of
its winners alone, from the results it held for the call (held_batches), so
a write between the rounds changes nothing. A single shard answers
everything in one round.
"""

from __future__ import annotations

import uuid
from typing import TYPE_CHECKING

import numpy as np
import ray

from tessarine import SearchResult
from tessarine.ray import batch_columns, merging
from tessarine.ray.fanout import gather
from tessarine.ray.wire import decode

if TYPE_CHECKING:
    from tessarine.ray.coordinator import ShardedTessarine


def search_batch(db: "ShardedTessarine", collection: str, query_embeddings, kwargs: dict
                 ) -> list[list[SearchResult]]:
    k = kwargs["k"]
    if db.num_shards > 1:
        # Ids and scores first; then only the winners' texts and metadata.
        token = uuid.uuid4().hex
        ranked = search_round(db, collection, query_embeddings, kwargs, token)
        counts, shards, positions = merging.best_of_batches(ranked, k)
        documents = db._on([(shard, "held_documents", (token, positions[shards == shard]))
                            for shard in range(db.num_shards)])
        if all(part is not None for part in documents):
            return _results(ranked, counts, shards, positions, documents)
        # A shard restarted, or held too many other calls meanwhile.
    answers = search_round(db, collection, query_embeddings, kwargs, None)
    ranked = [answer[:3] for answer in answers]
    if db.num_shards == 1:  # nothing to merge: the shard's order, ties included
        counts, scores, _ = ranked[0]
        shards, positions = np.zeros(len(scores), dtype=np.int64), np.arange(len(scores))
    else:
        counts, shards, positions = merging.best_of_batches(ranked, k)
    documents = []
    for shard, (_, _, _, texts, metadata) in enumerate(answers):
        picked = positions[shards == shard].tolist()
        documents.append(([texts[p] for p in picked], [metadata[p] for p in picked]))
    return _results(ranked, counts, shards, positions, documents)


def search_round(db: "ShardedTessarine", collection: str, queries, kwargs: dict,
                 token: str | None) -> list:
    """Every shard's answer to search_batch: ranked columns, held under
    `token`, or with texts and metadata too when `token` is None."""
    handles = db._live()
    queries = ray.put(queries)  # sent once, read by every shard
    return gather([(shard, lambda h=handles[shard]:
                    h.search_batch.remote(collection, queries, kwargs, token))
                   for shard in range(db.num_shards)], db._timeout, decode)


def _results(ranked: list, counts, shards, positions, documents: list
             ) -> list[list[SearchResult]]:
    """The SearchResults of the winners (see merging.best_of_batches) from the
    shards' ranked columns and each shard's winners' (texts, metadata)."""
    offsets = np.cumsum([0] + [len(scores) for _, scores, _ in ranked])
    everywhere = offsets[shards] + positions
    ids = "".join(ids for _, _, ids in ranked)
    scores = np.concatenate([scores for _, scores, _ in ranked])[everywhere].tolist()
    # documents hold the winners shard by shard: where each winner is in them
    where = np.empty(len(shards), dtype=np.int64)
    where[np.argsort(shards, kind="stable")] = np.arange(len(shards))
    where = where.tolist()
    texts = [text for part, _ in documents for text in part]
    metadata = [meta for _, part in documents for meta in part]
    return batch_columns.results(counts, batch_columns.ids_at(ids, everywhere), scores,
                                 [texts[w] for w in where], [metadata[w] for w in where])
