"""ShardedTessarine: one Tessarine database split over Ray actors.

The coordinator holds no data. It routes each document to the shard that
owns its id (`routing.shard_of`), sends writes of many documents grouped by
shard and in parallel, and merges what the shards answer into what one
Tessarine holding every document would answer.
"""

from __future__ import annotations

import fcntl
import math
import os
import threading
from collections.abc import Sequence
from typing import Any

import numpy as np
import ray

import tessarine
from tessarine import CollectionInfo, SearchResult, Tessarine
from tessarine._tessarine import _collection_info
from tessarine.ray import batch_search, merging
from tessarine.ray.corpus_cache import CorpusCache
from tessarine.ray.fanout import gather, wait_all
from tessarine.ray.paging import find_across
from tessarine.ray.routing import fresh_id, new_id, parse_id, shard_of_bytes
from tessarine.ray.shard_record import check_counts
from tessarine.ray.startup import find_shards, start_shards
from tessarine.ray.wire import decode, encode, pack, unpack_results

LOCK_FILE = "coordinator.lock"
# Seconds that opening waits for the shards' processes at least.
STARTUP_TIMEOUT = 60.0
_METADATA_TYPES = (bool, int, float, str)


class _RootLock:
    """An exclusive flock on root/coordinator.lock: one coordinator per root,
    in this process or any other on the machine."""

    def __init__(self, root: str) -> None:
        self.file = open(os.path.join(root, LOCK_FILE), "a+b")
        try:
            fcntl.flock(self.file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.file.close()
            raise RuntimeError(
                f"{root!r} is already open in another ShardedTessarine") from None

    def release(self) -> None:
        if not self.file.closed:
            fcntl.flock(self.file.fileno(), fcntl.LOCK_UN)
            self.file.close()


def _attached(handles: list, timeout: float) -> "ShardedTessarine":
    """A coordinator over running shards (unpickling, attach)."""
    db = ShardedTessarine.__new__(ShardedTessarine)
    db._setup(handles, None, None, timeout, owns_shards=False)
    return db


class ShardedTessarine:
    """One Tessarine database sharded over Ray actors, answering as one."""

    def __init__(self, root: str | os.PathLike, num_shards: int | None = None,
                 encryption_key: str | None = None, threads_per_shard: int | None = None,
                 placement: Sequence[str] | None = None, name: str | None = None,
                 detached: bool = False, actor_options: dict | None = None,
                 timeout: float = 60.0) -> None:
        root = os.path.abspath(os.fspath(root))
        if detached and name is None:
            raise ValueError("detached shards need a name")
        _check_timeout(timeout)
        count = check_counts(root, num_shards)
        if placement is not None:
            placement = list(placement)
            if len(placement) != count or not all(isinstance(p, str) for p in placement):
                raise ValueError(f"placement must name one Ray resource per shard ({count})")
        os.makedirs(root, exist_ok=True)
        lock = _RootLock(root)
        try:
            handles = start_shards(root, count, encryption_key=encryption_key,
                                   threads=threads_per_shard, placement=placement, name=name,
                                   detached=detached, actor_options=actor_options)
            self._setup(handles, root, lock, timeout, owns_shards=not detached)
            try:
                # Starting processes may take longer than a call.
                for ok, error in _raw(handles, "describe", (), max(timeout, STARTUP_TIMEOUT)):
                    if not ok:
                        raise error
            except BaseException:
                self._stop_shards()
                raise
        except BaseException:
            lock.release()
            raise

    def _setup(self, handles: list, root: str | None, lock: _RootLock | None, timeout: float,
               owns_shards: bool) -> None:
        self._handles = handles
        self._root = root
        self._lock = lock
        self._timeout = timeout
        self._owns_shards = owns_shards
        self._closed = False
        self._dimensions: dict[str, int] = {}
        self._probe: Tessarine | None = None
        self._probe_lock = threading.Lock()
        self._corpus = CorpusCache()

    @classmethod
    def attach(cls, name: str, timeout: float = 60.0) -> "ShardedTessarine":
        """A coordinator over the named shards that another driver started
        (detached=True). close() leaves them running; shutdown() stops them."""
        _check_timeout(timeout)
        return _attached(find_shards(name), timeout)

    def __reduce__(self):
        # Another process (a Ray Data task) gets a coordinator over the same
        # shards, without the root's lock.
        return _attached, (self._handles, self._timeout)

    # --- Calls to shards ----------------------------------------------------------------

    @property
    def num_shards(self) -> int:
        return len(self._handles)

    def _live(self) -> list:
        if self._closed:
            raise ValueError("operation on a closed ShardedTessarine object")
        return self._handles

    def _on(self, calls: list[tuple[int, str, tuple]]) -> list:
        """(shard, Shard method, arguments) calls in parallel: their values."""
        handles = self._live()
        return gather([(shard, (lambda h=handles[shard], r=encode((method, args)):
                                h.run.remote(r)))
                       for shard, method, args in calls], self._timeout, decode)

    def _one(self, shard: int, method: str, *args, **kwargs) -> Any:
        return self._on([(shard, "call", (method, args, kwargs))])[0]

    def _all(self, method: str, *args, **kwargs) -> list:
        return self._on([(shard, "call", (method, args, kwargs))
                         for shard in range(self.num_shards)])

    def _all_shards(self, method: str, *args) -> list:
        """A Shard method of every shard (not one of the database's)."""
        return self._on([(shard, method, args) for shard in range(self.num_shards)])

    def _owner(self, id: object) -> int | None:
        raw = parse_id(id)
        return None if raw is None else shard_of_bytes(raw, self.num_shards)

    # --- Collections --------------------------------------------------------------------

    def create_collection(self, name: str, dimension: int, m: int | None = None,
                          ef_construction: int | None = None, ef_search: int | None = None,
                          distance_metric: str | None = None,
                          store_raw_vectors: bool | None = None) -> None:
        kwargs = {"m": m, "ef_construction": ef_construction, "ef_search": ef_search,
                  "distance_metric": distance_metric, "store_raw_vectors": store_raw_vectors}
        # Shard 0 checks the arguments before any other shard changes.
        self._one(0, "create_collection", name, dimension, **kwargs)
        self._on([(shard, "call", ("create_collection", (name, dimension), kwargs))
                  for shard in range(1, self.num_shards)])
        self._dimensions.pop(name, None)

    def delete_collection(self, name: str) -> bool:
        self._dimensions.pop(name, None)
        return any(self._all("delete_collection", name))

    def list_collections(self) -> list[str]:
        return self._one(0, "list_collections")

    def collection_info(self, name: str) -> CollectionInfo:
        infos = self._all("collection_info", name)
        return _collection_info(infos[0].name, infos[0].dimension,
                                sum(i.document_count for i in infos),
                                sum(i.estimated_memory_bytes for i in infos))

    def total_memory_bytes(self) -> int:
        return sum(self._all("total_memory_bytes"))

    # --- Writes -------------------------------------------------------------------------

    def insert(self, collection: str, text: str, embedding, metadata: dict | None = None,
               id: str | None = None) -> str:
        if id is None:
            id = new_id()
        shard = self._owner(id)
        if shard is None:
            return self._one(0, "insert", collection, text, embedding, metadata, id)
        return self._on([(shard, "insert", (collection, text, embedding, metadata, id))])[0]

    def upsert(self, collection: str, text: str, embedding, metadata: dict | None = None,
               id: str | None = None) -> str:
        if id is None:
            id = new_id()
        shard = self._owner(id)
        return self._one(0 if shard is None else shard, "upsert", collection, text, embedding,
                         metadata, id)

    def batch_insert(self, collection: str, documents: list[dict]) -> list[str]:
        return self._batch("batch_insert", collection, documents)

    def batch_upsert(self, collection: str, documents: list[dict]) -> list[str]:
        return self._batch("batch_upsert", collection, documents)

    def _batch(self, method: str, collection: str, documents: list[dict]) -> list[str]:
        groups = self._group_batch(collection, documents, strict=True)
        if groups is None:  # a bad item: one database's error, nothing written
            self._raise_probe_error(method, collection, documents)
            groups = self._group_batch(collection, documents, strict=False)
        if not groups:  # an empty batch still names its collection
            return self._one(0, method, collection, documents)
        calls = [(shard, "batch_insert", (collection, part)) if method == "batch_insert"
                 else (shard, "call", (method, (collection, part), {}))
                 for shard, (_, part) in groups.items()]
        handles = self._live()
        answers = [decode(answer) for answer in wait_all(
            [(shard, lambda h=handles[shard], r=encode((method, args)): h.run.remote(r))
             for shard, method, args in calls], self._timeout)]
        failed = [value for ok, value in answers if not ok]
        if failed:
            if method == "batch_insert" and len(failed) < len(answers):
                # All or nothing, as in one database: undo the shards that took their part.
                self._on([(shard, "call", ("delete_many", (collection,), {"ids": value}))
                          for shard, (ok, value) in zip(groups, answers) if ok])
            raise failed[0]
        return self._reassemble(documents, groups, [value for _, value in answers])

    @staticmethod
    def _reassemble(documents, groups, values) -> list[str]:
        ids: list[str] = [""] * len(documents)
        for (positions, _), part_ids in zip(groups.values(), values):
            for position, id in zip(positions, part_ids):
                ids[position] = id
        return ids

    def _group_batch(self, collection: str, documents, strict: bool) -> dict | None:
        """{shard: (positions, documents with ids)}, in shard order, or None
        when a strict check finds an item one database may refuse (checked
        before any shard changes)."""
        if type(documents) is not list:
            return None
        dimension = self._dimension(collection) if strict else None
        groups: dict[int, tuple[list[int], list[dict]]] = {}
        for position, document in enumerate(documents):
            if strict and not _plausible(document, dimension):
                return None
            if "id" in document:
                raw = parse_id(document["id"]) or (None if strict else _lenient_id(document["id"]))
            else:
                id, raw = fresh_id()
                document = {**document, "id": id}
            if raw is None:
                return None
            shard = shard_of_bytes(raw, self.num_shards)
            positions, part = groups.setdefault(shard, ([], []))
            positions.append(position)
            part.append(document)
        return dict(sorted(groups.items()))

    def _dimension(self, collection: str) -> int | None:
        dimension = self._dimensions.get(collection)
        if dimension is None:
            try:
                dimension = self._one(0, "collection_info", collection).dimension
            except (KeyError, TypeError):
                return None  # the shards report it
            self._dimensions[collection] = dimension
        return dimension

    def _raise_probe_error(self, method: str, collection: str, documents) -> None:
        """Raises what one database raises for this batch, found on an empty
        in-memory copy of the collection (the shards hold no partial batch)."""
        self._dimensions.pop(collection, None)
        dimension = self._dimension(collection)
        if dimension is None or type(documents) is not list:
            self._one(0, method, collection, documents)  # raises: no collection, or not a list
            raise AssertionError("unreachable")
        with self._probe_lock:
            if self._probe is None:
                self._probe = Tessarine()
            probe = self._probe
            if probe.list_collections() != [collection]:
                for name in probe.list_collections():
                    probe.delete_collection(name)
                probe.create_collection(collection, dimension)
            try:
                getattr(probe, method)(collection, documents)
            finally:
                probe.delete_collection(collection)

    def update(self, collection: str, id: str, *, text: str | None = None, embedding=None,
               metadata: dict | None = None) -> bool:
        shard = self._owner(id)
        return self._one(0 if shard is None else shard, "update", collection, id, text=text,
                         embedding=embedding, metadata=metadata)

    def delete(self, collection: str, id: str) -> bool:
        shard = self._owner(id)
        return self._one(0 if shard is None else shard, "delete", collection, id)

    def delete_many(self, collection: str, ids: list[str] | None = None,
                    filter: dict | None = None) -> int:
        if ids is None:
            return sum(self._all("delete_many", collection, ids=None, filter=filter))
        groups = self._group_ids(ids)
        if groups is None:
            # A bad id: shard 0 refuses the whole call before deleting anything.
            return self._one(0, "delete_many", collection, ids=ids, filter=filter)
        shards = range(self.num_shards) if filter is not None else [s for s in groups] or [0]
        return sum(self._on([(shard, "call", ("delete_many", (collection,),
                                               {"ids": groups.get(shard, ([], []))[1],
                                                "filter": filter}))
                             for shard in shards]))

    def _group_ids(self, ids) -> dict[int, tuple[list[int], list]] | None:
        if type(ids) is not list:
            return None
        groups: dict[int, tuple[list[int], list]] = {}
        for position, id in enumerate(ids):
            shard = self._owner(id)
            if shard is None:
                return None
            positions, part = groups.setdefault(shard, ([], []))
            positions.append(position)
            part.append(id)
        return groups

    # --- Reads --------------------------------------------------------------------------

    def get(self, collection: str, id: str, include_embedding: bool = False) -> dict:
        shard = self._owner(id)
        return self._one(0 if shard is None else shard, "get", collection, id,
                         include_embedding=include_embedding)

    def get_many(self, collection: str, ids: list[str],
                 include_embedding: bool = False) -> list[dict | None]:
        groups = self._group_ids(ids)
        if groups is None or not groups:
            return self._one(0, "get_many", collection, ids, include_embedding=include_embedding)
        found: list[dict | None] = [None] * len(ids)
        answers = self._on([(shard, "call", ("get_many", (collection, part),
                                              {"include_embedding": include_embedding}))
                            for shard, (_, part) in groups.items()])
        for (positions, _), documents in zip(groups.values(), answers):
            for position, document in zip(positions, documents):
                found[position] = document
        return found

    def count(self, collection: str, filter: dict | None = None) -> int:
        return sum(self._all("count", collection, filter))

    def find(self, collection: str, filter: dict | None = None, limit: int | None = None,
             offset: int = 0, include_embedding: bool = False,
             after: str | None = None) -> list[dict]:
        """Matching documents in a stable order: shard 0's first, then shard
        1's, ...; within a shard, in the order it stored them."""
        if self.num_shards == 1:
            return self._one(0, "find", collection, filter=filter, limit=limit, offset=offset,
                             include_embedding=include_embedding, after=after)

        def find_page(shard, filter, limit, offset, include_embedding, after):
            return self._on([(shard, "find_page", (collection, filter, limit, offset,
                                                   include_embedding, after))])[0]

        def reproduce():
            self._one(0, "find", collection, filter=filter, limit=limit, offset=offset,
                      include_embedding=include_embedding, after=after)

        return find_across(self.num_shards, find_page, reproduce, filter, limit, offset,
                           include_embedding, after)

    def _find_on_shard(self, shard: int, collection: str, filter, limit, include_embedding,
                       after) -> list[dict]:
        """One shard's page (Ray Data reads each shard on its own)."""
        return self._one(shard, "find", collection, filter=filter, limit=limit,
                         include_embedding=include_embedding, after=after)

    # --- Search -------------------------------------------------------------------------

    def search(self, collection: str, query_embedding=None, query_text: str | None = None,
               k: int = 10, min_similarity: float | None = None, alpha: float = 0.7,
               fusion_method: str = "rrf", filter: dict | None = None,
               ef_search: int | None = None, bm25_stats: dict | None = None
               ) -> list[SearchResult]:
        kwargs = {"query_embedding": pack(query_embedding), "query_text": query_text, "k": k,
                  "min_similarity": min_similarity, "alpha": alpha,
                  "fusion_method": fusion_method, "filter": filter, "ef_search": ef_search,
                  "bm25_stats": bm25_stats}
        if self.num_shards == 1:  # no corpus statistics to gather, nothing to merge
            return unpack_results(self._on([(0, "search", (collection, kwargs))])[0])
        if query_text is not None and bm25_stats is None:
            found = self._search_with_kept_figures(collection, kwargs)
            if found is not None:
                return found
            kwargs["bm25_stats"] = self._corpus_stats(collection, query_text, kwargs)
        return self._search_everywhere(collection, kwargs)

    def _search_everywhere(self, collection: str, kwargs: dict,
                           generations: tuple | None = None) -> list[SearchResult] | None:
        """Every shard's results merged; None when a shard finds that its
        generation is no longer the one in `generations` (see corpus_cache)."""
        def at(shard):
            return () if generations is None else (generations[shard],)

        if kwargs["query_text"] is not None and kwargs["query_embedding"] is not None:
            return self._hybrid(collection, kwargs, at)
        lists = self._on([(shard, "search", (collection, kwargs, *at(shard)))
                          for shard in range(self.num_shards)])
        if any(entries is None for entries in lists):
            return None
        return merging.best([unpack_results(packed) for packed in lists], kwargs["k"])

    def _search_with_kept_figures(self, collection: str, kwargs: dict
                                  ) -> list[SearchResult] | None:
        """The search in one round, with the corpus figures kept from earlier
        queries; None when they lack a term or a shard has changed since."""
        terms = self._corpus.query_terms(kwargs["query_text"])
        kept = None if terms is None else self._corpus.lookup(collection, terms)
        if kept is None:
            return None
        figures, generations = kept
        found = self._search_everywhere(collection, {**kwargs, "bm25_stats": figures},
                                        generations)
        if found is None:
            self._corpus.forget(collection, generations)
        return found

    def _corpus_stats(self, collection: str, query_text, kwargs: dict) -> dict:
        """BM25's corpus statistics summed over every shard (and kept)."""
        whole_at = self._corpus.unchanged_since(collection)
        try:
            answers = self._on([(shard, "corpus_stats",
                                 (collection, query_text,
                                  None if whole_at is None else whole_at[shard]))
                                for shard in range(self.num_shards)])
        except (TypeError, ValueError, KeyError, OverflowError):
            self._one(0, "search", collection, **kwargs)  # raises as one database would
            raise
        return self._corpus.store(collection, [stats for stats, _, _ in answers],
                                  tuple(generation for _, generation, _ in answers),
                                  self._corpus.query_terms(query_text),
                                  whole=all(whole for _, _, whole in answers))

    def _hybrid(self, collection: str, kwargs: dict, at) -> list[SearchResult] | None:
        component_args = {key: kwargs[key] for key in (
            "query_embedding", "query_text", "k", "filter", "ef_search", "bm25_stats")}
        try:
            answers = self._on([(shard, "search_components", (collection, component_args,
                                                               *at(shard)))
                                for shard in range(self.num_shards)])
        except (TypeError, ValueError, OverflowError):
            self._one(0, "search", collection, **kwargs)
            raise
        if any(answer is None for answer in answers):
            return None
        k = kwargs["k"]
        vector = merging.best([unpack_results(a["vector"]) for a in answers], k)
        keyword = merging.best([unpack_results(a["keyword"]) for a in answers], k)
        return tessarine.fuse(vector, keyword, k=k, fusion_method=kwargs["fusion_method"],
                              alpha=kwargs["alpha"], min_similarity=kwargs["min_similarity"])

    def search_batch(self, collection: str, query_embeddings, k: int = 10,
                     min_similarity: float | None = None, alpha: float = 0.7,
                     fusion_method: str = "rrf", filter: dict | None = None,
                     ef_search: int | None = None, bm25_stats: dict | None = None
                     ) -> list[list[SearchResult]]:
        kwargs = {"k": k, "min_similarity": min_similarity, "alpha": alpha,
                  "fusion_method": fusion_method, "filter": filter, "ef_search": ef_search,
                  "bm25_stats": bm25_stats}
        return batch_search.search_batch(self, collection, query_embeddings, kwargs)

    def term_stats(self, collection: str, query_text: str) -> dict:
        return merging.sum_term_stats(self._all("term_stats", collection, query_text))

    # --- Maintenance --------------------------------------------------------------------

    def compact(self) -> None:
        self._all("compact")

    def rebuild(self, collection: str) -> int:
        return sum(self._all("rebuild", collection))

    def shard_of(self, id: str) -> int:
        """The shard that owns document `id` (see tessarine.ray.routing)."""
        raw = parse_id(id)
        if raw is None:
            if not isinstance(id, str):
                raise TypeError(f"id must be a str, not {type(id).__name__}")
            raise ValueError(f"invalid UUID: {id!r}")
        return shard_of_bytes(raw, self.num_shards)

    def stats(self) -> list[dict]:
        """Per shard: shard, pid, node_id, documents (over all collections)."""
        return list(_raw(self._live(), "stats", (), self._timeout))

    # --- Lifetime -----------------------------------------------------------------------

    def close(self) -> None:
        """Detaches this coordinator. Shards it started without detached=True
        close their databases and stop; detached shards keep running."""
        if self._closed:
            return
        try:
            if self._owns_shards:
                self._stop_shards()
        finally:
            self._release()

    def shutdown(self) -> None:
        """Closes every shard's database and stops the shards, detached or not."""
        if self._closed:
            return
        try:
            self._stop_shards()
        finally:
            self._release()

    def _stop_shards(self) -> None:
        refs = [handle.close.remote() for handle in self._handles]
        try:
            ray.wait(refs, num_returns=len(refs), timeout=self._timeout)
        finally:
            for handle in self._handles:
                ray.kill(handle, no_restart=True)

    def _release(self) -> None:
        self._closed = True
        if self._lock is not None:
            self._lock.release()

    def __enter__(self) -> "ShardedTessarine":
        return self

    def __exit__(self, *exc_info) -> bool:
        self.close()
        return False

    def __repr__(self) -> str:
        where = self._root if self._root is not None else "attached"
        return f"<ShardedTessarine {where!r}, {self.num_shards} shards>"


def _raw(handles: list, method: str, args: tuple, timeout: float) -> list:
    """Methods answering plain values (not (ok, value))."""
    return wait_all([(shard, lambda h=handle: getattr(h, method).remote(*args))
                     for shard, handle in enumerate(handles)], timeout)


def _check_timeout(timeout) -> None:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) \
            or not math.isfinite(timeout) or timeout <= 0:
        raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")


def _plausible(document, dimension: int | None) -> bool:
    """Whether one database would take this batch item: a cheap check whose
    failures are confirmed (and worded) by a database."""
    if type(document) is not dict or type(document.get("text")) is not str:
        return False
    embedding = document.get("embedding")
    try:
        if dimension is not None and len(embedding) != dimension:
            return False
        if type(embedding) is np.ndarray:
            # A NaN or an infinity makes the sum one; so may a sum that
            # overflows, which the database then judges.
            if embedding.dtype.kind != "f" or not math.isfinite(embedding.sum()):
                return False
        elif not math.isfinite(sum(embedding)):
            return False
    except TypeError:
        return False
    metadata = document.get("metadata", {})
    if type(metadata) is not dict:
        return False
    for key, value in metadata.items():
        if type(key) is not str or type(value) not in _METADATA_TYPES:
            return False
        if type(value) is int and not -2**63 <= value < 2**63:
            return False
    return True


def _lenient_id(id) -> bytes:
    """The bytes of an id form that one database accepted."""
    import uuid

    try:
        return uuid.UUID(id).bytes
    except (TypeError, ValueError, AttributeError):
        raise ValueError(f"invalid UUID: {id!r}") from None
