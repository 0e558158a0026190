"""Durable ingest end to end, with every core, beside LanceDB.

    python bench/ingest_peers_bench.py [--quick] [--data PATH] [--dir PATH]

What a user waits for before a fresh data directory answers vector and keyword
queries: the real descriptions with their metadata and 384-d embeddings, in
batches of 1,000, into an empty directory on disk.

- Tessarine: `batch_insert` into a durable database (every batch logged and
  synced before it is applied; the graph and the keyword index are built as
  the batches arrive), default settings, once with `threads=1` and once with
  the default thread count (every CPU this process may run on).
- LanceDB: `table.add` of the same batches, then the HNSW index over 8-bit
  scalar-quantized vectors (HnswSq, M 16, ef_construction 200, cosine)
  and the full-text index on the text; its own thread pools use every core.

Each figure is documents per second of wall time, the best of --rounds runs
(each into a fresh directory under --dir, removed afterwards). LanceDB is
skipped, and said so, when it is not installed (make bench installs it).
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from tessarine import Tessarine

REPO = Path(__file__).resolve().parent.parent
BATCH_SIZE = 1000
EMBEDDINGS = "emb/descriptions-minilm-384.f16.npy"


def load_corpus(data: str, count: int) -> tuple[list[str], list[dict], np.ndarray, bool]:
    """Texts, metadata and float32 embeddings; generated data when the file is absent."""
    texts: list[str] = []
    metadata: list[dict] = []
    embedding_file = Path(data).parent / EMBEDDINGS
    try:
        with gzip.open(data, "rt", encoding="utf-8") as lines:
            for line in lines:
                item = json.loads(line)
                texts.append(item["description"])
                metadata.append(dict(item["metadata"]))
                if len(texts) == count:
                    break
        embeddings = np.load(embedding_file)[: len(texts)].astype(np.float32)
        return texts, metadata, embeddings, True
    except OSError:
        pass
    rng = np.random.default_rng(7)
    words = [f"w{i}" for i in range(5000)]
    texts = [" ".join(rng.choice(words, size=55)) for _ in range(count)]
    metadata = [{"section": "generated", "installed_size": i} for i in range(count)]
    embeddings = rng.standard_normal((count, 384), dtype=np.float32)
    embeddings /= np.linalg.norm(embeddings, axis=1, keepdims=True)
    return texts, metadata, embeddings, False


def tessarine_ingest(directory: Path, texts, metadata, embeddings, threads: int | None) -> float:
    """Seconds to ingest everything durably; None threads means the default."""
    options = {} if threads is None else {"threads": threads}
    db = Tessarine(data_dir=str(directory), **options)
    db.create_collection("docs", dimension=embeddings.shape[1], distance_metric="cosine")
    start = time.perf_counter()
    for begin in range(0, len(texts), BATCH_SIZE):
        end = min(begin + BATCH_SIZE, len(texts))
        db.batch_insert(
            "docs",
            [
                {"text": texts[i], "embedding": embeddings[i], "metadata": metadata[i]}
                for i in range(begin, end)
            ],
        )
    elapsed = time.perf_counter() - start
    count = db.count("docs")
    db.close()
    if count != len(texts):
        sys.exit(f"tessarine holds {count} documents, expected {len(texts)}")
    return elapsed


def lancedb_ingest(directory: Path, texts, metadata, embeddings) -> float:
    import lancedb
    import pyarrow as pa
    from lancedb.index import FTS, HnswSq

    fields = sorted(metadata[0])

    def batch(begin: int, end: int) -> pa.Table:
        columns = {
            "id": pa.array(range(begin, end), pa.int64()),
            "text": pa.array(texts[begin:end]),
            "vector": pa.FixedSizeListArray.from_arrays(
                pa.array(embeddings[begin:end].reshape(-1)), embeddings.shape[1]
            ),
        }
        for field in fields:
            columns[field] = pa.array([m.get(field) for m in metadata[begin:end]])
        return pa.table(columns)

    db = lancedb.connect(str(directory))
    start = time.perf_counter()
    table = db.create_table("docs", data=batch(0, min(BATCH_SIZE, len(texts))))
    for begin in range(BATCH_SIZE, len(texts), BATCH_SIZE):
        table.add(batch(begin, min(begin + BATCH_SIZE, len(texts))))
    # With a config, the sync API takes the column as its first argument.
    table.create_index("vector", config=HnswSq(distance_type="cosine", m=16, ef_construction=200))
    table.create_index("text", config=FTS())
    elapsed = time.perf_counter() - start
    if table.count_rows() != len(texts):
        sys.exit(f"lancedb holds {table.count_rows()} rows, expected {len(texts)}")
    return elapsed


def best_of(rounds: int, parent: Path, run) -> float:
    best = float("inf")
    for _ in range(rounds):
        directory = Path(tempfile.mkdtemp(prefix="ingest-", dir=parent))
        try:
            best = min(best, run(directory))
        finally:
            shutil.rmtree(directory, ignore_errors=True)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="5,000 documents, one round")
    parser.add_argument("--data", default=str(REPO.parent / "shared/data/debian-packages.jsonl.gz"))
    parser.add_argument("--dir", default=None, help="where the data directories go")
    parser.add_argument("--rounds", type=int, default=None)
    args = parser.parse_args()
    count = 5000 if args.quick else 63350
    rounds = args.rounds or (1 if args.quick else 2)
    texts, metadata, embeddings, real = load_corpus(args.data, count)
    parent = Path(args.dir or tempfile.gettempdir())
    cores = len(os.sched_getaffinity(0))
    print(
        f"durable ingest of {len(texts):,} {'real' if real else 'generated'} documents "
        f"({embeddings.shape[1]}-d) in batches of {BATCH_SIZE:,}, {cores} cores, best of {rounds}"
    )

    rates: dict[str, float] = {}

    def report(name: str, seconds: float) -> None:
        rates[name] = len(texts) / seconds
        print(f"  {name:<34} {seconds:8.2f} s  {rates[name]:9,.0f} docs/s")

    try:
        Tessarine(threads=1).close()
        threads_known = True
    except TypeError:
        threads_known = False
    if threads_known:
        report(
            "tessarine threads=1",
            best_of(rounds, parent, lambda d: tessarine_ingest(d, texts, metadata, embeddings, 1)),
        )
    report(
        "tessarine (all cores)",
        best_of(rounds, parent, lambda d: tessarine_ingest(d, texts, metadata, embeddings, None)),
    )
    try:
        import lancedb  # noqa: F401
    except ImportError:
        print("  lancedb: skipped (not installed)")
    else:
        report(
            "lancedb add + HNSW-SQ + FTS index",
            best_of(rounds, parent, lambda d: lancedb_ingest(d, texts, metadata, embeddings)),
        )
    if "tessarine threads=1" in rates:
        ratio = rates["tessarine (all cores)"] / rates["tessarine threads=1"]
        print(f"  all cores / threads=1: {ratio:.2f}x")
    if "lancedb add + HNSW-SQ + FTS index" in rates:
        ratio = rates["tessarine (all cores)"] / rates["lancedb add + HNSW-SQ + FTS index"]
        print(f"  tessarine / lancedb (documents/s, all cores): {ratio:.2f}x")


if __name__ == "__main__":
    main()
