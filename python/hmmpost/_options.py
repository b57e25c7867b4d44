"""The fit's options as the callers give them, checked and resolved into the
library's settings once, for every fit of the package (the local one, the
Dask one, the estimator's): a TypeError for an option of the wrong type, a
ValueError for a wrong value."""

import math
import numbers

from . import _core

_PARTS = {"pi": _core.FIX_PI, "A": _core.FIX_A, "B": _core.FIX_B}


def real(value, name):
    """A real number (not a flag), as a float."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {value!r}")
    return float(value)


def whole(value, name, lo):
    """An integer (not a flag) of at least lo."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < lo:
        raise ValueError(f"{name} must be at least {lo}, got {value!r}")
    return int(value)


def tolerance(tol):
    tol = real(tol, "tol")
    if math.isnan(tol):
        raise ValueError(f"tol must be a number, got {tol!r}")
    return tol


def fix_parts(fix):
    """The library's bits of the parts named: an iterable of "pi", "A" and
    "B", or one string of them separated by commas ("pi,A"), as the command
    line takes them."""
    if isinstance(fix, str):
        fix = [part for part in fix.split(",") if part] if fix else []
    try:
        parts = list(fix)
    except TypeError:
        raise TypeError(f"fix must name parts among 'pi', 'A', 'B', got {fix!r}") from None
    bits = 0
    for part in parts:
        if not isinstance(part, str):
            raise TypeError(f"fix must name parts among 'pi', 'A', 'B', got {part!r}")
        if part not in _PARTS:
            raise ValueError(f"fix: {part!r} is not a part of a model ('pi', 'A' or 'B')")
        bits |= _PARTS[part]
    return bits


def _pseudo_count(value, name):
    value = real(value, name)
    if not (value >= 0.0 and math.isfinite(value)):
        raise ValueError(f"{name} must be a finite pseudo-count of at least 0, got {value!r}")
    return value


def fit_settings(*, tol, classic=False, prior=None, prior_A=None, prior_B=None, prior_pi=None,
                 fix=(), rtol=None):
    """The library's settings of a fit.  prior sets the three pseudo-counts,
    prior_A, prior_B and prior_pi one each (over prior); they belong to the
    normalised rule, so any of them with classic=True is refused.  rtol,
    when given, replaces tol: the fit stops after the first gain not above
    rtol * |log-likelihood|."""
    if not isinstance(classic, (bool, numbers.Integral)):
        raise TypeError(f"classic must be True or False, got {classic!r}")
    priors = {"prior": prior, "prior_A": prior_A, "prior_B": prior_B, "prior_pi": prior_pi}
    given = [name for name, value in priors.items() if value is not None]
    if classic and given:
        raise ValueError(f"{given[0]} is a pseudo-count of the normalised rule; "
                         "the classic rule takes none")
    common = 0.0 if prior is None else _pseudo_count(prior, "prior")
    counts = [common if value is None else _pseudo_count(value, name)
              for name, value in list(priors.items())[1:]]
    tol = tolerance(tol)
    if rtol is None:
        rtol = 0.0
    else:
        rtol = real(rtol, "rtol")
        if not (rtol > 0.0 and math.isfinite(rtol)):
            raise ValueError(f"rtol must be a finite number above 0, got {rtol!r}")
    rule = _core.RULE_CLASSIC if classic else _core.RULE_NORMALISED
    return _core._FitSettings(rule, *counts, fix_parts(fix), tol, rtol)
