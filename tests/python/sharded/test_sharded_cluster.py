"""Shards pinned to the nodes of a two-node cluster (in a process of its own,
see two_node_cluster.py)."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("ray")


def test_two_node_cluster(tmp_path):
    script = Path(__file__).with_name("two_node_cluster.py")
    run = subprocess.run([sys.executable, str(script), str(tmp_path / "root")],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0 and "two-node cluster: ok" in run.stdout, \
        run.stdout[-3000:] + run.stderr[-6000:]
