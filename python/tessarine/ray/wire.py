"""How calls travel to shards, and their answers back.

A query vector that is a 1-d float32 numpy array goes as its bytes, which
pickle several times faster than the array; any other value goes as it is,
and the shard sees what the caller passed. Search results come back packed
into one bytes object by the extension: far cheaper to pickle and rebuild
than their texts and metadata dicts.
"""

from __future__ import annotations

import pickle

import numpy as np
from ray import cloudpickle

from tessarine import SearchResult
from tessarine._tessarine import _pack_results, _unpack_results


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


def pack_results(results: list[SearchResult]) -> bytes:
    return _pack_results(results)


def unpack_results(packed: bytes) -> list[SearchResult]:
    return _unpack_results(packed)


# Ray serializes each argument of a call on its own, at a cost far above
# that of one bytes object: a shard call travels as one pickle, and so does
# its answer.
def encode(value) -> bytes:
    try:
        return pickle.dumps(value, protocol=5)
    except Exception:  # a value plain pickle cannot take (a local class, a lambda)
        return cloudpickle.dumps(value, protocol=5)


def decode(data: bytes):
    return pickle.loads(data)
