"""A shard's search_batch answer in columns, and the results built from them.

A batch's results travel as a few large objects rather than one tuple per
result, which is what pickling and unpickling pay for: per query the number
of results (an int32 array), every result's score (a float32 array: the
scores are float32 numbers) and id (one string of 36-character UUIDs, the
form results carry), and, where asked for, the results themselves, packed
(see wire.pack_results). Results are in query order, then in each
query's rank order.
"""

from __future__ import annotations

import numpy as np

from tessarine import SearchResult

# (counts, scores, ids)
Ranked = tuple[np.ndarray, np.ndarray, str]


def ranked(batch: list[list[SearchResult]]) -> tuple[Ranked, list[SearchResult]]:
    """The ranked columns of a search_batch answer, and its results in one list."""
    flat = [result for results in batch for result in results]
    counts = np.fromiter(map(len, batch), dtype=np.int32, count=len(batch))
    scores = np.fromiter((result.score for result in flat), dtype=np.float32, count=len(flat))
    return (counts, scores, "".join([result.id for result in flat])), flat


def per_query(counts: np.ndarray, flat: list[SearchResult]) -> list[list[SearchResult]]:
    """The results of each query from all of them in query order."""
    ends = np.cumsum(counts).tolist()
    return [flat[start:end] for start, end in zip([0] + ends[:-1], ends)]
