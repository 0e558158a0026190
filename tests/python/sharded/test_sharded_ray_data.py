"""Ray Data round trips through a sharded collection."""

import numpy as np
import pytest

ray = pytest.importorskip("ray")


def rows(count, with_ids):
    rng = np.random.default_rng(3)
    out = []
    for i in range(count):
        row = {"text": f"row {i}", "embedding": rng.standard_normal(4).astype(np.float32),
               "metadata": {"i": i, "even": i % 2 == 0}}
        if with_ids:
            row["id"] = f"00000000-0000-4000-8000-{i:012d}"
        out.append(row)
    return out


def by_id(records):
    return {r["id"]: r for r in records}


def test_write_then_read_gives_the_rows_back(sharded):
    from tessarine.ray import read_collection, write_dataset

    db = sharded(num_shards=3)
    source = rows(300, with_ids=True)
    dataset = ray.data.from_items(source, override_num_blocks=4)
    for name, raw in [("raw", True), ("quantized", False)]:
        db.create_collection(name, 4, store_raw_vectors=raw)
        write_dataset(dataset, db, name)
        assert db.count(name) == 300
        got = by_id(read_collection(db, name, include_embedding=True).take_all())
        assert sorted(got) == sorted(row["id"] for row in source)
        for row in source:
            back = got[row["id"]]
            assert (back["text"], back["metadata"]) == (row["text"], row["metadata"])
            stored = db.get(name, row["id"], include_embedding=True)["embedding"]
            assert np.array_equal(back["embedding"], np.asarray(stored, dtype=np.float32))
            if raw:
                assert np.array_equal(back["embedding"], row["embedding"])
            else:  # the decoded 8-bit vector
                assert np.allclose(back["embedding"], row["embedding"], atol=0.05)
    filtered = read_collection(db, "raw", filter={"must": [
        {"field": "even", "op": "eq", "value": True}]}).take_all()
    assert sorted(r["metadata"]["i"] for r in filtered) == list(range(0, 300, 2))
    assert all("embedding" not in r for r in filtered)


def test_writing_the_same_rows_again_changes_nothing(sharded):
    from tessarine.ray import TessarineDatasink, write_dataset

    db = sharded(num_shards=2)
    db.create_collection("c", 4)
    dataset = ray.data.from_items(rows(100, with_ids=False), override_num_blocks=3)
    write_dataset(dataset, db, "c")
    before = sorted(d["id"] for d in db.find("c"))
    dataset.write_datasink(TessarineDatasink(db, "c", batch_size=7))
    assert db.count("c") == 100
    assert sorted(d["id"] for d in db.find("c")) == before
