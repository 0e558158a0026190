"""A shard's search_batch results, held between the two rounds of a sharded
search_batch.

The first round sends only ids and scores; the coordinator then asks each
shard for the texts and metadata of its winners from the very results it
ranked, so a write between the rounds cannot change what the call returns.
A shard holds a few calls' results at once (several coordinators, or
threads, may search at the same time); taking a call's winners lets go of
it, and the oldest is dropped when a new one does not fit.
"""

from __future__ import annotations

import threading
from collections import OrderedDict

# Calls between whose rounds another may start on the same shard.
MAX_HELD = 8


class HeldBatches:
    def __init__(self, limit: int = MAX_HELD) -> None:
        self._limit = limit
        self._held: OrderedDict[str, list] = OrderedDict()
        self._lock = threading.Lock()  # the actor runs calls on several threads

    def hold(self, token: str, results: list) -> None:
        with self._lock:
            self._held[token] = results
            while len(self._held) > self._limit:
                self._held.popitem(last=False)

    def take(self, token: str) -> list | None:
        """The results held under `token`, no longer held; None when they
        were dropped (too many calls meanwhile, or the shard restarted)."""
        with self._lock:
            return self._held.pop(token, None)

    def __len__(self) -> int:
        return len(self._held)
