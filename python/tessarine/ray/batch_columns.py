"""A shard's search_batch answer in columns, and the results built from them.

A batch's results travel as a few large objects rather than one tuple per
result, which is what pickling and unpickling pay for: per query the number
of results (an int32 array), every result's score (a float32 array: the
scores are float32 numbers) and id (one string of 36-character UUIDs, the
form results carry), and, where asked for, their texts and metadata (two
lists). Results are in query order, then in each query's rank order.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from tessarine import SearchResult
from tessarine._tessarine import _search_result

ID_LENGTH = 36

# (counts, scores, ids)
Ranked = tuple[np.ndarray, np.ndarray, str]


def ranked(batch: list[list[SearchResult]]) -> tuple[Ranked, list[SearchResult]]:
    """The ranked columns of a search_batch answer, and its results in one list."""
    flat = [result for results in batch for result in results]
    counts = np.fromiter(map(len, batch), dtype=np.int32, count=len(batch))
    scores = np.fromiter((result.score for result in flat), dtype=np.float32, count=len(flat))
    return (counts, scores, "".join([result.id for result in flat])), flat


def documents(results: Sequence[SearchResult]) -> tuple[list[str], list[dict]]:
    return [result.text for result in results], [result.metadata for result in results]


def ids_at(ids: str, positions: np.ndarray) -> list[str]:
    """The ids at `positions` of a column of ids."""
    return [ids[start:start + ID_LENGTH] for start in (positions * ID_LENGTH).tolist()]


def results(counts: np.ndarray, ids: list[str], scores: list[float], texts: list[str],
            metadata: list[dict]) -> list[list[SearchResult]]:
    """Per query, its results from the columns of every result in order."""
    flat = list(map(_search_result, ids, texts, metadata, scores))
    ends = np.cumsum(counts).tolist()
    return [flat[start:end] for start, end in zip([0] + ends[:-1], ends)]
