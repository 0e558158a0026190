"""The error a sharded database raises when a shard cannot be reached."""


class ShardUnavailableError(RuntimeError):
    """A shard did not answer: Ray gave up on its actor, or the coordinator's
    timeout passed (restarts included). `shard` is the shard's number."""

    def __init__(self, shard: int, reason: str) -> None:
        super().__init__(f"shard {shard} is unavailable: {reason}")
        self.shard = shard
