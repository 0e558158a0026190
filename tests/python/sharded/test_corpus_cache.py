"""The coordinator's kept corpus figures, without Ray: what a lookup may
answer from them after gatherings of single queries and of whole
vocabularies."""

from tessarine.ray.corpus_cache import CorpusCache

GENERATIONS = (("a", 0), ("b", 0))


def part(documents, total_length, terms):
    return {"documents": documents, "total_length": total_length, "terms": terms}


def test_whole_vocabularies_answer_any_terms_and_partial_ones_only_their_own():
    cache = CorpusCache()
    assert cache.unchanged_since("c") is None
    summed = cache.store("c", [part(2, 6, {"fig": 1}), part(3, 9, {"fig": 2})], GENERATIONS,
                         ["fig"])
    assert summed == part(5, 15, {"fig": 3})
    assert cache.unchanged_since("c") == GENERATIONS
    assert cache.lookup("c", ["fig", "kiwi"]) is None

    # One shard sent its whole vocabulary, the other only the query's terms:
    # "kiwi"'s sum would lack the second shard, so only the query's terms
    # are kept.
    mixed = [part(2, 6, {"fig": 1, "kiwi": 1, "lime": 0}), part(3, 9, {"fig": 2, "lime": 1})]
    assert cache.store("c", mixed, GENERATIONS, ["lime", "fig"]) == part(5, 15,
                                                                         {"lime": 1, "fig": 3})
    assert cache.lookup("c", ["kiwi"]) is None
    assert cache.lookup("c", ["lime"]) == (part(5, 15, {"lime": 1}), GENERATIONS)

    whole = [part(2, 6, {"fig": 1, "kiwi": 1, "date": 0}), part(3, 9, {"fig": 2, "lime": 1})]
    assert cache.store("c", whole, GENERATIONS, ["date"], whole=True) == part(5, 15, {"date": 0})
    assert cache.unchanged_since("c") is None  # nothing more to ask for
    assert cache.lookup("c", ["kiwi", "plum"]) == (part(5, 15, {"kiwi": 1, "plum": 0}),
                                                   GENERATIONS)

    cache.forget("c", GENERATIONS)
    assert cache.lookup("c", ["kiwi"]) is None
