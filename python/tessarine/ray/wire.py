"""How query vectors travel to shards: a 1-d float32 numpy array goes as
its bytes, which Ray sends several times faster than the array itself; any
other value goes as it is, and the shard sees what the caller passed."""

from __future__ import annotations

import numpy as np


class PackedVector:
    __slots__ = ("data",)

    def __init__(self, data: bytes) -> None:
        self.data = data

    def __reduce__(self):
        return PackedVector, (self.data,)


def pack(vector):
    if (type(vector) is np.ndarray and vector.dtype == np.float32 and vector.ndim == 1
            and vector.flags.c_contiguous):
        return PackedVector(vector.tobytes())
    return vector


def unpack(vector):
    if type(vector) is PackedVector:
        return np.frombuffer(vector.data, dtype=np.float32)
    return vector


def unpack_query(kwargs: dict) -> dict:
    if type(kwargs.get("query_embedding")) is PackedVector:
        return {**kwargs, "query_embedding": unpack(kwargs["query_embedding"])}
    return kwargs
