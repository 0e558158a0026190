"""One shard: a Ray actor that owns one Tessarine data directory.

Methods answer (True, value) or (False, exception): a bad argument is not a
failure of the actor, so Ray does not retry it, and the coordinator raises
the very exception one Tessarine would have raised.
"""

from __future__ import annotations

import math
import os
import threading
import uuid
from typing import Any

from tessarine import Tessarine
from tessarine.ray import batch_columns
from tessarine.ray.held_batches import HeldBatches
from tessarine.ray.shard_record import claim, shard_directory
from tessarine.ray.wire import decode, encode, pack_results, unpack_query


# The most terms a shard hands over as its whole vocabulary (see corpus_stats).
WHOLE_VOCABULARY_TERMS = 250_000

# The calls that may change what a shard holds (directly, or through "call").
_WRITES = frozenset({"create_collection", "delete_collection", "insert", "batch_insert",
                     "upsert", "batch_upsert", "update", "delete", "delete_many", "rebuild"})


def _answer(function, *args, **kwargs) -> tuple[bool, Any]:
    try:
        return True, function(*args, **kwargs)
    except Exception as error:  # handed back to the coordinator, which raises it
        return False, error


def _same_embedding(stored: list[float], given) -> bool:
    """Equal up to 8-bit quantization: the stored vector may be the decoded
    quantized one."""
    given = [float(x) for x in given]
    if len(stored) != len(given):
        return False
    scale = max((abs(x) for x in given), default=0.0)
    return all(math.isclose(a, b, rel_tol=1e-6, abs_tol=scale / 64 + 1e-6)
               for a, b in zip(stored, given))


class Shard:
    def __init__(self, root: str, shard: int, shards: int, encryption_key: str | None,
                 threads: int | None) -> None:
        self.shard = shard
        self.shards = shards
        self.held = HeldBatches()
        # The generation: this process's own id and a count that every write
        # moves when it begins and when it ends. Corpus figures read at one
        # generation hold as long as it stays (see corpus_cache).
        self.incarnation = uuid.uuid4().hex
        self.writes = 0
        self.writes_lock = threading.Lock()
        # A failure to open is reported by describe(): an exception here
        # would only tell the coordinator that the actor died.
        self.opened = _answer(self._open, root, encryption_key, threads)

    def _open(self, root, encryption_key, threads) -> None:
        directory = shard_directory(root, self.shard)
        claim(directory, self.shard, self.shards)
        self.db = Tessarine(str(directory), encryption_key=encryption_key, threads=threads)

    def run(self, request: bytes) -> bytes:
        """One encoded (method, arguments) call of this class; its answer encoded."""
        method, args = decode(request)
        if method not in _WRITES and not (method == "call" and args[0] in _WRITES):
            return encode(getattr(self, method)(*args))
        self._count_write()
        try:
            return encode(getattr(self, method)(*args))
        finally:
            self._count_write()

    def _count_write(self) -> None:
        with self.writes_lock:
            self.writes += 1

    def generation(self) -> tuple[str, int]:
        with self.writes_lock:
            return self.incarnation, self.writes

    def corpus_stats(self, collection: str, query_text, whole_at=None) -> tuple[bool, Any]:
        """term_stats, with the generation they were read at and whether they
        cover every term: they do when this shard is still at generation
        `whole_at` (nothing written since the coordinator last gathered, so
        the collection is worth keeping whole) and holds at most
        WHOLE_VOCABULARY_TERMS terms."""
        generation = self.generation()  # first: a write meanwhile moves it again
        ok, value = _answer(self.db.term_stats, collection, query_text)
        if not ok:
            return ok, value
        whole = False
        if whole_at is not None and tuple(whole_at) == generation:
            ok, vocabulary = _answer(self.db.vocabulary_stats, collection)
            if ok and len(vocabulary["terms"]) <= WHOLE_VOCABULARY_TERMS:
                vocabulary["terms"].update(value["terms"])  # the query's absent terms, at 0
                value, whole = vocabulary, True
        return True, (value, generation, whole)

    def call(self, method: str, args: tuple, kwargs: dict) -> tuple[bool, Any]:
        return _answer(getattr(self.db, method), *args, **unpack_query(kwargs))

    def _already_there(self, collection: str, document: dict) -> bool:
        """Whether a document with this id and the same content is stored: the
        retry of a write whose first attempt reached the log."""
        try:
            found = self.db.get(collection, document["id"], include_embedding=True)
        except Exception:
            return False
        return (found["text"] == document.get("text")
                and found["metadata"] == (document.get("metadata") or {})
                and _same_embedding(found["embedding"], document.get("embedding")))

    def insert(self, collection: str, text, embedding, metadata, id: str) -> tuple[bool, Any]:
        ok, value = _answer(self.db.insert, collection, text, embedding, metadata, id)
        if not ok and self._already_there(
                collection, {"id": id, "text": text, "embedding": embedding,
                             "metadata": metadata}):
            return True, self.db.get(collection, id)["id"]
        return ok, value

    def batch_insert(self, collection: str, documents: list[dict]) -> tuple[bool, Any]:
        ok, value = _answer(self.db.batch_insert, collection, documents)
        if ok:
            return ok, value
        # A retried batch: those already stored as given count as done.
        missing = [d for d in documents if not self._already_there(collection, d)]
        if len(missing) == len(documents):
            return ok, value
        retried = _answer(self.db.batch_insert, collection, missing) if missing else (True, [])
        if not retried[0]:
            return retried
        return True, [self.db.get(collection, d["id"])["id"] for d in documents]

    def search_batch(self, collection: str, query_embeddings, kwargs: dict,
                     token: str | None) -> bytes:
        """search_batch in columns (see batch_columns), encoded: with every
        result packed when `token` is None; else only ids and scores, the
        results held under `token` until held_documents() asks for the winners."""
        ok, value = _answer(self.db.search_batch, collection, query_embeddings, **kwargs)
        if not ok:
            return encode((ok, value))
        ranked, flat = batch_columns.ranked(value)
        if token is None:
            return encode((True, ranked + (pack_results(flat),)))
        self.held.hold(token, flat)
        return encode((True, ranked))

    def held_documents(self, token: str, positions) -> tuple[bool, Any]:
        """The held results at `positions`, packed; None when they are no
        longer held."""
        flat = self.held.take(token)
        if flat is None:
            return True, None
        return True, pack_results([flat[p] for p in positions.tolist()])

    def search(self, collection: str, kwargs: dict, generation=None) -> tuple[bool, Any]:
        """The results as tuples; None, unsearched, when `generation` (that of
        the corpus figures in kwargs) is no longer this shard's."""
        if generation is not None and generation != self.generation():
            return True, None
        ok, value = _answer(self.db.search, collection, **unpack_query(kwargs))
        if not ok:
            return ok, value
        return True, pack_results(value)

    def search_components(self, collection: str, kwargs: dict,
                          generation=None) -> tuple[bool, Any]:
        if generation is not None and generation != self.generation():
            return True, None
        ok, value = _answer(self.db.search_components, collection, **unpack_query(kwargs))
        if not ok:
            return ok, value
        return True, {side: pack_results(results) for side, results in value.items()}

    def find_page(self, collection: str, filter, limit, offset: int, include_embedding: bool,
                  after) -> tuple[bool, Any]:
        """find, and how much of `offset` this shard used up: every matching
        document after `after` when the page comes back short."""
        ok, page = _answer(self.db.find, collection, filter=filter, limit=limit, offset=offset,
                           include_embedding=include_embedding, after=after)
        if not ok:
            return ok, page
        if page or offset == 0:
            return True, (page, offset)
        if after is None:
            matching = self.db.count(collection, filter)
        else:
            matching = len(self.db.find(collection, filter=filter, limit=offset, after=after))
        return True, (page, min(matching, offset))

    def stats(self) -> dict:
        import ray

        documents = 0
        for name in self.db.list_collections():
            try:
                documents += self.db.count(name)
            except KeyError:  # deleted meanwhile
                pass
        return {"shard": self.shard, "pid": os.getpid(),
                "node_id": ray.get_runtime_context().get_node_id(), "documents": documents}

    def describe(self) -> tuple[bool, Any]:
        """(True, (shard, shards)) once open, else (False, the error)."""
        ok, error = self.opened
        return (True, (self.shard, self.shards)) if ok else (False, error)

    def close(self) -> None:
        if self.opened[0]:
            self.db.close()
