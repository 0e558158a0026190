"""search_batch over the shards.

With several shards a batch takes two rounds: every shard answers only the
ids and scores of its results (see batch_columns), the coordinator keeps the
k best of each query, and then asks each shard for its winners alone, packed
(see wire.pack_results), from the results it held for the call (held_batches),
so a write between the rounds changes nothing. A single shard answers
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
from tessarine.ray.wire import decode, unpack_results

if TYPE_CHECKING:
    from tessarine.ray.coordinator import ShardedTessarine


def search_batch(db: "ShardedTessarine", collection: str, query_embeddings, kwargs: dict
                 ) -> list[list[SearchResult]]:
    k = kwargs["k"]
    if db.num_shards > 1:
        # Ids and scores first; then only the winners.
        token = uuid.uuid4().hex
        ranked = search_round(db, collection, query_embeddings, kwargs, token)
        counts, shards, positions = merging.best_of_batches(ranked, k)
        winners = db._on([(shard, "held_documents", (token, positions[shards == shard]))
                          for shard in range(db.num_shards)])
        if all(packed is not None for packed in winners):
            return _results(counts, shards, [unpack_results(packed) for packed in winners])
        # A shard restarted, or held too many other calls meanwhile.
    answers = search_round(db, collection, query_embeddings, kwargs, None)
    everything = [unpack_results(packed) for *_, packed in answers]
    if db.num_shards == 1:  # nothing to merge: the shard's order, ties included
        return batch_columns.per_query(answers[0][0], everything[0])
    counts, shards, positions = merging.best_of_batches([answer[:3] for answer in answers], k)
    return _results(counts, shards, [[results[p] for p in positions[shards == shard].tolist()]
                                     for shard, results in enumerate(everything)])


def search_round(db: "ShardedTessarine", collection: str, queries, kwargs: dict,
                 token: str | None) -> list:
    """Every shard's answer to search_batch: ranked columns, held under
    `token`, or with every result packed too when `token` is None."""
    handles = db._live()
    queries = ray.put(queries)  # sent once, read by every shard
    return gather([(shard, lambda h=handles[shard]:
                    h.search_batch.remote(collection, queries, kwargs, token))
                   for shard in range(db.num_shards)], db._timeout, decode)


def _results(counts, shards, winners: list[list[SearchResult]]) -> list[list[SearchResult]]:
    """Per query its results, from the winners (see merging.best_of_batches:
    their shards in query and rank order) and each shard's winners in that
    order."""
    # winners hold them shard by shard: where each winner is in them
    where = np.empty(len(shards), dtype=np.int64)
    where[np.argsort(shards, kind="stable")] = np.arange(len(shards))
    every = [result for part in winners for result in part]
    return batch_columns.per_query(counts, [every[w] for w in where.tolist()])
