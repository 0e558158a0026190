"""Bad input gets the exception one Tessarine raises, and changes nothing on
any shard."""

import math

import pytest

from tessarine import Tessarine

pytest.importorskip("ray")

KNOWN = "00000000-0000-4000-8000-000000000001"
UNKNOWN = "00000000-0000-4000-8000-0000000000ff"


def doc(i, **changes):
    return {"text": f"text {i}", "embedding": [float(i), 1.0, 0.5],
            "id": f"00000000-0000-4000-8000-{i:012d}", **changes}


BAD_ITEMS = [doc(10), doc(11), {"text": "no embedding"}, doc(12), doc(13)]

CASES = [
    ("insert", ("missing", "t", [1.0, 2.0, 3.0]), {}),
    ("insert", ("c", 5, [1.0, 2.0, 3.0]), {}),
    ("insert", ("c", "t", [1.0, 2.0]), {}),
    ("insert", ("c", "t", [1.0, math.nan, 3.0]), {}),
    ("insert", ("c", "t", [1.0, 2.0, 3.0], {"k": [1]}), {}),
    ("insert", ("c", "t", [1.0, 2.0, 3.0]), {"id": "not an id"}),
    ("insert", ("c", "t", [1.0, 2.0, 3.0]), {"id": 7}),
    ("insert", ("c", "other text", [1.0, 2.0, 3.0]), {"id": KNOWN}),
    ("upsert", ("c", "t", [1.0, 2.0]), {"id": KNOWN}),
    ("batch_insert", ("c", "not a list"), {}),
    ("batch_insert", ("missing", [doc(10)]), {}),
    ("batch_insert", ("c", BAD_ITEMS), {}),
    ("batch_insert", ("c", [doc(10), doc(11), doc(12, metadata=None)]), {}),
    ("batch_insert", ("c", [doc(10), doc(11), doc(12, id="bad")]), {}),
    ("batch_insert", ("c", [doc(10), doc(11), doc(10)]), {}),
    ("batch_insert", ("c", [doc(i) for i in range(10, 20)] + [doc(1, text="changed")]), {}),
    ("batch_insert", ("c", [doc(10), doc(11), doc(12, embedding=[1.0, 2.0])]), {}),
    ("batch_upsert", ("c", BAD_ITEMS), {}),
    ("batch_upsert", ("c", [doc(1, text="new"), doc(2, embedding=[math.inf, 0.0, 0.0])]), {}),
    ("get", ("c", "nope"), {}),
    ("get", ("c", UNKNOWN.upper()), {}),
    ("get", ("missing", KNOWN), {}),
    ("get_many", ("c", [KNOWN, "nope"]), {}),
    ("get_many", ("c", "nope"), {}),
    ("delete", ("missing", "nope"), {}),
    ("delete", ("c", "nope"), {}),
    ("delete_many", ("c",), {}),
    ("delete_many", ("c",), {"ids": [KNOWN, "nope"]}),
    ("delete_many", ("c",), {"filter": {"must": [{"field": "n", "op": "like", "value": 1}]}}),
    ("update", ("c", "nope"), {"text": "t"}),
    ("update", ("c", KNOWN), {"embedding": [1.0]}),
    ("find", ("c",), {"after": UNKNOWN}),
    ("find", ("c",), {"after": "nope"}),
    ("find", ("c",), {"after": 5}),
    ("find", ("c",), {"limit": -1}),
    ("find", ("missing",), {"after": KNOWN}),
    ("count", ("c", {"must": [{"field": "n"}]}), {}),
    ("search", ("c",), {}),
    ("search", ("c", [1.0, 2.0]), {}),
    ("search", ("c", [1.0, 2.0, 3.0]), {"k": -1}),
    ("search", ("c",), {"query_text": 5}),
    ("search", ("c", [1.0, 2.0, 3.0], "text"), {"k": "ten"}),
    ("search", ("missing",), {"query_text": "text"}),
    ("search", ("c",), {"query_text": "text", "filter": {"must": "x"}}),
    ("search", ("c",), {"query_text": "text", "bm25_stats": {"documents": 1}}),
    ("search_batch", ("c", [[1.0, 2.0, 3.0], [1.0]]), {}),
    ("search_batch", ("c", [[1.0, 2.0, 3.0]]), {"k": -2}),
    ("create_collection", ("c", 3), {}),
    ("create_collection", ("d", 3), {"distance_metric": "manhattan"}),
    ("create_collection", ("d", -3), {}),
    ("collection_info", ("missing",), {}),
    ("term_stats", ("missing", "text"), {}),
    ("rebuild", ("missing",), {}),
]


@pytest.fixture(scope="module")
def pair(local_ray, tmp_path_factory):
    from tessarine.ray import ShardedTessarine

    sharded = ShardedTessarine(tmp_path_factory.mktemp("errors"), num_shards=3)
    single = Tessarine()
    for db in (sharded, single):
        db.create_collection("c", 3)
        db.batch_insert("c", [doc(i, metadata={"n": i}) for i in range(1, 8)])
    yield sharded, single
    sharded.shutdown()


@pytest.mark.parametrize("method, args, kwargs", CASES,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(CASES)])
def test_errors_are_the_single_nodes(pair, method, args, kwargs):
    sharded, single = pair
    with pytest.raises(Exception) as expected:
        getattr(single, method)(*args, **kwargs)
    with pytest.raises(Exception) as got:
        getattr(sharded, method)(*args, **kwargs)
    assert (type(got.value), str(got.value)) == (type(expected.value), str(expected.value))
    assert sharded.find("c") == sorted(single.find("c"), key=lambda d: sharded.shard_of(d["id"]))
    assert sharded.list_collections() == single.list_collections()


def test_closed_database_refuses_calls(sharded):
    db = sharded(num_shards=2)
    db.close()
    db.close()
    with pytest.raises(ValueError, match="closed"):
        db.count("c")
