"""One collection on 1, 2 and 4 shards over Ray beside one Tessarine.

    python bench/shard_bench.py [--quick] [--data PATH] [--shards 1,2,4]

Every configuration holds the same documents (the first 20,000 real package
descriptions with their metadata and 384-d embeddings; 3,000 with --quick),
durably in data directories under one temporary root, and answers the same
queries (held-out embeddings and the synopses of held-out packages). The
baseline is one `Tessarine` in this process, measured in the same run; the
shards are Ray actors on a local Ray started here with one CPU per core.

Printed per configuration:
- ingest: documents per second through batch_insert in batches of 1,000;
- single queries, one at a time from the driver: p50 and p99 latency and
  queries per second, for vector, keyword and hybrid search (k 10);
- search_batch: queries per second for 1,000 vector queries in one call;
- the fan-out overhead: each kind's p50 latency minus the single node's,
  and beside it the floor under it: Ray's round trip to every shard for a
  call that does nothing (a keyword or hybrid search whose corpus figures
  are not kept takes two rounds, the figures and then the search: here the
  first two keyword queries; the second brings the shards' whole
  vocabularies, and every later query takes one round).

Targets on a 2-core machine: p50 overhead at most 1.0 ms + 0.7 ms per shard;
search_batch on 2 shards at least 0.8x the single node's throughput; ingest
into 2 shards at least 0.8x the single node's.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from ingest_peers_bench import load_corpus
from tessarine import Tessarine

BATCH_SIZE = 1000
K = 10
KINDS = ("vector", "keyword", "hybrid")


def load_queries(data: str, count: int, rng: np.random.Generator) -> tuple[list[str], np.ndarray]:
    """Synopses and embeddings of the last `count` packages (held out of the
    collection); random words and vectors when the data is absent."""
    embedding_file = Path(data).parent / "emb" / "descriptions-minilm-384.f16.npy"
    try:
        with gzip.open(data, "rt", encoding="utf-8") as lines:
            synopses = [json.loads(line)["synopsis"] for line in lines]
        vectors = np.load(embedding_file, mmap_mode="r")
        return synopses[-count:], np.asarray(vectors[-count:], dtype=np.float32)
    except OSError:
        vectors = rng.standard_normal((count, 384), dtype=np.float32)
        vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
        return [f"w{i} w{i + 1}" for i in range(count)], vectors


def ingest(db, texts, metadata, embeddings) -> float:
    """Documents per second into a fresh collection "docs"."""
    db.create_collection("docs", embeddings.shape[1])
    start = time.perf_counter()
    for begin in range(0, len(texts), BATCH_SIZE):
        end = min(begin + BATCH_SIZE, len(texts))
        db.batch_insert("docs", [
            {"text": texts[i], "metadata": metadata[i], "embedding": embeddings[i]}
            for i in range(begin, end)])
    return len(texts) / (time.perf_counter() - start)


def single_queries(db, kind: str, synopses, vectors) -> list[float]:
    """Seconds per query, one call at a time."""
    times = []
    for text, vector in zip(synopses, vectors):
        args = {"vector": {"query_embedding": vector},
                "keyword": {"query_text": text},
                "hybrid": {"query_embedding": vector, "query_text": text}}[kind]
        start = time.perf_counter()
        db.search("docs", k=K, **args)
        times.append(time.perf_counter() - start)
    return times


def batch_throughput(db, vectors, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        db.search_batch("docs", vectors, k=K)
        best = min(best, time.perf_counter() - start)
    return len(vectors) / best


def measure(db, corpus, synopses, vectors, batch_vectors, repeats: int) -> dict:
    texts, metadata, embeddings = corpus
    figures = {"ingest": ingest(db, texts, metadata, embeddings)}
    for kind in KINDS:
        single_queries(db, kind, synopses[:20], vectors[:20])  # warm up
        times = single_queries(db, kind, synopses, vectors)
        figures[kind] = {"p50": statistics.median(times) * 1e3,
                         "p99": float(np.percentile(times, 99)) * 1e3,
                         "qps": len(times) / sum(times)}
    figures["batch"] = batch_throughput(db, batch_vectors, repeats)
    if hasattr(db, "stats"):
        figures["round_trip"] = round_trip(db)
    return figures


def round_trip(db) -> float:
    """p50 milliseconds of one Ray round trip to every shard doing nothing:
    the floor under the fan-out overhead."""
    import ray

    times = []
    for _ in range(300):
        start = time.perf_counter()
        ray.get([shard.describe.remote() for shard in db._handles])
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def report(name: str, figures: dict, single: dict | None, shards: int) -> None:
    print(f"{name}:")
    ingest_ratio = f"  (x{figures['ingest'] / single['ingest']:.2f} of one node)" if single else ""
    print(f"  ingest        {figures['ingest']:9.0f} documents/s{ingest_ratio}")
    for kind in KINDS:
        f = figures[kind]
        line = (f"  {kind:<8} p50 {f['p50']:6.2f} ms  p99 {f['p99']:6.2f} ms  "
                f"{f['qps']:7.0f} queries/s")
        if single:
            overhead = f["p50"] - single[kind]["p50"]
            allowed = 1.0 + 0.7 * shards
            line += f"  overhead {overhead:+.2f} ms (target <= {allowed:.1f} ms)"
        print(line)
    batch_ratio = f"  (x{figures['batch'] / single['batch']:.2f} of one node)" if single else ""
    print(f"  search_batch  {figures['batch']:9.0f} queries/s{batch_ratio}")
    if "round_trip" in figures:
        print(f"  Ray round trip to every shard (no work): p50 {figures['round_trip']:.2f} ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default="../shared/data/debian-packages.jsonl.gz")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--shards", default="1,2,4")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    try:
        import ray
        from tessarine.ray import ShardedTessarine
    except ImportError as missing:
        print(f"skipped: {missing.name} is not installed (pip install 'tessarine[ray]')")
        return 0

    count, query_count = (3000, 200) if args.quick else (20000, 1000)
    repeats = 1 if args.quick else args.repeats
    rng = np.random.default_rng(11)
    texts, metadata, embeddings, real = load_corpus(args.data, count)
    synopses, vectors = load_queries(args.data, query_count, rng)
    batch_vectors = np.resize(vectors, (1000, vectors.shape[1]))
    corpus = (texts, metadata, embeddings)
    cores = len(os.sched_getaffinity(0))
    print(f"{count} documents ({'real' if real else 'generated'} data), {query_count} single "
          f"queries, search_batch of {len(batch_vectors)}, k {K}; {cores} cores")

    root = Path(tempfile.mkdtemp(prefix="shard-bench-"))
    try:
        with Tessarine(str(root / "single")) as db:
            single = measure(db, corpus, synopses, vectors, batch_vectors, repeats)
        report("one Tessarine", single, None, 0)
        ray.init(address="local", num_cpus=cores, include_dashboard=False,
                 logging_level="ERROR", log_to_driver=False)
        try:
            for shards in (int(s) for s in args.shards.split(",")):
                sharded = ShardedTessarine(str(root / f"sharded-{shards}"), num_shards=shards)
                try:
                    figures = measure(sharded, corpus, synopses, vectors, batch_vectors, repeats)
                finally:
                    sharded.shutdown()
                report(f"{shards} shard{'s' if shards > 1 else ''}", figures, single, shards)
        finally:
            ray.shutdown()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
