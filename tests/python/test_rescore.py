"""Rescoring: a walk on the 8-bit codes whose best r * k candidates are scored
again with the raw vectors."""

import numpy as np
import pytest

from tessarine import Tessarine

N, DIM, K = 300, 8, 10
DATA = np.random.default_rng(5).standard_normal((N, DIM)).astype(np.float32)
QUERIES = np.random.default_rng(6).standard_normal((6, DIM)).astype(np.float32)
EVERYTHING = N // K + 1  # r * k covers the whole collection


def exact_scores(query, metric):
    if metric == "cosine":
        return DATA @ query / np.linalg.norm(DATA, axis=1) / np.linalg.norm(query)
    if metric == "euclidean":
        return 1.0 - ((DATA - query) ** 2).sum(axis=1)
    return 1.0 + DATA @ query


def top_k(query, metric, admitted=None):
    scores = exact_scores(query.astype(np.float64), metric)
    order = [i for i in np.argsort(-scores, kind="stable") if admitted is None or admitted(i)]
    return [int(i) for i in order[:K]], scores


def build(metric="cosine", raw=True):
    db = Tessarine()
    db.create_collection("c", DIM, m=6, ef_search=10, distance_metric=metric, store_raw_vectors=raw)
    db.batch_insert("c", [{"text": f"doc {i} {'even' if i % 2 == 0 else 'odd'}",
                           "embedding": DATA[i], "metadata": {"i": i, "g": i % 30}}
                          for i in range(N)])
    return db


def positions(results):
    return [r.metadata["i"] for r in results]


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "dot_product"])
def test_enough_candidates_give_the_exact_top_k_with_exact_scores(metric):
    db = build(metric)
    for q in QUERIES:
        results = db.search("c", query_embedding=q, k=K, rescore=EVERYTHING)
        truth, scores = top_k(q, metric)
        assert positions(results) == truth
        for r in results:
            assert r.score == pytest.approx(scores[r.metadata["i"]], abs=1e-5)


@pytest.mark.parametrize("flt, admitted", [
    ({"must": [{"field": "g", "op": "eq", "value": 3}]}, lambda i: i % 30 == 3),  # scanned
    ({"must": [{"field": "g", "op": "lt", "value": 25}]}, lambda i: i % 30 < 25),  # walked
])
def test_filtered_searches_rescore(flt, admitted):
    db = build()
    for q in QUERIES:
        results = db.search("c", query_embedding=q, k=K, filter=flt, rescore=EVERYTHING)
        truth, scores = top_k(q, "cosine", admitted)
        assert positions(results) == truth
        assert [r.score for r in results] == pytest.approx([scores[i] for i in truth], abs=1e-5)


def test_batch_components_and_hybrid_use_the_same_rescored_vector_side():
    db = build()
    batch = db.search_batch("c", QUERIES, k=K, rescore=EVERYTHING)
    for q, listed in zip(QUERIES, batch):
        single = db.search("c", query_embedding=q, k=K, rescore=EVERYTHING)
        assert [(r.id, r.score) for r in listed] == [(r.id, r.score) for r in single]
        parts = db.search_components("c", query_embedding=q, query_text="even", k=K,
                                     rescore=EVERYTHING)
        assert [(r.id, r.score) for r in parts["vector"]] == [(r.id, r.score) for r in single]
        hybrid = db.search("c", query_embedding=q, query_text="even", k=K, rescore=EVERYTHING)
        assert {r.id for r in hybrid} <= {r.id for r in parts["vector"] + parts["keyword"]}


def test_rescore_none_is_todays_search_and_small_factors_still_score_exactly():
    db = build()
    for q in QUERIES:
        plain = [(r.id, r.score) for r in db.search("c", query_embedding=q, k=K)]
        assert [(r.id, r.score) for r in db.search("c", query_embedding=q, k=K, rescore=None)] == plain
        _, scores = top_k(q, "cosine")
        for r in (1, 2, np.int64(3)):
            results = db.search("c", query_embedding=q, k=K, rescore=r)
            assert len(results) == K
            assert [x.score for x in results] == pytest.approx(
                [scores[i] for i in positions(results)], abs=1e-5)


@pytest.mark.parametrize("raw, rescore, exc, message", [
    (False, 2, ValueError, "store_raw_vectors"),
    (False, 1, ValueError, "store_raw_vectors"),
    (True, 0, ValueError, "argument 'rescore': must be an integer >= 1, not 0"),
    (True, -3, ValueError, "argument 'rescore': must be an integer >= 1, not -3"),
    (True, True, TypeError, "argument 'rescore': 'bool' object cannot be converted to 'int'"),
    (True, 2.0, TypeError, "rescore"),
    (True, "2", TypeError, "rescore"),
])
def test_rescore_errors(raw, rescore, exc, message):
    db = build(raw=raw)
    before = [(r.id, r.score) for r in db.search("c", query_embedding=QUERIES[0], k=K)]
    calls = [
        lambda: db.search("c", query_embedding=QUERIES[0], k=K, rescore=rescore),
        lambda: db.search("c", query_text="even", k=K, rescore=rescore),
        lambda: db.search_batch("c", QUERIES, k=K, rescore=rescore),
        lambda: db.search_batch("c", QUERIES[:0], k=K, rescore=rescore),
        lambda: db.search_components("c", query_embedding=QUERIES[0], k=K, rescore=rescore),
    ]
    for call in calls:
        with pytest.raises(exc, match=message):
            call()
    assert [(r.id, r.score) for r in db.search("c", query_embedding=QUERIES[0], k=K)] == before
