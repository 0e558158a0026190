"""Filters on every search path, and the hooks a coordinator over shards uses:
term_stats, bm25_stats, search_components, fuse, picklable results and
find(after=...)."""

import pickle
import random

import pytest

import tessarine
from tessarine import CollectionInfo, SearchResult, Tessarine

RED = {"must": [{"field": "color", "op": "eq", "value": "red"}]}


def doc_id(i):
    return f"00000000-0000-4000-8000-{i:012d}"


@pytest.fixture
def apples():
    """30 documents holding "apple", the shorter the better for BM25; the ten
    best are blue, the others red."""
    db = Tessarine()
    db.create_collection("c", 4, store_raw_vectors=True)
    rng = random.Random(5)
    db.batch_insert("c", [
        {"id": doc_id(i), "text": "apple" + " pad" * i,
         "embedding": [rng.uniform(-1, 1) for _ in range(4)],
         "metadata": {"i": i, "color": "blue" if i < 10 else "red"}}
        for i in range(30)])
    return db


def numbers(results):
    return [r.metadata["i"] for r in results]


# --- Filters on every path -------------------------------------------------------


def test_keyword_search_with_a_filter_excluding_the_best_matches(apples):
    everything = apples.search("c", query_text="apple", k=30)
    assert numbers(everything) == list(range(30))
    red = apples.search("c", query_text="apple", k=5, filter=RED)
    # The best red documents, scored as without the filter.
    assert red == everything[10:15]


def test_filtered_hybrid_search_fuses_the_best_k_of_both_sides(apples):
    query = [1.0, 0.0, 0.0, 0.0]
    lists = apples.search_components("c", query, "apple", k=5, filter=RED)
    assert lists["keyword"] == apples.search("c", query_text="apple", k=30)[10:15]
    assert lists["vector"] == apples.search("c", query_embedding=query, k=5, filter=RED)
    hybrid = apples.search("c", query, "apple", k=5, filter=RED)
    assert len(hybrid) == 5 and all(r.metadata["color"] == "red" for r in hybrid)
    # Keyword-only weight: the fused order is the filtered keyword order.
    keyword_led = apples.search("c", query, "apple", k=5, filter=RED,
                                fusion_method="linear", alpha=0.0)
    assert numbers(keyword_led)[:5] == [10, 11, 12, 13, 14]


# --- term_stats and bm25_stats -----------------------------------------------------


def test_term_stats_reports_what_bm25_counts():
    db = Tessarine()
    db.create_collection("c", 2)
    db.insert("c", "apple pie", [1.0, 0.0])
    db.insert("c", "apple tart with cherries", [0.0, 1.0])
    db.insert("c", "", [1.0, 1.0])  # no terms: counted, with length 0
    stats = db.term_stats("c", "Tart, apple and the APPLE durian")
    assert stats == {"documents": 3, "total_length": 5,
                     "terms": {"tart": 1, "apple": 2, "durian": 0}}
    assert db.term_stats("c", "the a") == {"documents": 3, "total_length": 5, "terms": {}}
    assert db.vocabulary_stats("c") == {"documents": 3, "total_length": 5, "terms": {
        "apple": 2, "pie": 1, "tart": 1, "cherries": 1}}
    for method, args in (("term_stats", ("apple",)), ("vocabulary_stats", ())):
        with pytest.raises(KeyError):
            getattr(db, method)("missing", *args)

    # Documents without terms count with length 0, so the total length may
    # be below the count; such figures are still accepted back.
    db.insert("c", "the of", [0.5, 0.5])
    db.insert("c", "?!", [0.5, 0.5])
    db.delete_many("c", filter={})
    db.insert("c", "apple", [1.0, 0.0])
    stats = db.term_stats("c", "apple")
    assert stats["total_length"] < stats["documents"]
    # Terms whose documents are all gone are no longer in the vocabulary.
    assert db.vocabulary_stats("c") == stats
    assert db.search("c", query_text="apple", bm25_stats=stats) == db.search("c", query_text="apple")


def test_own_term_stats_change_nothing(apples):
    query = [0.3, -0.2, 0.5, 0.1]
    for text in ("apple", "apple pad durian", "pad pad"):
        stats = apples.term_stats("c", text)
        for kwargs in ({}, {"filter": RED}, {"query_embedding": query},
                       {"query_embedding": query, "fusion_method": "linear", "filter": RED}):
            assert (apples.search("c", query_text=text, bm25_stats=stats, **kwargs)
                    == apples.search("c", query_text=text, **kwargs))
        assert (apples.search_components("c", query, text, bm25_stats=stats)
                == apples.search_components("c", query, text))


def test_shards_with_summed_term_stats_score_as_one_collection():
    rng = random.Random(9)
    words = ["apple", "pear", "plum", "fig", "kiwi", "lime", "date"]
    docs = [{"id": doc_id(i), "text": " ".join(rng.choices(words, k=rng.randint(0, 12))),
             "embedding": [rng.uniform(-1, 1) for _ in range(3)]} for i in range(120)]
    whole = Tessarine()
    whole.create_collection("c", 3)
    whole.batch_insert("c", docs)
    shards = [Tessarine(), Tessarine()]
    for n, shard in enumerate(shards):
        shard.create_collection("c", 3)
        shard.batch_insert("c", [d for i, d in enumerate(docs) if (i % 3 == 0) == (n == 0)])
    for text in ("apple", "fig kiwi fig", "lime date pear plum"):
        parts = [shard.term_stats("c", text) for shard in shards]
        summed = {"documents": sum(p["documents"] for p in parts),
                  "total_length": sum(p["total_length"] for p in parts),
                  "terms": {t: sum(p["terms"][t] for p in parts) for t in parts[0]["terms"]}}
        assert summed == whole.term_stats("c", text)
        vocabularies = [shard.vocabulary_stats("c")["terms"] for shard in shards]
        assert summed["terms"] == {t: sum(v.get(t, 0) for v in vocabularies)
                                   for t in summed["terms"]}
        expected = {r.id: r.score for r in whole.search("c", query_text=text, k=200)}
        found = {r.id: r.score for shard in shards
                 for r in shard.search("c", query_text=text, k=200, bm25_stats=summed)}
        assert found == expected  # the same float32 scores, bit for bit


@pytest.mark.parametrize("stats, message", [
    ({"documents": 3, "total_length": 9}, "missing key 'terms'"),
    ({"documents": 3, "total_length": 9, "terms": {}, "extra": 1}, "unexpected key 'extra'"),
    ({"documents": -1, "total_length": 9, "terms": {"apple": 0}}, "must not be negative"),
    ({"documents": 3, "total_length": 9, "terms": {"apple": -2}}, "must not be negative"),
    ({"documents": 3.0, "total_length": 9, "terms": {"apple": 1}}, "must be an int"),
    ({"documents": True, "total_length": 9, "terms": {"apple": 1}}, "must be an int"),
    ({"documents": 2**64, "total_length": 9, "terms": {"apple": 1}}, "beyond 2\\^64"),
    ({"documents": 3, "total_length": 9, "terms": [("apple", 1)]}, "terms must be a dict"),
    ({"documents": 3, "total_length": 9, "terms": {b"apple": 1}}, "str keys"),
    ({"documents": 3, "total_length": 9, "terms": {"apple": 4}}, "more than documents"),
    ({"documents": 9, "total_length": 3, "terms": {"apple": 4}}, "total_length"),
    ({"documents": 0, "total_length": 2, "terms": {"apple": 0}}, "documents is 0"),
    ({"documents": 3, "total_length": 9, "terms": {"pear": 1}}, "query term 'apple'"),
])
def test_malformed_bm25_stats_raise_value_error(apples, stats, message):
    for call in (lambda: apples.search("c", query_text="apple", bm25_stats=stats),
                 lambda: apples.search("c", [0.0] * 4, "apple", bm25_stats=stats),
                 lambda: apples.search_components("c", query_text="apple", bm25_stats=stats)):
        with pytest.raises(ValueError, match=message):
            call()
    if "query term" not in message:  # a vector search has no query terms to miss
        with pytest.raises(ValueError, match=message):
            apples.search_batch("c", [[0.0] * 4], bm25_stats=stats)


def test_bm25_stats_must_be_a_dict(apples):
    with pytest.raises(TypeError, match="bm25_stats"):
        apples.search("c", query_text="apple", bm25_stats=[3, 9, {}])
    stats = apples.term_stats("c", "apple")
    batch = apples.search_batch("c", [[0.1, 0.2, 0.3, 0.4]], bm25_stats=stats)
    assert batch == apples.search_batch("c", [[0.1, 0.2, 0.3, 0.4]])


# --- search_components and fuse ----------------------------------------------------


def test_search_components_lists_each_path(apples):
    query = [0.5, 0.5, 0.0, 0.0]
    keyword_only = apples.search_components("c", query_text="apple", k=3)
    assert keyword_only == {"vector": [], "keyword": apples.search("c", query_text="apple", k=3)}
    vector_only = apples.search_components("c", query, k=3, ef_search=100)
    assert vector_only == {"vector": apples.search("c", query, k=3), "keyword": []}
    assert apples.search_components("c", query, "apple", k=0) == {"vector": [], "keyword": []}
    with pytest.raises(ValueError, match="at least one of"):
        apples.search_components("c")
    with pytest.raises(KeyError):
        apples.search_components("missing", query_text="apple")
    with pytest.raises(ValueError):
        apples.search_components("c", [1.0, 2.0], "apple")


def test_fuse_of_the_components_is_the_hybrid_search():
    rng = random.Random(2024)
    words = ["red", "green", "blue", "apple", "pear", "tart", "pie", "jam"]
    db = Tessarine()
    db.create_collection("c", 6)
    # Few words and many duplicate texts: many equal BM25 and fused scores.
    db.batch_insert("c", [
        {"text": " ".join(rng.choices(words, k=rng.randint(1, 4))),
         "embedding": [rng.uniform(-1, 1) for _ in range(6)],
         "metadata": {"n": rng.randint(0, 9)}} for _ in range(300)])
    filters = [None, {"must": [{"field": "n", "op": "lt", "value": 3}]},
               {"must_not": [{"field": "n", "op": "in", "values": [1, 2, 3, 4]}]}]
    for trial in range(60):
        embedding = [rng.uniform(-1, 1) for _ in range(6)]
        text = " ".join(rng.choices(words, k=rng.randint(1, 3)))
        k = rng.choice([1, 3, 10, 40])
        f = rng.choice(filters)
        lists = db.search_components("c", embedding, text, k=k, filter=f)
        for method in ("rrf", "linear"):
            alpha = rng.choice([0.0, 0.3, 0.7, 1.0])
            expected = db.search("c", embedding, text, k=k, filter=f, fusion_method=method,
                                 alpha=alpha)
            fused = tessarine.fuse(**lists, k=k, fusion_method=method, alpha=alpha)
            assert [r.id for r in fused] == [r.id for r in expected], (trial, method)
            assert [r.score for r in fused] == [r.score for r in expected], (trial, method)
            assert fused == expected


def test_fuse_ranks_ties_by_id_and_applies_min_similarity_after_the_cut(apples):
    results = apples.search("c", query_text="apple", k=4)  # i = 0, 1, 2, 3
    # Each document alone in one list, at the same rank: equal fused scores.
    fused = tessarine.fuse(results[2:3], results[0:1])
    assert [r.id for r in fused] == sorted(r.id for r in (results[0], results[2]))
    assert tessarine.fuse(results[2:3], results[0:1], k=1)[0].id == doc_id(0)
    both = tessarine.fuse(results[:2], results[:3])
    assert numbers(both) == [0, 1, 2]
    assert numbers(tessarine.fuse(results[:2], results[:3], min_similarity=0.02)) == [0, 1]
    assert tessarine.fuse(results[:2], results[:3], k=0) == []
    assert tessarine.fuse([], []) == []
    linear = tessarine.fuse(results[:2], [], fusion_method="linear", alpha=0.25)
    assert [r.score for r in linear] == [0.25, 0.0]
    assert tessarine.fuse(tuple(results[:2]), ()) == tessarine.fuse(results[:2], [])


def test_fuse_refuses_bad_lists(apples):
    results = apples.search("c", query_text="apple", k=2)
    with pytest.raises(TypeError, match="vector"):
        tessarine.fuse([{"id": results[0].id, "score": 1.0}], [])
    with pytest.raises(TypeError, match="keyword"):
        tessarine.fuse([], 5)
    with pytest.raises(ValueError, match="appears twice"):
        tessarine.fuse([], [results[0], results[1], results[0]])
    with pytest.raises(OverflowError):
        tessarine.fuse(results, results, k=-1)
    with pytest.raises(TypeError):
        tessarine.fuse(results)


# --- Results across processes --------------------------------------------------------


def test_results_pickle_and_compare_by_value(apples):
    result = apples.search("c", query_text="apple", k=2)
    info = apples.collection_info("c")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(result, protocol))
        assert copy == result and copy is not result
        assert [(r.id, r.text, r.metadata, r.score) for r in copy] == \
            [(r.id, r.text, r.metadata, r.score) for r in result]
        assert pickle.loads(pickle.dumps(info, protocol)) == info
    assert hash(copy[0]) == hash(result[0]) and len({*copy, *result}) == 2
    assert hash(pickle.loads(pickle.dumps(info))) == hash(info)
    assert result[0] != result[1]
    assert result[0] != (result[0].id, result[0].score) and result[0] != None  # noqa: E711
    with pytest.raises(TypeError):
        result[0] < result[1]
    # The same document with another score is another result.
    fused = tessarine.fuse(result[:1], [])
    assert fused[0].id == result[0].id and fused[0] != result[0]
    apples.insert("c", "more", [0.0, 0.0, 1.0, 0.0])
    assert apples.collection_info("c") != info
    assert isinstance(copy[0], SearchResult) and isinstance(info, CollectionInfo)


def test_metadata_types_survive_a_pickle():
    db = Tessarine()
    db.create_collection("c", 1)
    db.insert("c", "x", [1.0], {"b": True, "i": 1, "f": 1.0, "s": "1", "big": -2**63})
    result = db.search("c", query_embedding=[1.0])[0]
    copy = pickle.loads(pickle.dumps(result))
    assert copy == result
    assert {k: type(v) for k, v in copy.metadata.items()} == \
        {"b": bool, "i": int, "f": float, "s": str, "big": int}


def test_packed_results_come_back_equal_and_bad_bytes_raise(apples):
    from tessarine._tessarine import _pack_results, _unpack_results

    apples.insert("c", "typed", [1.0, 0.0, 0.0, 0.0],
                  {"b": True, "i": -2**63, "f": 0.5, "s": "Grüße"})
    results = apples.search("c", query_text="apple typed", k=12)
    packed = _pack_results(results)
    for data in (packed, bytearray(packed), memoryview(packed)):
        assert _unpack_results(data) == results
    copy = _unpack_results(packed)
    assert [(r.id, r.text, r.metadata, r.score) for r in copy] == \
        [(r.id, r.text, r.metadata, r.score) for r in results]
    assert _unpack_results(_pack_results([])) == []
    for cut in range(len(packed)):
        with pytest.raises(ValueError, match="packed results"):
            _unpack_results(packed[:cut])
    with pytest.raises(TypeError, match="argument 'results'"):
        _pack_results([results[0], "not a result"])
    with pytest.raises(TypeError, match="argument 'data'"):
        _unpack_results("text")


# --- Reading in pages ----------------------------------------------------------------


def read_pages(db, size, **kwargs):
    pages, after = [], None
    while True:
        page = db.find("c", limit=size, after=after, **kwargs)
        if not page:
            return pages
        pages.append([d["metadata"]["i"] for d in page])
        after = page[-1]["id"]


def test_find_after_reads_every_document_once_in_insertion_order(apples):
    assert sum(read_pages(apples, 7), []) == list(range(30))
    assert read_pages(apples, 4, filter=RED)[0] == [10, 11, 12, 13]
    assert sum(read_pages(apples, 4, filter=RED), []) == list(range(10, 30))
    # offset counts from `after`; after a document the filter leaves out.
    page = apples.find("c", after=doc_id(3), offset=2, limit=3, filter=RED)
    assert [d["metadata"]["i"] for d in page] == [12, 13, 14]
    page = apples.find("c", after=doc_id(28), offset=5)
    assert page == []
    assert apples.find("c", after=doc_id(29)) == []


def test_find_after_survives_deletions_between_pages(apples):
    first = apples.find("c", limit=5)
    after = first[-1]["id"]
    apples.delete("c", after)  # the page's last document itself
    apples.delete_many("c", ids=[doc_id(5), doc_id(7)])
    page = apples.find("c", limit=3, after=after)
    assert [d["metadata"]["i"] for d in page] == [6, 8, 9]
    # A rebuild forgets the places of deleted documents.
    apples.rebuild("c")
    assert [d["metadata"]["i"] for d in apples.find("c", limit=2, after=doc_id(6))] == [8, 9]
    with pytest.raises(KeyError, match=after):
        apples.find("c", after=after)


def test_find_after_refuses_unknown_and_malformed_ids(apples):
    with pytest.raises(KeyError, match="not found"):
        apples.find("c", after="12345678-1234-4234-8234-123456789abc")
    with pytest.raises(ValueError):
        apples.find("c", after="not an id")
    with pytest.raises(TypeError):
        apples.find("c", after=5)
