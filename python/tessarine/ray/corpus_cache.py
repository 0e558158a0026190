"""Corpus figures of recent query terms, so that a keyword or hybrid search
over several shards takes one round instead of two.

BM25 scores with figures of the whole corpus: its document count, its total
length and each query term's document frequency, summed over the shards.
Gathering them is a round trip to every shard before the search itself. The
coordinator keeps the figures it gathered together with every shard's
generation at the time (see Shard.generation: its process's id and a count
of the writes it began and ended). A search sent with kept figures carries
each shard's generation, and a shard whose generation has moved answers
"stale" instead of scoring, so kept figures never score after a write that
could have changed them; the coordinator then gathers them afresh.

A collection that nothing writes to is worth keeping whole: when figures
must be gathered again while every shard is still at the generation of the
last gathering, the shards hand over their whole vocabularies
(vocabulary_stats) instead of the query's terms. From then on a term missing
from the kept figures is in no document, and every keyword or hybrid search
takes one round until a shard changes.

The terms of a query come from an empty in-memory collection's term_stats:
the same tokenizer the shards run, without asking them.
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from dataclasses import dataclass, field

from tessarine import Tessarine
from tessarine.ray import merging

# Terms kept per collection from single queries; past this the collection's
# figures start over. Whole vocabularies are kept up to MAX_WHOLE_TERMS.
MAX_TERMS = 100_000
MAX_WHOLE_TERMS = 1_000_000


@dataclass
class _Figures:
    generations: tuple
    documents: int
    total_length: int
    terms: dict[str, int] = field(default_factory=dict)
    whole: bool = False  # every term of the collection: an absent one is in no document


class CorpusCache:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._collections: dict[str, _Figures] = {}
        self._tokenizer: Tessarine | None = None

    def query_terms(self, query_text) -> list[str] | None:
        """The terms BM25 scores `query_text` by; None for a value that is
        not a text (the shards report it)."""
        if type(query_text) is not str:
            return None
        with self._lock:
            if self._tokenizer is None:
                self._tokenizer = Tessarine(threads=1)
                self._tokenizer.create_collection("terms", 1)
            tokenizer = self._tokenizer
        return list(tokenizer.term_stats("terms", query_text)["terms"])

    def lookup(self, collection: str, terms: Sequence[str]) -> tuple[dict, tuple] | None:
        """The summed figures for `terms` and the shards' generations they
        hold at; None unless every term is kept."""
        with self._lock:
            figures = self._collections.get(collection)
            if figures is None:
                return None
            if figures.whole:
                kept = {term: figures.terms.get(term, 0) for term in terms}
            else:
                try:
                    kept = {term: figures.terms[term] for term in terms}
                except KeyError:
                    return None
            return ({"documents": figures.documents, "total_length": figures.total_length,
                     "terms": kept}, figures.generations)

    def unchanged_since(self, collection: str) -> tuple | None:
        """The shards' generations at the last gathering of figures that are
        not whole: a shard still there hands over its whole vocabulary."""
        with self._lock:
            figures = self._collections.get(collection)
            return None if figures is None or figures.whole else figures.generations

    def store(self, collection: str, parts: Sequence[dict], generations: tuple,
              query_terms: Sequence[str], whole: bool = False) -> dict:
        """Keeps the shards' term_stats read at `generations` (`whole`: every
        part is a whole vocabulary); returns their sum for `query_terms`."""
        summed = merging.sum_term_stats(parts)
        terms = summed["terms"]
        for_query = {term: terms.get(term, 0) for term in query_terms}
        whole = whole and len(terms) <= MAX_WHOLE_TERMS
        with self._lock:
            figures = self._collections.get(collection)
            if (whole or figures is None or figures.generations != generations
                    or len(figures.terms) + len(for_query) > MAX_TERMS):
                figures = _Figures(generations, summed["documents"], summed["total_length"],
                                   whole=whole)
                self._collections[collection] = figures
            # Only whole parts name terms beyond the query's, and only all of
            # them together count every document holding such a term.
            figures.terms.update(terms if whole else for_query)
        return {"documents": summed["documents"], "total_length": summed["total_length"],
                "terms": for_query}

    def forget(self, collection: str, generations: tuple) -> None:
        """Drops the collection's figures if they are those read at `generations`."""
        with self._lock:
            figures = self._collections.get(collection)
            if figures is not None and figures.generations == generations:
                del self._collections[collection]
