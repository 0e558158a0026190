"""Merging the shards' ranked lists into the list one database would give.

A shard answers (score, id, text, metadata) tuples. Every shard scores with
the same figures (vector distances need none; BM25 gets the corpus
statistics summed over all shards), so the best k of the union, by score
and then by id, are the single node's best k.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterable, Sequence

from tessarine import SearchResult
from tessarine._tessarine import _search_result

Ranked = tuple[float, str, str, dict]


def _rank(entry: Ranked) -> tuple[float, str]:
    return -entry[0], entry[1]


def best(lists: Iterable[Sequence[Ranked]], k: int) -> list[Ranked]:
    """The k best entries of the shards' lists (a bounded heap)."""
    lists = [entries for entries in lists if entries]
    if len(lists) == 1:
        return list(lists[0][:k])
    return heapq.nsmallest(k, (entry for entries in lists for entry in entries), key=_rank)


def results(entries: Iterable[Ranked]) -> list[SearchResult]:
    return [_search_result(id, text, metadata, score) for score, id, text, metadata in entries]


def sum_term_stats(parts: Sequence[dict]) -> dict:
    """The corpus statistics of all shards together."""
    terms: dict[str, int] = {}
    for part in parts:
        for term, documents in part["terms"].items():
            terms[term] = terms.get(term, 0) + documents
    return {"documents": sum(part["documents"] for part in parts),
            "total_length": sum(part["total_length"] for part in parts),
            "terms": terms}
