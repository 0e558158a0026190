"""Calls to shards in parallel, each retried until the deadline.

Ray itself retries a call whose actor died and restarts the actor
(max_restarts, max_task_retries); this layer adds the deadline and names the
shard that did not answer. Results come back in the order of the calls.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from typing import Any

import ray
from ray.exceptions import ActorUnavailableError, GetTimeoutError, RayActorError

from tessarine.ray.errors import ShardUnavailableError

# A call is (shard number, a function that sends it and returns its ObjectRef).
Call = tuple[int, Callable[[], "ray.ObjectRef"]]

_RESEND_PAUSE = 0.05


def wait_all(calls: Sequence[Call], timeout: float) -> list[Any]:
    """The raw answers of every call, in order; ShardUnavailableError when a
    shard gives none before `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    refs = [send() for _, send in calls]
    try:  # the common case: every shard answers at once
        return ray.get(refs, timeout=timeout)
    except GetTimeoutError:
        _, late = ray.wait(refs, num_returns=len(refs), timeout=0)
        shard = next(shard for (shard, _), ref in zip(calls, refs) if ref in late)
        raise ShardUnavailableError(shard, f"no answer within {timeout} s") from None
    except (RayActorError, ActorUnavailableError):
        pass  # resent below, each until the deadline
    answers = []
    for (shard, send), ref in zip(calls, refs):
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise ShardUnavailableError(shard, f"no answer within {timeout} s")
            try:
                answers.append(ray.get(ref, timeout=remaining))
                break
            except GetTimeoutError:
                raise ShardUnavailableError(shard, f"no answer within {timeout} s") from None
            except (RayActorError, ActorUnavailableError) as error:
                if deadline - time.monotonic() <= _RESEND_PAUSE:
                    raise ShardUnavailableError(shard, str(error).splitlines()[0]) from error
                time.sleep(_RESEND_PAUSE)
                ref = send()
    return answers


def gather(calls: Sequence[Call], timeout: float,
           decode: Callable[[Any], Any] | None = None) -> list[Any]:
    """The values of calls answering (ok, value) (after `decode`); the first
    failure, in call order, is raised as the shard raised it."""
    values = []
    answers = wait_all(calls, timeout)
    if decode is not None:
        answers = [decode(answer) for answer in answers]
    for ok, value in answers:
        if not ok:
            raise value
        values.append(value)
    return values
