"""Each shard's directory records its shard number and the shard count, in
"shard.json" ({"shard": i, "shards": n}), so that a root is never opened with
another shard count. The record is checked before anything changes."""

from __future__ import annotations

import json
import os
from pathlib import Path

RECORD = "shard.json"


def shard_directory(root: str, shard: int) -> Path:
    return Path(root) / f"shard-{shard}"


def existing_shard_count(root: str) -> int | None:
    """The count recorded under `root` (from shard 0's record), or None when
    `root` holds no shards yet."""
    record = shard_directory(root, 0) / RECORD
    if not record.exists():
        return None
    return read_record(record)[1]


def read_record(path: Path) -> tuple[int, int]:
    data = json.loads(path.read_text(encoding="utf-8"))
    return int(data["shard"]), int(data["shards"])


def check_counts(root: str, num_shards: int | None) -> int:
    """The shard count to open `root` with; ValueError when it disagrees with
    what the directories record or when a new root gets no count. The records
    this machine sees are all checked here; a shard checks its own again
    where its directory is."""
    recorded = existing_shard_count(root)
    if recorded is None:
        if num_shards is None:
            raise ValueError(f"num_shards is required: {root!r} holds no shards")
        if type(num_shards) is not int or num_shards < 1:
            raise ValueError(f"num_shards must be a positive int, not {num_shards!r}")
        return num_shards
    if num_shards is not None and num_shards != recorded:
        raise ValueError(
            f"{root!r} holds {recorded} shards, not num_shards={num_shards!r}")
    for shard in range(recorded):
        record = shard_directory(root, shard) / RECORD
        if record.exists() and read_record(record) != (shard, recorded):
            found = read_record(record)
            raise ValueError(f"{str(record.parent)!r} records shard {found[0]} of {found[1]}, "
                             f"not shard {shard} of {recorded}")
    return recorded


def claim(directory: Path, shard: int, shards: int) -> None:
    """Checks the directory's record, or writes it (durably) for a new shard."""
    record = directory / RECORD
    if record.exists():
        found = read_record(record)
        if found != (shard, shards):
            raise ValueError(
                f"{str(directory)!r} records shard {found[0]} of {found[1]}, "
                f"not shard {shard} of {shards}")
        return
    directory.mkdir(parents=True, exist_ok=True)
    temporary = directory / (RECORD + ".tmp")
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump({"shard": shard, "shards": shards}, out)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, record)
    descriptor = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
