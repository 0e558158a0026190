"""One local Ray for the whole session; nothing here runs without Ray."""

import importlib.util

import pytest

if importlib.util.find_spec("ray") is None:
    collect_ignore_glob = ["test_*.py"]

RAY_ARGS = {"address": "local", "num_cpus": 2, "include_dashboard": False,
            "logging_level": "ERROR", "log_to_driver": False}


def start_ray():
    import ray

    if not ray.is_initialized():
        ray.init(**RAY_ARGS)


@pytest.fixture(scope="session")
def local_ray():
    import ray

    start_ray()
    yield
    ray.shutdown()


@pytest.fixture
def ray_up(local_ray):
    start_ray()  # a test may have restarted Ray


@pytest.fixture
def restart_ray(ray_up):
    """Stops the session's Ray and starts a fresh one."""
    import ray

    def restart():
        ray.shutdown()
        ray.init(**RAY_ARGS)

    return restart


@pytest.fixture
def sharded(ray_up, tmp_path):
    """A factory of ShardedTessarine on roots under tmp_path, shut down after the test."""
    from tessarine.ray import ShardedTessarine

    opened = []

    def make(directory="root", **kwargs):
        db = ShardedTessarine(tmp_path / directory, **kwargs)
        opened.append(db)
        return db

    yield make
    for db in opened:
        try:
            db.shutdown()
        except Exception:
            pass
