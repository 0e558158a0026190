"""A ShardedTessarine answers as one Tessarine holding the same documents:
the same random writes on both, then every read and search path compared."""

import random

import numpy as np
import pytest

import tessarine
from tessarine import Tessarine

pytest.importorskip("ray")

DIMENSION = 8
WORDS = [f"w{i}" for i in range(40)]
FILTERS = [None, {"must": [{"field": "n", "op": "lt", "value": 4}]},
           {"must_not": [{"field": "tag", "op": "in", "values": ["a", "b"]}]}]


class Writer:
    """Random writes applied to both databases. Every text has its own length,
    so no two documents tie on a BM25 score."""

    def __init__(self, sharded, single, seed):
        self.dbs = (sharded, single)
        self.rng = random.Random(seed)
        self.lengths = iter(range(1, 10**6))
        self.ids = []

    def document(self):
        rng = self.rng
        return {"text": " ".join(rng.choices(WORDS, k=next(self.lengths))),
                "embedding": [rng.uniform(-1, 1) for _ in range(DIMENSION)],
                "metadata": {"n": rng.randint(0, 9), "tag": rng.choice("abcd")}}

    def both(self, method, *args, **kwargs):
        sharded, single = self.dbs
        got = getattr(sharded, method)(*args, **kwargs)
        assert getattr(single, method)(*args, **kwargs) == got, method
        return got

    def step(self):
        rng = self.rng
        action = rng.choice(["insert", "batch_insert", "batch_insert", "upsert", "batch_upsert",
                             "update", "delete", "delete_many", "delete_filter"])
        if action == "insert":
            d = self.document()
            id = self.dbs[0].insert("c", d["text"], d["embedding"], d["metadata"])
            self.dbs[1].insert("c", d["text"], d["embedding"], d["metadata"], id=id)
            self.ids.append(id)
        elif action == "batch_insert":
            documents = [self.document() for _ in range(rng.randint(1, 30))]
            ids = self.dbs[0].batch_insert("c", documents)
            self.dbs[1].batch_insert("c", [{**d, "id": i} for d, i in zip(documents, ids)])
            self.ids += ids
        elif action == "upsert" and self.ids:
            d = self.document()
            self.both("upsert", "c", d["text"], d["embedding"], d["metadata"],
                      id=rng.choice(self.ids))
        elif action == "batch_upsert" and self.ids:
            documents = [{**self.document(), "id": rng.choice(self.ids)} for _ in range(5)]
            documents = list({d["id"]: d for d in documents}.values())
            self.both("batch_upsert", "c", documents)
        elif action == "update" and self.ids:
            d = self.document()
            fields = rng.choice([{"text": d["text"]}, {"metadata": d["metadata"]},
                                 {"embedding": d["embedding"]}, d])
            self.both("update", "c", rng.choice(self.ids), **fields)
        elif action == "delete" and self.ids:
            self.both("delete", "c", rng.choice(self.ids))
        elif action == "delete_many" and self.ids:
            self.both("delete_many", "c", ids=rng.sample(self.ids, min(4, len(self.ids))))
        elif action == "delete_filter":
            self.both("delete_many", "c", filter={"must": [
                {"field": "n", "op": "eq", "value": rng.randint(0, 9)},
                {"field": "tag", "op": "eq", "value": rng.choice("abcd")}]})


@pytest.fixture(scope="module")
def pair(local_ray, tmp_path_factory):
    from tessarine.ray import ShardedTessarine

    sharded = ShardedTessarine(tmp_path_factory.mktemp("sharded"), num_shards=3)
    single = Tessarine()
    for db in (sharded, single):
        db.create_collection("c", DIMENSION, store_raw_vectors=True)
    writer = Writer(sharded, single, seed=7)
    for _ in range(120):
        writer.step()
    yield sharded, single, writer
    sharded.shutdown()


def assert_same_ranking(got, expected, everything):
    """The same scores (to 1e-5), and documents that hold those scores in the
    single node (`everything`: id -> result): equal scores may come in
    another order."""
    assert len(got) == len(expected)
    assert len({r.id for r in got}) == len(got)
    for g, e in zip(got, expected):
        assert g.score == pytest.approx(e.score, abs=1e-5)
        assert everything[g.id].score == pytest.approx(g.score, abs=1e-5)
        assert (g.text, g.metadata) == (everything[g.id].text, everything[g.id].metadata)


def test_reads_are_the_single_nodes(pair):
    sharded, single, writer = pair
    assert sharded.collection_info("c") .document_count == single.count("c") > 100
    assert sharded.list_collections() == single.list_collections()
    for f in FILTERS:
        assert sharded.count("c", f) == single.count("c", f)
    some = writer.ids[::3] + ["00000000-0000-4000-8000-000000000000"]
    for include_embedding in (False, True):
        assert (sharded.get_many("c", some, include_embedding=include_embedding)
                == single.get_many("c", some, include_embedding=include_embedding))
    live = [id for id in some if single.get_many("c", [id])[0] is not None]
    assert [sharded.get("c", id, include_embedding=True) for id in live] == \
        [single.get("c", id, include_embedding=True) for id in live]


def test_find_reads_each_document_once_in_a_stable_order(pair):
    sharded, single, _ = pair
    for f in FILTERS:
        whole = sharded.find("c", filter=f)
        key = lambda d: d["id"]  # noqa: E731
        assert sorted(whole, key=key) == sorted(single.find("c", filter=f), key=key)
        assert [sharded.shard_of(d["id"]) for d in whole] == \
            sorted(sharded.shard_of(d["id"]) for d in whole)
        assert sharded.find("c", filter=f) == whole  # stable
        pages, after = [], None
        while page := sharded.find("c", filter=f, limit=7, after=after):
            pages += page
            after = page[-1]["id"]
        assert pages == whole
        for offset, limit in [(0, 5), (3, 10), (len(whole) - 2, 5), (len(whole) + 3, 2),
                              (5, None), (0, 0)]:
            assert sharded.find("c", filter=f, offset=offset, limit=limit) == \
                whole[offset:None if limit is None else offset + limit]
        middle = whole[len(whole) // 2]["id"]
        assert sharded.find("c", filter=f, after=middle, offset=4, limit=6) == \
            whole[len(whole) // 2 + 5:len(whole) // 2 + 11]
    embedded = sharded.find("c", limit=3, include_embedding=True)
    assert embedded == [single.get("c", d["id"], include_embedding=True) for d in embedded]


def test_keyword_search_scores_as_one_collection(pair):
    sharded, single, _ = pair
    rng = random.Random(3)
    for trial in range(30):
        text = " ".join(rng.choices(WORDS, k=rng.randint(1, 3)))
        f = rng.choice(FILTERS)
        k = rng.choice([1, 5, 10, 40])
        everything = {r.id: r for r in single.search("c", query_text=text, k=10**4)}
        expected = single.search("c", query_text=text, k=k, filter=f)
        got = sharded.search("c", query_text=text, k=k, filter=f)
        assert_same_ranking(got, expected, everything)
        assert sharded.term_stats("c", text) == single.term_stats("c", text)


def test_kept_corpus_figures_serve_until_a_shard_changes(local_ray, tmp_path, monkeypatch):
    from tessarine.ray import ShardedTessarine
    from tessarine.ray.coordinator import ShardedTessarine as Coordinator

    gathered = []
    gather = Coordinator._corpus_stats
    monkeypatch.setattr(Coordinator, "_corpus_stats",
                        lambda db, collection, text, kwargs:
                        gathered.append(text) or gather(db, collection, text, kwargs))
    sharded = ShardedTessarine(tmp_path / "kept", num_shards=2)
    single = Tessarine()
    try:
        for db in (single, sharded):
            db.create_collection("c", DIMENSION)
        writer = Writer(sharded, single, seed=11)

        def add_one():
            d = writer.document()
            id = sharded.insert("c", d["text"], d["embedding"], d["metadata"])
            single.insert("c", d["text"], d["embedding"], d["metadata"], id=id)

        def same(text, gathers):
            query = [0.5] * DIMENSION
            for args in ({"query_text": text}, {"query_text": text, "query_embedding": query}):
                got = sharded.search("c", k=5, ef_search=1000, **args)
                expected = single.search("c", k=5, ef_search=1000, **args)
                assert [(r.id, pytest.approx(r.score, abs=1e-5)) for r in got] == \
                    [(r.id, r.score) for r in expected]
            assert gathered == gathers

        for _ in range(40):
            add_one()
        same("w1 w2", ["w1 w2"])
        same("w2 w1 the", ["w1 w2"])  # every term kept: one round
        # A second gathering with no write since brings the whole vocabularies:
        # then any query, even of terms no document holds, takes one round.
        same("w3", ["w1 w2", "w3"])
        same("w4 w5 nowhere", ["w1 w2", "w3"])
        add_one()  # a shard moved on: every kept figure is read again
        same("w1", ["w1 w2", "w3", "w1"])
        same("w2 w1", ["w1 w2", "w3", "w1", "w2 w1"])
        same("w2", ["w1 w2", "w3", "w1", "w2 w1"])
        gone = sharded.find("c", limit=1)[0]["id"]
        assert sharded.delete("c", gone) and single.delete("c", gone)
        same("w2", ["w1 w2", "w3", "w1", "w2 w1", "w2"])
    finally:
        sharded.shutdown()


def test_exact_vector_and_hybrid_search_are_the_single_nodes(pair):
    sharded, single, _ = pair
    rng = random.Random(4)
    exact = 10**4  # ef above the collection's size: both searches are exact
    for trial in range(30):
        query = [rng.uniform(-1, 1) for _ in range(DIMENSION)]
        text = " ".join(rng.choices(WORDS, k=rng.randint(1, 3)))
        f = rng.choice(FILTERS)
        k = rng.choice([1, 5, 10, 40])
        vector = sharded.search("c", query, k=k, filter=f, ef_search=exact)
        assert [r.id for r in vector] == \
            [r.id for r in single.search("c", query, k=k, filter=f, ef_search=exact)]
        for method, alpha in [("rrf", 0.7), ("linear", 0.3), ("linear", 1.0)]:
            args = dict(k=k, filter=f, ef_search=exact, fusion_method=method, alpha=alpha)
            got = sharded.search("c", query, text, **args)
            expected = single.search("c", query, text, **args)
            assert [r.id for r in got] == [r.id for r in expected], (trial, method)
            assert [r.score for r in got] == pytest.approx([r.score for r in expected], abs=1e-5)
    queries = [[rng.uniform(-1, 1) for _ in range(DIMENSION)] for _ in range(20)]
    batch = sharded.search_batch("c", queries, k=7, ef_search=exact, filter=FILTERS[1])
    expected = single.search_batch("c", queries, k=7, ef_search=exact, filter=FILTERS[1])
    assert [[r.id for r in rs] for rs in batch] == [[r.id for r in rs] for rs in expected]
    assert batch[0] == sharded.search("c", queries[0], k=7, ef_search=exact, filter=FILTERS[1])


def test_graph_recall_matches_the_single_nodes(local_ray, tmp_path):
    from tessarine.ray import ShardedTessarine

    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((3000, 16)).astype(np.float32)
    queries = rng.standard_normal((60, 16)).astype(np.float32)
    documents = [{"text": "", "embedding": v} for v in vectors]
    single = Tessarine()
    sharded = ShardedTessarine(tmp_path / "recall", num_shards=2)
    try:
        for db in (single, sharded):
            db.create_collection("c", 16, distance_metric="euclidean", ef_search=12)
        ids = np.array(sharded.batch_insert("c", documents))
        single.batch_insert("c", [{**d, "id": i} for d, i in zip(documents, ids)])
        distances = ((queries[:, None, :] - vectors[None, :, :]) ** 2).sum(axis=2)
        truth = [set(ids[np.argsort(row)[:10]]) for row in distances]

        def recall(db):
            found = db.search_batch("c", queries, k=10)
            return np.mean([len(truth[i] & {r.id for r in rs}) / 10
                            for i, rs in enumerate(found)])

        assert recall(sharded) >= recall(single) - 0.01
    finally:
        sharded.shutdown()


def test_writes_of_many_documents_go_to_their_shards(pair):
    sharded, _, writer = pair
    owners = {id: sharded.shard_of(id) for id in writer.ids}
    assert set(owners.values()) == {0, 1, 2}
    live = {d["id"] for d in sharded.find("c")}
    per_shard = [sum(1 for id in live if owners[id] == s) for s in range(3)]
    assert [s["documents"] for s in sharded.stats()] == per_shard
    assert tessarine.ray.shard_of(writer.ids[0], 3) == owners[writer.ids[0]]


def test_shard_of_is_fixed_and_reads_every_id_form():
    # Pinned values: a change of the hash would move documents of existing roots.
    from tessarine.ray import shard_of

    assert shard_of("00000000-0000-4000-8000-000000000001", 7) == 4
    assert shard_of("6f1c2a4e-9b3d-4e7a-8c5f-0a1b2c3d4e5f", 1000) == 446
    for form in ("{6F1C2A4E-9B3D-4E7A-8C5F-0A1B2C3D4E5F}", "6f1c2a4e9b3d4e7a8c5f0a1b2c3d4e5f",
                 "urn:uuid:6f1c2a4e-9b3d-4e7a-8c5f-0a1b2c3d4e5f"):
        assert shard_of(form, 1000) == 446
    with pytest.raises(ValueError, match="invalid UUID"):
        shard_of("6f1c2a4e", 3)
