"""Shared helpers: the bitwise comparator, the command-line programs of the
build, and small models."""

import os
import shutil
import subprocess

import numpy as np
import pytest

import hmmpost


def same_bits(a, b):
    """True when a and b hold the same doubles bit for bit (NaN and -0.0
    included), in the same shape."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def same_model(m1, m2):
    return (m1.n_states, m1.n_symbols) == (m2.n_states, m2.n_symbols) and all(
        same_bits(getattr(m1, name), getattr(m2, name)) for name in ("A", "B", "pi"))


def program(name):
    """Path of a program of the build, or a skip when it is not there."""
    directory = os.environ.get("HMMPOST_PROGRAMS_DIR")
    path = os.path.join(directory, name) if directory else shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"the program {name} is not built")
    return path


def run(name, *args, stdin=None):
    """Standard output of a program run that must succeed."""
    done = subprocess.run([program(name), *map(str, args)], input=stdin,
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


def write_sequences(path, sequences):
    """A sequence file of the given 0-based sequences, in the 1-based file format."""
    with open(path, "w") as f:
        for seq in sequences:
            f.write(f"T= {len(seq)}\n" + " ".join(str(int(s) + 1) for s in seq) + "\n")
    return path


@pytest.fixture
def model():
    return hmmpost.Model.random(3, 4, seed=11)


@pytest.fixture
def sequences(model):
    """Three sequences of different lengths drawn from the model."""
    return [model.sample(length, seed)[0] for length, seed in ((300, 1), (41, 2), (177, 3))]
