# What every test of the Python module shares: a session that must end with nothing left alive, the
# built (or installed) tintwell command line to compare with, and images made here.
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import tintwell

SRGB = "sRGB IEC61966-2.1"
P3 = "Display P3"


@pytest.fixture
def tw():
    """A session whose close fails when the host has objects left alive."""
    session = tintwell.Session(check_leaks=True)
    yield session
    session.close()


def run_cli(*args, check=True):
    """Runs the tintwell command line of this build (or installation); returns the finished process."""
    cli = os.environ.get("TINTWELL_CLI", "tintwell")
    done = subprocess.run([cli, "--no-progress", *map(str, args)], capture_output=True, text=True)
    if check and done.returncode != 0:
        raise AssertionError(f"tintwell {' '.join(map(str, args))} failed ({done.returncode}): {done.stderr}")
    return done


def cli_error(*args):
    """The sentence the command line prints for a failing run, and its exit status."""
    done = run_cli(*args, check=False)
    assert done.returncode != 0, done.stdout
    line = done.stderr.strip().splitlines()[-1]
    assert line.startswith("tintwell: "), done.stderr
    return line[len("tintwell: "):], done.returncode


def picture(height, width, channels, dtype, seed=7, hdr=False):
    """A deterministic image with every kind of value its type holds (floats above 1 and below 0 with
    hdr), alpha varying from pixel to pixel."""
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        return rng.integers(0, 256, (height, width, channels), dtype=np.uint8)
    if dtype == np.uint16:
        return rng.integers(0, 65536, (height, width, channels), dtype=np.uint16)
    values = rng.random((height, width, channels), dtype=np.float32)
    if hdr:
        values[..., :3] *= 6.0
        values[::5, ::3, 0] = -0.25
    return values.astype(np.float32)


def same_bits(a, b):
    """Equal sample for sample, floats by their bits (so NaN, -0.0 and rounding all count)."""
    assert a.dtype == b.dtype and a.shape == b.shape, (a.dtype, a.shape, b.dtype, b.shape)
    if a.dtype == np.float32:
        return np.array_equal(a.view(np.uint32), b.view(np.uint32))
    return np.array_equal(a, b)
