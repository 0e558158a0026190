"""Starting shard actors and finding named ones again."""

from __future__ import annotations

from typing import Any

import ray

from tessarine.ray.shard import Shard

# Named (detached) shards live in this Ray namespace, whatever the driver's.
NAMESPACE = "tessarine"

# A shard survives the death of its process: Ray restarts it without limit
# and retries the calls it had in flight. Several calls run at once, since a
# Tessarine takes concurrent readers and writers.
DEFAULT_ACTOR_OPTIONS: dict[str, Any] = {
    "max_restarts": -1,
    "max_task_retries": -1,
    "max_concurrency": 16,
}

_RemoteShard = ray.remote(Shard)


def actor_name(name: str, shard: int) -> str:
    return f"{name}/shard-{shard}"


def start_shards(root: str, count: int, *, encryption_key: str | None, threads: int | None,
                 placement: list[str] | None, name: str | None, detached: bool,
                 actor_options: dict | None) -> list:
    if not ray.is_initialized():
        ray.init()
    if name is not None and _running(name):
        raise RuntimeError(f"shards named {name!r} are already running: attach to them "
                           f"with ShardedTessarine.attach({name!r})")
    handles = []
    for shard in range(count):
        options = {**DEFAULT_ACTOR_OPTIONS, **(actor_options or {})}
        if placement is not None:
            # A tiny share of the node's own resource: the shard, and each
            # restart of it, runs where its directory is.
            options["resources"] = {**options.get("resources", {}), placement[shard]: 0.01}
        if name is not None:
            options.update(name=actor_name(name, shard), namespace=NAMESPACE)
        if detached:
            options["lifetime"] = "detached"
        handles.append(_RemoteShard.options(**options).remote(
            root, shard, count, encryption_key, threads))
    return handles


def _running(name: str) -> bool:
    try:
        ray.get_actor(actor_name(name, 0), namespace=NAMESPACE)
    except ValueError:
        return False
    return True


def find_shards(name: str) -> list:
    """The handles of the named shards; ValueError when there are none."""
    if not ray.is_initialized():
        ray.init()
    try:
        first = ray.get_actor(actor_name(name, 0), namespace=NAMESPACE)
    except ValueError:
        raise ValueError(f"no shards named {name!r} in this Ray cluster") from None
    ok, described = ray.get(first.describe.remote())
    if not ok:
        raise described
    count = described[1]
    return [first] + [ray.get_actor(actor_name(name, shard), namespace=NAMESPACE)
                      for shard in range(1, count)]
