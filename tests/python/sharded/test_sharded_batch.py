"""A sharded search_batch ranks ids and scores first, then takes its winners'
texts and metadata from the results each shard held for it: a write between
the two rounds changes nothing, results no longer held are searched again,
and nothing stays held after the call."""

import numpy as np
import pytest

ray = pytest.importorskip("ray")

QUERIES = np.random.default_rng(3).standard_normal((12, 3)).astype(np.float32)


@pytest.fixture
def db(sharded):
    db = sharded(num_shards=2)
    db.create_collection("c", 3)
    rng = np.random.default_rng(2)
    db.batch_insert("c", [{"text": f"document {i}", "metadata": {"i": i},
                           "embedding": rng.standard_normal(3).astype(np.float32)}
                          for i in range(60)])
    return db


def held(db) -> list[int]:
    return [ray.get(h.__ray_call__.remote(lambda shard: len(shard.held))) for h in db._handles]


def between_rounds(monkeypatch, action):
    """Runs action(token) once the shards have answered the first round."""
    from tessarine.ray import batch_search

    search_round = batch_search.search_round

    def first_round_then_action(db, collection, queries, kwargs, token):
        answers = search_round(db, collection, queries, kwargs, token)
        if token is not None:
            action(token)
        return answers

    monkeypatch.setattr(batch_search, "search_round", first_round_then_action)


def test_a_write_between_the_rounds_changes_no_result(db, monkeypatch):
    expected = [db.search("c", query, k=5) for query in QUERIES]
    winners = sorted({r.id for results in expected for r in results})
    assert {db.shard_of(id) for id in winners} == {0, 1}

    def rewrite(token):
        db.delete_many("c", ids=winners[::2])
        for id in winners[1::2]:
            db.update("c", id, text="changed", metadata={"changed": True})

    between_rounds(monkeypatch, rewrite)
    assert db.search_batch("c", QUERIES, k=5) == expected
    assert held(db) == [0, 0]
    assert db.count("c") == 60 - len(winners[::2])


def test_results_no_longer_held_are_searched_again(db, monkeypatch):
    expected = [db.search("c", query, k=5) for query in QUERIES]

    def drop(token):  # as when the shard restarts between the rounds
        ray.get(db._handles[1].__ray_call__.remote(lambda shard: shard.held.take(token)))

    between_rounds(monkeypatch, drop)
    assert db.search_batch("c", QUERIES, k=5) == expected
    assert held(db) == [0, 0]
