"""Choosing the number of states (select) and checking a decoded path
against the true one (compare), as ``hmmpost select`` and ``hmmpost
compare`` do."""

import math
import numbers
import secrets
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import List, Optional

import numpy as np

from . import _core, _options

_CRITERIA = ("bic", "aic", "heldout")


@dataclass(frozen=True)
class Comparison:
    """A path compared with the truth under the best relabelling.

    Attributes
    ----------
    accuracy : float
        matches / positions.
    matches, positions : int
        The positions that agree once the path's states are relabelled, and
        all the positions.
    relabelling : numpy.ndarray
        relabelling[j]: the true state given to the path's state j, a
        permutation that maximises the matches.
    confusion : numpy.ndarray
        confusion[i, j]: the positions where the truth has state i and the
        relabelled path state j, so that its diagonal holds the matches.
    """

    accuracy: float
    matches: int
    positions: int
    relabelling: np.ndarray
    confusion: np.ndarray


def compare(truth, path):
    """Compares a state path with the true one, whose states may be numbered
    otherwise (a fitted model's states come in no particular order).

    Parameters
    ----------
    truth, path : array_like, iterable of array_like, or path of a file
        One path or several in order, states numbered from 0 (the states of
        ``Model.sample`` and ``Model.decode``), or a file in any form the
        programs write (``hmmpost sample --states``, ``hmmpost decode`` with
        or without ``--segments``).

    Returns
    -------
    Comparison

    Raises
    ------
    ValueError
        When the paths do not pair up: another number of paths, or a path
        of another length (named).
    """
    matches, positions, relabelling, confusion = _core._compare(truth, path)
    relabelled = np.zeros_like(confusion)
    relabelled[:, relabelling] = confusion
    return Comparison(matches / positions, int(matches), int(positions), relabelling, relabelled)


@dataclass(frozen=True)
class SelectionRow:
    """One number of states of a selection.

    Attributes
    ----------
    n_states : int
    n_parameters : int
        Free parameters k of the fitted model (without the parts fixed).
    log_likelihood : float
        Total log-likelihood L of the sequences fitted.
    aic, bic : float
        -2L + 2k and -2L + k ln(P) over the P positions fitted.
    heldout_log_likelihood : float or None
        Total log-likelihood of the sequences held out, with `holdout`.
    n_iter : int
        Iterations of the start kept.
    seconds : float
        Time the fits of its starts took.
    chosen : bool
    """

    n_states: int
    n_parameters: int
    log_likelihood: float
    aic: float
    bic: float
    heldout_log_likelihood: Optional[float]
    n_iter: int
    seconds: float
    chosen: bool


@dataclass(frozen=True)
class Selection:
    """What `select` returns: the table, one row per number of states, the
    chosen model, and the seed of the first start."""

    table: List[SelectionRow]
    model: _core.Model
    n_states: int
    seed: int


def _state_counts(n_states):
    """A list of numbers of states from an iterable of ints or the command
    line's forms "2:8" and "2,3,5"."""
    if isinstance(n_states, str):
        try:
            if ":" in n_states:
                first, last = (int(x) for x in n_states.split(":"))
                values = list(range(first, last + 1))
            else:
                values = [int(x) for x in n_states.split(",")]
        except ValueError:
            raise ValueError(f"n_states must be a range a:b or a list a,b,..., got {n_states!r}") \
                from None
    elif isinstance(n_states, numbers.Integral) and not isinstance(n_states, bool):
        values = [int(n_states)]
    else:
        try:
            values = list(n_states)
        except TypeError:
            raise TypeError(f"n_states must be a number, a list of them or a range, "
                            f"got {n_states!r}") from None
        for v in values:
            if isinstance(v, bool) or not isinstance(v, numbers.Integral):
                raise TypeError(f"n_states must hold integers, got {v!r}")
        values = [int(v) for v in values]
    if not values or any(v < 1 for v in values):
        raise ValueError(f"n_states must name numbers of states of at least 1, got {n_states!r}")
    return values


def select(sequences, n_states, n_symbols, *, seed=None, restarts=1, criterion="bic",
           holdout=None, threads=None, max_iter=1000, tol=1e-4, **fit_options):
    """Fits a model of each number of states and chooses one by a criterion.

    Every number of states is fitted from the random starts of seeds
    seed, seed+1, ..., seed+restarts-1 (the same seeds for every number of
    states), each exactly as ``hmmpost.fit(Model.random(n, n_symbols, s),
    ...)`` fits it, and the start of the highest final log-likelihood is
    kept (the first on ties): the models of ``hmmpost select``.

    Parameters
    ----------
    sequences : array_like or iterable of array_like
        As for `fit`.
    n_states : int, iterable of int, or str
        The numbers of states: a list, or "a:b" or "a,b,c" as the command
        line takes them.
    n_symbols : int
    seed : int, optional
        Seed of the first start (default: one drawn at random, given back
        in the result).
    restarts : int, optional
        Starts per number of states.
    criterion : {"bic", "aic", "heldout"}, optional
        bic or aic: the smallest wins; heldout: the largest held-out
        log-likelihood (needs `holdout`).  Ties go to the fewest states.
    holdout : float, optional
        0 < holdout < 1: the last ceil(holdout * K) of the K sequences are
        left out of the fits and scored.
    threads : int, optional
        Threads sharing the fits (default: every processor); nothing but the
        seconds depends on their number.
    max_iter, tol, **fit_options
        The options of `fit` (classic, prior, prior_A, prior_B, prior_pi,
        fix, rtol).

    Returns
    -------
    Selection
    """
    counts = _state_counts(n_states)
    n_symbols = _options.whole(n_symbols, "n_symbols", 1)
    restarts = _options.whole(restarts, "restarts", 1)
    if not isinstance(criterion, str):
        raise TypeError(f"criterion must be one of {', '.join(_CRITERIA)}, got {criterion!r}")
    if criterion not in _CRITERIA:
        raise ValueError(f"criterion must be one of {', '.join(_CRITERIA)}, got {criterion!r}")
    if seed is None:
        seed = secrets.randbelow(2**31 - restarts)
    seed = _options.whole(seed, "seed", -2**31)
    if seed + restarts - 1 > 2**31 - 1:
        raise ValueError(f"seed + restarts - 1 must be a C int, got {seed} + {restarts} - 1")
    fix = fit_options.get("fix", ())
    # The options are checked once, before any fit.
    _options.fit_settings(tol=tol, **fit_options)

    data = _as_list(sequences)
    fitted, heldout = data, []
    if holdout is not None:
        holdout = _options.real(holdout, "holdout")
        if not 0.0 < holdout < 1.0:
            raise ValueError(f"holdout must be above 0 and below 1, got {holdout!r}")
        left_out = math.ceil(holdout * len(data))
        if left_out >= len(data):
            raise ValueError(f"holdout {holdout} leaves no sequence of the {len(data)} to fit")
        fitted, heldout = data[:len(data) - left_out], data[len(data) - left_out:]
    elif criterion == "heldout":
        raise ValueError("the criterion heldout needs holdout")
    positions = sum(len(np.asarray(s)) for s in fitted)

    def fit_start(job):
        n, s = job
        began = time.perf_counter()
        result = _fit(_core.Model.random(n, n_symbols, s), fitted, max_iter, tol, fit_options)
        return result, time.perf_counter() - began

    jobs = [(n, seed + r) for n in counts for r in range(restarts)]
    workers = min(len(jobs), threads if threads is not None else _core._processor_count())
    workers = _options.whole(workers, "threads", 1)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        done = list(pool.map(fit_start, jobs))

    rows, models = [], []
    for i, n in enumerate(counts):
        starts = done[i * restarts:(i + 1) * restarts]
        best = max(range(restarts), key=lambda r: (starts[r][0].log_likelihood, -r))
        result = starts[best][0]
        k = result.model.n_parameters(fix)
        aic, bic = _core._criteria(result.log_likelihood, k, positions)
        held = (_core._sum_exact(np.atleast_1d(result.model.score(heldout, threads=1)))
                if heldout else None)
        rows.append([n, k, result.log_likelihood, aic, bic, held, result.n_iter,
                     sum(t for _, t in starts)])
        models.append(result.model)
    key = {"bic": lambda r: rows[r][4], "aic": lambda r: rows[r][3],
           "heldout": lambda r: -rows[r][5]}[criterion]
    chosen = min(range(len(rows)), key=lambda r: (key(r), rows[r][0]))
    table = [SelectionRow(*row, chosen=(r == chosen)) for r, row in enumerate(rows)]
    return Selection(table, models[chosen], counts[chosen], seed)


def _as_list(sequences):
    if isinstance(sequences, np.ndarray) and sequences.ndim == 1:
        return [sequences]
    if isinstance(sequences, (list, tuple)) and sequences and isinstance(sequences[0],
                                                                        numbers.Number):
        return [sequences]
    if isinstance(sequences, str) or not hasattr(sequences, "__iter__"):
        raise TypeError("sequences must be an array or an iterable of arrays")
    return list(sequences)


def _fit(start, sequences, max_iter, tol, options):
    from . import fit

    return fit(start, sequences, max_iter=max_iter, tol=tol, threads=1, **options)
