"""Merging the shards' ranked lists into the list one database would give.

A shard answers its results packed (see wire.pack_results), or columns for
a batch (see batch_columns). Every shard scores with the same figures (vector
distances need none; BM25 gets the corpus statistics summed over all
shards), so the best k of the union, by score and then by id, are the
single node's best k.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterable, Sequence

import numpy as np

from tessarine import SearchResult


def _rank(result: SearchResult) -> tuple[float, str]:
    return -result.score, result.id


def best(lists: Iterable[Sequence[SearchResult]], k: int) -> list[SearchResult]:
    """The k best results of the shards' lists (a bounded heap)."""
    lists = [results for results in lists if results]
    if len(lists) == 1:
        return list(lists[0][:k])
    return heapq.nsmallest(k, (result for results in lists for result in results), key=_rank)


def best_of_batches(answers: Sequence[tuple[np.ndarray, np.ndarray, str]], k: int
                    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The k best results of each query over the shards' ranked columns
    (counts, scores, ids), by score and then by id: per query the number of
    winners, and per winner (in query order, then rank order) its shard and
    its position in that shard's columns."""
    queries = len(answers[0][0])
    width = max(1, *(int(counts.max(initial=0)) for counts, _, _ in answers))
    shape = (queries, len(answers) * width)
    # Sort keys per query, one column per shard and rank: a padding cell
    # sorts after every result.
    padding = np.ones(shape, dtype=bool)
    negated = np.zeros(shape, dtype=np.float32)
    id_high = np.zeros(shape, dtype=np.uint64)
    id_low = np.zeros(shape, dtype=np.uint64)
    starts = np.zeros((len(answers), queries), dtype=np.int64)
    for shard, (counts, scores, ids) in enumerate(answers):
        starts[shard] = np.cumsum(counts) - counts
        rows = np.repeat(np.arange(queries), counts)
        columns = shard * width + np.arange(len(scores)) - np.repeat(starts[shard], counts)
        padding[rows, columns] = False
        negated[rows, columns] = -scores
        # Canonical UUIDs order as their 16 bytes do, two big-endian words.
        words = np.frombuffer(bytes.fromhex(ids.replace("-", "")), dtype=">u8").reshape(-1, 2)
        id_high[rows, columns] = words[:, 0]
        id_low[rows, columns] = words[:, 1]
    order = np.lexsort((id_low, id_high, negated, padding), axis=1)[:, :k]
    won = ~np.take_along_axis(padding, order, axis=1)
    chosen = order[won]
    shards = chosen // width
    positions = starts[shards, np.nonzero(won)[0]] + chosen % width
    return won.sum(axis=1), shards, positions


def sum_term_stats(parts: Sequence[dict]) -> dict:
    """The corpus statistics of all shards together."""
    terms: dict[str, int] = {}
    for part in parts:
        for term, documents in part["terms"].items():
            terms[term] = terms.get(term, 0) + documents
    return {"documents": sum(part["documents"] for part in parts),
            "total_length": sum(part["total_length"] for part in parts),
            "terms": terms}
