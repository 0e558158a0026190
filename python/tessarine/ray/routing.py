"""Which shard owns a document.

A document belongs to shard `shard_of(id, n)`: the 16 bytes of its UUID
(RFC 9562 byte order) hashed with BLAKE2b (digest size 8 bytes), read as a
big-endian unsigned integer, modulo the number of shards. The hash is the
same in every process and on every machine, unlike Python's `hash()`.
"""

from __future__ import annotations

import hashlib
import os
import re

# The textual forms a document id may take: hyphenated, 32 hex digits,
# hyphenated in braces, or hyphenated after "urn:uuid:"; either case.
_HYPHENATED = r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
_FORMS = re.compile(
    rf"(?:{_HYPHENATED}|[0-9a-fA-F]{{32}}|\{{{_HYPHENATED}\}}|urn:uuid:{_HYPHENATED})")


def parse_id(id: object) -> bytes | None:
    """The UUID's 16 bytes, or None when `id` is not a document id (the
    shard then reports the error exactly as one database would)."""
    if type(id) is not str or not _FORMS.fullmatch(id):
        return None
    return bytes.fromhex(id.removeprefix("urn:uuid:").strip("{}").replace("-", ""))


def shard_of_bytes(raw: bytes, num_shards: int) -> int:
    return int.from_bytes(hashlib.blake2b(raw, digest_size=8).digest(), "big") % num_shards


def shard_of(id: str, num_shards: int) -> int:
    """The shard that owns document `id` among `num_shards` shards."""
    raw = parse_id(id)
    if raw is None:
        raise ValueError(f"invalid UUID: {id!r}")
    return shard_of_bytes(raw, num_shards)


def new_id() -> str:
    """A fresh version-4 id, assigned before a write is sent so that a
    retried write carries the same id."""
    return fresh_id()[0]


def fresh_id() -> tuple[str, bytes]:
    """A fresh version-4 id and its 16 bytes."""
    raw = bytearray(os.urandom(16))
    raw[6] = (raw[6] & 0x0F) | 0x40  # version 4
    raw[8] = (raw[8] & 0x3F) | 0x80  # the RFC 9562 variant
    digits = raw.hex()
    return (f"{digits[:8]}-{digits[8:12]}-{digits[12:16]}-{digits[16:20]}-{digits[20:]}",
            bytes(raw))
