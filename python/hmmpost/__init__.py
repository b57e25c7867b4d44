"""Discrete hidden Markov models: fitting, posteriors, decoding, scoring and
sampling over the hmmpost C library, with the same bits as its programs.

States and symbols are numbered from 0; model files keep their 1-based
format.  Every call into the library runs without the GIL.

    import hmmpost
    truth = hmmpost.Model.random(3, 4, seed=1)
    symbols, states = truth.sample(10000, seed=2)
    result = hmmpost.fit(hmmpost.Model.random(3, 4, seed=3), [symbols])
    gamma = result.model.posterior(symbols)      # (T, N)
    path, logprob = result.model.decode(symbols)

hmmpost.dask.fit runs the same fit with the expectation step of every
sequence as a Dask task.
"""

import math
import numbers
from dataclasses import dataclass

import numpy as np

from ._core import Counts, Model, __version__, expected_counts, reestimate
from . import _core

__all__ = ["Model", "FitResult", "fit", "Counts", "expected_counts", "reestimate"]


@dataclass(frozen=True, eq=False)
class FitResult:
    """What a fit returns.

    model                the fitted model
    n_iter               re-estimations done
    log_likelihood_init  sum of the sequences' log-likelihoods under the start
    log_likelihood       the same under the fitted model
    history              log-likelihood after each iteration (n_iter values)
    reached_max_iter     True when the cap ended the fit
    stopped_by_callback  True when the callback ended it
    """

    model: Model
    n_iter: int
    log_likelihood_init: float
    log_likelihood: float
    history: np.ndarray
    reached_max_iter: bool
    stopped_by_callback: bool


def fit(model, sequences, max_iter=1000, tol=1e-4, threads=None, callback=None):
    """Baum-Welch on all the sequences together, from `model`.

    sequences: one sequence (a 1-D integer array, or a flat list or tuple of
    ints such as [0, 2, 1]), a 2-D array (one sequence per row), or an
    iterable of sequences (arrays, lists or tuples), symbols 0..M-1.  The loop ends after the first
    iteration whose log-likelihood gain is not above `tol` (a NaN gain too),
    or after `max_iter` iterations (None: no cap).  `threads` share the
    sequences of each expectation step (None: every processor); the result
    does not depend on their number.  `callback(iteration, log_likelihood,
    gain)` is called after every iteration; returning False ends the fit
    (returning None does not), and an exception it raises ends the fit and
    is raised again here.  The result has the bits of `hmmpost fit`.
    """
    return FitResult(*_core.fit(model, sequences, max_iter, _tolerance(tol), threads, callback))


def _tolerance(tol):
    if isinstance(tol, bool) or not isinstance(tol, numbers.Real):
        raise TypeError(f"tol must be a number, got {tol!r}")
    if math.isnan(tol):
        raise ValueError(f"tol must be a number, got {tol!r}")
    return float(tol)


def __getattr__(name):
    # hmmpost.dask imports Dask, which is large and optional: only on use.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
