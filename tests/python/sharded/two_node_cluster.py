"""Run by test_cluster.py in a process of its own (a Cluster cannot share a
process with another Ray): two shards pinned to the two nodes of a
ray.cluster_utils.Cluster, the loss of one node and its return.

    python two_node_cluster.py ROOT
"""

import random
import sys
import time

import ray
from ray.cluster_utils import Cluster

from tessarine import Tessarine
from tessarine.ray import ShardedTessarine, ShardUnavailableError

TIMEOUT = 4.0


def check_equal(sharded, single, rng):
    assert sharded.count("c") == single.count("c")
    for _ in range(10):
        query = [rng.uniform(-1, 1) for _ in range(4)]
        text = rng.choice(["alpha", "beta gamma", "delta alpha"])
        for args in ({"query_embedding": query, "ef_search": 1000}, {"query_text": text},
                     {"query_embedding": query, "query_text": text, "ef_search": 1000}):
            got = sharded.search("c", k=5, **args)
            expected = single.search("c", k=5, **args)
            assert [r.id for r in got] == [r.id for r in expected], args


def main(root):
    cluster = Cluster(initialize_head=True, head_node_args={
        "num_cpus": 1, "resources": {"disk-a": 1}, "include_dashboard": False})
    worker = cluster.add_node(num_cpus=1, resources={"disk-b": 1})
    ray.init(address=cluster.address, logging_level="ERROR", log_to_driver=False)
    cluster.wait_for_nodes()
    try:
        db = ShardedTessarine(root, num_shards=2, placement=["disk-a", "disk-b"],
                              timeout=TIMEOUT)
        stats = db.stats()
        nodes = {s["node_id"] for s in stats}
        assert len(nodes) == 2, stats
        assert stats[1]["node_id"] == worker.node_id, (stats, worker.node_id)

        rng = random.Random(1)
        words = ["alpha", "beta", "gamma", "delta", "omega"]
        documents = [{"text": " ".join(rng.choices(words, k=i % 13 + 1)),
                      "embedding": [rng.uniform(-1, 1) for _ in range(4)]} for i in range(200)]
        single = Tessarine()
        for target in (db, single):
            target.create_collection("c", 4)
        ids = db.batch_insert("c", documents)
        single.batch_insert("c", [{**d, "id": i} for d, i in zip(documents, ids)])
        check_equal(db, single, rng)
        on_a = next(i for i in ids if db.shard_of(i) == 0)
        on_b = next(i for i in ids if db.shard_of(i) == 1)

        cluster.remove_node(worker)
        for call in (lambda: db.count("c"), lambda: db.get("c", on_b)):
            try:
                call()
            except ShardUnavailableError as error:
                assert error.shard == 1 and "shard 1" in str(error), error
            else:
                raise AssertionError("a call reached a shard whose node is gone")
        assert db.get("c", on_a)["id"] == on_a  # the other shard still answers

        back = cluster.add_node(num_cpus=1, resources={"disk-b": 1})
        deadline = time.monotonic() + 120
        while True:
            try:
                count = db.count("c")
                break
            except ShardUnavailableError:
                if time.monotonic() > deadline:
                    raise
        assert count == 200
        assert db.stats()[1]["node_id"] == back.node_id
        check_equal(db, single, rng)
        db.shutdown()
    finally:
        ray.shutdown()
        cluster.shutdown()
    print("two-node cluster: ok")


if __name__ == "__main__":
    main(sys.argv[1])
