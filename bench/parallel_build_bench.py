"""Graph build and durable batch ingest on every CPU, beside one thread and hnswlib.

    python bench/parallel_build_bench.py [--quick] [--data PATH] [--dir PATH]
                                         [--only build|ingest] [--sizes 20000,63350]

build: the real 384-d MiniLM embeddings (emb/descriptions-minilm-384.f16.npy
beside the data file; clustered synthetic unit vectors without it), the
first 20,000 rows and all 63,350 (5,000 with --quick), cosine, M 16,
ef_construction 200. Tessarine builds the graph from one `batch_insert` of all
rows into an in-memory collection with empty texts, on every CPU this process
may run on and on one thread; hnswlib's `add_items(num_threads=<the same
count>)` builds beside it. Times are wall clock (the point is the use of
several CPUs), each the best of --repeats rounds that build every system in
turn. Recall@10 at a fixed ef (64) over the last 1,000 rows as queries (200
with --quick) compares the parallel build with the one-thread one: a returned
row counts when its exact similarity is at least the true 10th neighbour's
(less 1e-5), as in vector_peers_bench.py.

ingest: the data file's 63,350 documents (description, metadata and
embedding; 5,000 with --quick) into a fresh data directory under --dir in
batches of 1,000 with `batch_insert`, default settings (automatic
checkpoints included), on every CPU and on one thread, in documents per
second of wall time, best of --repeats interleaved rounds.

One thread: with `Tessarine(threads=1)` when the binding takes it, otherwise
by creating the database while this thread may run on one CPU only (its
thread pool is sized from the CPUs the creating thread may use, so it gets no
workers) and widening the mask again at once.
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

# NumPy's exact neighbours must not leave BLAS threads spinning beside the
# builds being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tessarine import Tessarine  # noqa: E402

K = 10
M = 16
EF_CONSTRUCTION = 200
EF = 64
QUERIES = 1000
INGEST_BATCH = 1000
DIMENSION = 384


def cpus() -> int:
    return len(os.sched_getaffinity(0))


def open_tessarine(threads: int | None, **kwargs) -> Tessarine:
    """A database with `threads` threads (None: every CPU)."""
    if threads is None:
        return Tessarine(**kwargs)
    try:
        return Tessarine(threads=threads, **kwargs)
    except TypeError:
        pass  # the binding has no threads= yet
    mask = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(sorted(mask)[:threads]))
    try:
        return Tessarine(**kwargs)
    finally:
        os.sched_setaffinity(0, mask)


def load_embeddings(data_path: str, quick: bool) -> tuple[np.ndarray, str]:
    emb = Path(data_path).parent / "emb" / "descriptions-minilm-384.f16.npy"
    if emb.exists():
        rows = np.asarray(np.load(emb, mmap_mode="r"), dtype=np.float32)
        return rows, f"real MiniLM embeddings ({emb.name})"
    rng = np.random.default_rng(7)
    count = 6000 if quick else 63350
    centers = rng.normal(size=(100, DIMENSION)).astype(np.float32)
    labels = rng.integers(0, len(centers), size=count)
    vectors = centers[labels] + 0.7 * rng.normal(size=(count, DIMENSION)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors, f"synthetic clustered unit vectors ({emb} is absent)"


def load_records(path: str, count: int) -> list[tuple[str, dict]]:
    records: list[tuple[str, dict]] = []
    try:
        with gzip.open(path, "rt", encoding="utf-8") as lines:
            for line in lines:
                item = json.loads(line)
                records.append((item["description"], dict(item["metadata"])))
                if len(records) == count:
                    break
    except OSError:
        records = []
    words = [f"w{i}" for i in range(5000)]
    rng = np.random.default_rng(3)
    while len(records) < count:
        records.append((" ".join(rng.choice(words, size=55)), {"section": "generated"}))
    return records


def recall(base: np.ndarray, queries: np.ndarray, kth: np.ndarray, found: list[list[int]]) -> float:
    hits = 0
    for query, bound, rows in zip(queries, kth, found):
        hits += int(np.count_nonzero(base[rows] @ query >= bound - 1e-5))
    return hits / (K * len(queries))


def tenth_best(base: np.ndarray, queries: np.ndarray) -> np.ndarray:
    kth = np.empty(len(queries), dtype=np.float32)
    for start in range(0, len(queries), 250):
        scores = queries[start:start + 250] @ base.T
        kth[start:start + 250] = -np.partition(-scores, K - 1, axis=1)[:, K - 1]
    return kth


def build_tessarine(base: np.ndarray, threads: int | None):
    db = open_tessarine(threads)
    db.create_collection("bench", dimension=base.shape[1], distance_metric="cosine", m=M,
                         ef_construction=EF_CONSTRUCTION)
    documents = [{"text": "", "embedding": row} for row in base]
    start = time.perf_counter()
    ids = db.batch_insert("bench", documents)
    wall = time.perf_counter() - start
    row_of = {doc_id: row for row, doc_id in enumerate(ids)}

    def search(queries: np.ndarray) -> list[list[int]]:
        return [[row_of[h.id] for h in db.search("bench", query_embedding=q, k=K, ef_search=EF)]
                for q in queries]

    return wall, search


def build_hnswlib(base: np.ndarray, threads: int):
    import hnswlib

    index = hnswlib.Index(space="ip", dim=base.shape[1])
    index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M)
    start = time.perf_counter()
    index.add_items(base, np.arange(len(base)), num_threads=threads)
    wall = time.perf_counter() - start
    index.set_ef(EF)
    index.set_num_threads(1)

    def search(queries: np.ndarray) -> list[list[int]]:
        return [index.knn_query(q, k=K)[0][0].tolist() for q in queries]

    return wall, search


def build_section(args, rows: np.ndarray, source: str) -> None:
    threads = cpus()
    try:
        import hnswlib  # noqa: F401
        peers = True
    except ImportError:
        peers = False
        print("hnswlib is not installed (bench/requirements-peers.txt): its column is skipped")
    queries = rows[-(200 if args.quick else QUERIES):]
    sizes = [5000] if args.quick else [int(s) for s in args.sizes.split(",")]
    print(f"\nGraph build: {source}; cosine, M {M}, ef_construction {EF_CONSTRUCTION}; "
          f"{threads} CPUs; wall seconds, best of {args.repeats}; recall@10 at ef {EF} over "
          f"{len(queries)} queries (the last rows)")
    print(f"{'rows':>7} {'tessarine ' + str(threads) + 't':>13} {'hnswlib ' + str(threads) + 't':>11} "
          f"{'ratio':>6} {'tessarine 1t':>13} {'speedup':>8} {'recall ' + str(threads) + 't':>9} "
          f"{'recall 1t':>9} {'hnswlib':>8}")
    for size in sizes:
        base = rows[:min(size, len(rows))]
        kth = tenth_best(base, queries)
        best = {"all": float("inf"), "one": float("inf"), "hnswlib": float("inf")}
        found = {}
        for _ in range(args.repeats):
            for name in best:
                if name == "hnswlib":
                    if not peers:
                        continue
                    wall, search = build_hnswlib(base, threads)
                else:
                    wall, search = build_tessarine(base, None if name == "all" else 1)
                best[name] = min(best[name], wall)
                if name not in found:
                    found[name] = recall(base, queries, kth, search(queries))
                del search
        ratio = best["all"] / best["hnswlib"] if peers else float("nan")
        print(f"{len(base):>7} {best['all']:13.2f} {best['hnswlib']:11.2f} {ratio:6.2f} "
              f"{best['one']:13.2f} {best['one'] / best['all']:7.2f}x {found['all']:9.4f} "
              f"{found['one']:9.4f} {found.get('hnswlib', float('nan')):8.4f}", flush=True)
    print("(ratio: Tessarine's build time over hnswlib's at the same thread count; speedup: "
          "Tessarine's one-thread time over its all-CPU time)")


def ingest_once(root: Path, documents: list[dict], threads: int | None) -> float:
    directory = Path(tempfile.mkdtemp(prefix="ingest-", dir=root))
    try:
        db = open_tessarine(threads, data_dir=str(directory))
        db.create_collection("docs", dimension=DIMENSION)
        start = time.perf_counter()
        for begin in range(0, len(documents), INGEST_BATCH):
            db.batch_insert("docs", documents[begin:begin + INGEST_BATCH])
        wall = time.perf_counter() - start
        count = db.count("docs")
        del db
        if count != len(documents):
            raise SystemExit(f"ingest lost documents: {count} of {len(documents)}")
        return wall
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def ingest_section(args, rows: np.ndarray, source: str) -> None:
    count = 5000 if args.quick else len(rows)
    records = load_records(args.data, count)
    documents = [{"text": text, "metadata": metadata, "embedding": rows[i % len(rows)]}
                 for i, (text, metadata) in enumerate(records)]
    root = Path(tempfile.mkdtemp(prefix="parallel-ingest-", dir=args.dir))
    try:
        best = {"all": float("inf"), "one": float("inf")}
        for _ in range(args.repeats):
            for name in best:
                best[name] = min(best[name],
                                 ingest_once(root, documents, None if name == "all" else 1))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"\nDurable batch ingest: {count:,} documents (texts and metadata of the data file, "
          f"{source}) in batches of {INGEST_BATCH:,} into a data directory, default settings; "
          f"best of {args.repeats}, wall time")
    for name, label in (("all", f"{cpus()} CPUs"), ("one", "one thread")):
        print(f"  {label:>10}: {best[name]:7.2f} s  {count / best[name]:9.0f} documents/s")
    print(f"  speedup: {best['one'] / best['all']:.2f}x")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--data", default=str(Path(__file__).resolve().parent.parent.parent /
                                              "shared" / "data" / "debian-packages.jsonl.gz"))
    parser.add_argument("--dir", default=None)
    parser.add_argument("--only", choices=["build", "ingest"])
    parser.add_argument("--sizes", default="20000,63350")
    parser.add_argument("--repeats", type=int, default=None)
    args = parser.parse_args()
    if args.repeats is None:
        args.repeats = 1 if args.quick else 2
    rows, source = load_embeddings(args.data, args.quick)
    if args.only in (None, "build"):
        build_section(args, rows, source)
    if args.only in (None, "ingest"):
        ingest_section(args, rows, source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
