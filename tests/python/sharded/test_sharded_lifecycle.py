"""Opening, attaching, closing and reopening sharded roots."""

import pickle
import subprocess
import sys

import pytest

ray = pytest.importorskip("ray")


def fill(db, count=20):
    db.create_collection("c", 2)
    return db.batch_insert("c", [{"text": f"doc {i}", "embedding": [float(i), 1.0]}
                                 for i in range(count)])


def test_num_shards_is_checked_before_anything_changes(sharded, tmp_path):
    from tessarine.ray import ShardedTessarine

    with pytest.raises(ValueError, match="num_shards is required"):
        ShardedTessarine(tmp_path / "new")
    assert not (tmp_path / "new").exists()
    db = sharded("root", num_shards=2)
    fill(db)
    db.close()
    with pytest.raises(ValueError, match="holds 2 shards, not num_shards=3"):
        ShardedTessarine(tmp_path / "root", num_shards=3)
    assert sorted(p.name for p in (tmp_path / "root").iterdir()) == \
        ["coordinator.lock", "shard-0", "shard-1"]
    (tmp_path / "root" / "shard-1" / "shard.json").write_text('{"shard": 1, "shards": 4}')
    with pytest.raises(ValueError, match="records shard 1 of 4, not shard 1 of 2"):
        ShardedTessarine(tmp_path / "root")
    # The root is free again after the failed opening.
    (tmp_path / "root" / "shard-1" / "shard.json").write_text('{"shard": 1, "shards": 2}')
    assert sharded("root").count("c") == 20


def test_a_second_coordinator_on_a_root_is_refused_in_any_process(sharded, tmp_path):
    from tessarine.ray import ShardedTessarine

    db = sharded("root", num_shards=2)
    root = str(tmp_path / "root")
    with pytest.raises(RuntimeError, match=f"'{root}' is already open"):
        ShardedTessarine(root)
    other = subprocess.run(
        [sys.executable, "-c", "import sys\nfrom tessarine.ray import ShardedTessarine\n"
         "try:\n    ShardedTessarine(sys.argv[1])\nexcept RuntimeError as e:\n    print(e)\n",
         root], capture_output=True, text=True, timeout=120)
    assert f"'{root}' is already open in another ShardedTessarine" in other.stdout, other.stderr
    db.close()
    assert sharded("root").num_shards == 2


def test_detached_shards_are_shared_by_attaching(sharded, tmp_path):
    from tessarine.ray import ShardedTessarine

    db = sharded("root", num_shards=2, name="shared-test", detached=True)
    ids = fill(db)
    other = ShardedTessarine.attach("shared-test")
    assert other.num_shards == 2 and other.count("c") == 20
    other.insert("c", "from another driver", [0.0, 0.0])
    other.close()  # detaches this caller only
    assert db.count("c") == 21
    db.close()  # the shards keep running
    with pytest.raises(RuntimeError, match="shards named 'shared-test' are already running"):
        ShardedTessarine(tmp_path / "root", name="shared-test", detached=True)
    again = ShardedTessarine.attach("shared-test")
    assert again.get("c", ids[3])["text"] == "doc 3"
    # A pickled coordinator (a Ray task's) reaches the same shards.
    copy = pickle.loads(pickle.dumps(again))
    assert copy.count("c") == 21
    again.shutdown()
    with pytest.raises(ValueError, match="no shards named 'shared-test'"):
        ShardedTessarine.attach("shared-test")


def test_close_then_reopen_on_a_fresh_ray(sharded, restart_ray, tmp_path):
    db = sharded("root", num_shards=3)
    ids = fill(db, 50)
    db.delete("c", ids[0])
    db.close()
    restart_ray()
    db = sharded("root")
    assert db.count("c") == 49 and db.get("c", ids[1])["text"] == "doc 1"
    db.close()
    # Each shard's directory is a plain data directory.
    verify = subprocess.run([sys.executable, "-m", "tessarine", "verify",
                             str(tmp_path / "root" / "shard-2")],
                            capture_output=True, text=True, timeout=120)
    assert verify.returncode == 0, verify.stdout + verify.stderr


def test_with_closes_and_bad_options_are_refused(sharded, tmp_path):
    from tessarine.ray import ShardedTessarine

    with ShardedTessarine(tmp_path / "w", num_shards=2) as db:
        fill(db)
    with pytest.raises(ValueError, match="closed"):
        db.count("c")
    for kwargs, message in [({"detached": True}, "need a name"),
                            ({"timeout": 0}, "timeout"),
                            ({"num_shards": 0}, "positive"),
                            ({"num_shards": 2, "placement": ["a"]}, "one Ray resource per shard")]:
        with pytest.raises(ValueError, match=message):
            ShardedTessarine(tmp_path / "bad", **kwargs)
    with pytest.raises(ValueError, match="wrong key|key"):
        ShardedTessarine(tmp_path / "w", encryption_key="not the key")
