"""Discrete hidden Markov models: fitting, posteriors, decoding, scoring and
sampling over the hmmpost C library, with the same bits as its programs.

States and symbols are numbered from 0; model and sequence files keep their
1-based format.  Every call into the library runs without the GIL.

    import hmmpost
    truth = hmmpost.Model.random(3, 4, seed=1)
    symbols, states = truth.sample(10000, seed=2)
    result = hmmpost.fit(hmmpost.Model.random(3, 4, seed=3), [symbols])
    gamma = result.model.posterior(symbols)      # (T, N)
    path, logprob = result.model.decode(symbols)

hmmpost.CategoricalHMM is the same as an estimator in the scikit-learn
style; hmmpost.dask.fit runs the fit on a Dask cluster, the sequences held
on the workers in partitions, with the bits of hmmpost.fit.
"""

from dataclasses import dataclass

import numpy as np

from ._core import (Counts, FitError, Model, __version__, expected_counts, instruction_set,
                    read_sequences, reestimate, write_sequences)
from . import _core, _options
from ._modelchoice import Comparison, Selection, SelectionRow, compare, select

__all__ = ["Model", "FitResult", "FitError", "fit", "read_sequences", "write_sequences", "select",
           "compare", "Comparison", "Selection", "SelectionRow", "Counts", "expected_counts",
           "reestimate", "instruction_set",
           "CategoricalHMM"]

# A cap on the instruction set that names none is refused once, here, as the
# programs refuse it at start-up, rather than silently running the generic
# path.
instruction_set()


@dataclass(frozen=True, eq=False)
class FitResult:
    """What a fit returns.

    Attributes
    ----------
    model : Model
        The fitted model.
    n_iter : int
        Re-estimations done.
    log_likelihood_init : float
        Total log-likelihood of the sequences under the start.
    log_likelihood : float
        The same under the fitted model.
    history : numpy.ndarray
        The total log-likelihood after each iteration (n_iter values).
    reached_max_iter : bool
        True when the cap ended the fit.
    stopped_by_callback : bool
        True when the callback ended it.
    """

    model: Model
    n_iter: int
    log_likelihood_init: float
    log_likelihood: float
    history: np.ndarray
    reached_max_iter: bool
    stopped_by_callback: bool


def fit(model, sequences, max_iter=1000, tol=1e-4, threads=None, callback=None, *,
        classic=False, prior=None, prior_A=None, prior_B=None, prior_pi=None, fix=(),
        labels=None, rtol=None):
    """Baum-Welch on all the sequences together, from `model`.

    Parameters
    ----------
    model : Model
        The start.
    sequences : array_like or iterable of array_like
        One sequence (a 1-D integer array, or a flat list or tuple of ints
        such as [0, 2, 1]), a 2-D array (one sequence per row), or an
        iterable of sequences; symbols 0..M-1.
    max_iter : int or None, optional
        At most this many iterations (None: no cap).
    tol : float, optional
        The fit ends after the first iteration whose log-likelihood gain is
        not above `tol` (a NaN gain too).
    threads : int or None, optional
        Threads sharing the sequences of each expectation step (None: every
        processor); the result does not depend on their number.
    callback : callable or None, optional
        ``callback(iteration, log_likelihood, gain)`` after every iteration;
        returning False ends the fit (returning None does not), and an
        exception it raises ends the fit and is raised again here.
    classic : bool, optional
        The re-estimation rule of the classic training program (every entry
        smoothed as 0.999 x estimate + 0.001, rows not renormalised) instead
        of the default, maximum likelihood with rows that sum to 1.
    prior, prior_A, prior_B, prior_pi : float or None, optional
        Pseudo-counts of the default rule, added to the expected counts of
        every entry that is not zero in the start: `prior` for all three
        parts, the others for one each (over `prior`).  Not with `classic`.
    fix : iterable of {"pi", "A", "B"} or str, optional
        Parts that are not re-estimated and stay bit for bit the start's.
    labels : array_like or iterable of array_like, optional
        Known states: one integer array per sequence, of its length, -1 for
        an unknown position and 0..N-1 for a known state.  At a labelled
        position the emission probability of every other state is taken as
        0.
    rtol : float or None, optional
        Instead of `tol`: the fit ends after the first gain not above
        ``rtol * |log-likelihood|``.

    Returns
    -------
    FitResult
        With the bits of ``hmmpost fit`` for the same start, data and
        options.

    Raises
    ------
    FitError
        When a sequence has probability 0 under the start or the model
        becomes non-finite: the message names the sequence and position or
        the iteration.
    """
    settings = _options.fit_settings(tol=tol, classic=classic, prior=prior, prior_A=prior_A,
                                     prior_B=prior_B, prior_pi=prior_pi, fix=fix, rtol=rtol)
    return FitResult(*_core.fit(model, sequences, max_iter, threads, callback, settings, labels))


def __getattr__(name):
    # Dask and scikit-learn are large and optional: imported on first use.
    import importlib

    if name == "dask":
        return importlib.import_module(".dask", __name__)
    if name == "CategoricalHMM":
        return importlib.import_module("._estimator", __name__).CategoricalHMM
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
