"""A shard's process killed during a stream of writes: Ray restarts it, it
reopens its directory, and every acknowledged write is there exactly once."""

import os
import signal
import threading
import time

import pytest

pytest.importorskip("ray")


def test_a_killed_shard_loses_no_acknowledged_write(sharded):
    db = sharded(num_shards=2, timeout=30.0)
    db.create_collection("c", 3)
    acknowledged: dict[str, str] = {}
    stop = threading.Event()
    failures = []

    def write():
        i = 0
        while not stop.is_set():
            i += 1
            try:
                if i % 3:
                    text = f"single {i}"
                    acknowledged[db.insert("c", text, [1.0, float(i), 0.5])] = text
                else:
                    documents = [{"text": f"batch {i}.{j}", "embedding": [0.0, float(j), 1.0]}
                                 for j in range(5)]
                    for id, d in zip(db.batch_insert("c", documents), documents):
                        acknowledged[id] = d["text"]
            except Exception as error:  # noqa: BLE001 - the test reports it
                failures.append(error)
                return

    writer = threading.Thread(target=write)
    writer.start()
    try:
        while len(acknowledged) < 100:
            time.sleep(0.01)
        victim = db.stats()[0]["pid"]
        os.kill(victim, signal.SIGKILL)
        seen = len(acknowledged)
        while len(acknowledged) < seen + 100 and writer.is_alive():
            time.sleep(0.01)
    finally:
        stop.set()
        writer.join()
    assert failures == []
    assert db.stats()[0]["pid"] != victim
    ids = list(acknowledged)
    found = db.get_many("c", ids)
    assert [d and d["text"] for d in found] == [acknowledged[id] for id in ids]
    assert db.count("c") == len(acknowledged)
