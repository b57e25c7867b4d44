"""hmmpost.CategoricalHMM: the package's fit, decoding and scoring behind
the estimator interface of scikit-learn's categorical HMMs, with the bits
of hmmpost.fit for the same start, data, priors and parts.

X is the concatenation of the sequences, one symbol per row (shape
(n_samples, 1)), and `lengths` the lengths of the sequences in it."""

import inspect
import numbers
import sys
import warnings

import numpy as np

from . import _core, _options

try:
    from sklearn.base import BaseEstimator as _Base
except ImportError:  # the same parameter interface without scikit-learn
    class _Base:
        """get_params and set_params as scikit-learn's estimators have them:
        the parameters are the arguments of __init__, stored under their
        names."""

        @classmethod
        def _get_param_names(cls):
            signature = inspect.signature(cls.__init__)
            return sorted(p.name for p in signature.parameters.values()
                          if p.name != "self" and p.kind != p.VAR_KEYWORD)

        def get_params(self, deep=True):
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params):
            valid = self._get_param_names()
            for name, value in params.items():
                if name not in valid:
                    raise ValueError(f"Invalid parameter {name!r} for estimator {self!r}. "
                                     f"Valid parameters are: {valid!r}.")
                setattr(self, name, value)
            return self

        def __repr__(self):
            defaults = {p.name: p.default
                        for p in inspect.signature(type(self).__init__).parameters.values()}
            changed = [f"{name}={value!r}" for name, value in self.get_params().items()
                       if not _same(value, defaults.get(name))]
            return f"{type(self).__name__}({', '.join(changed)})"


def _same(a, b):
    try:
        return bool(a == b) and type(a) is type(b)
    except (TypeError, ValueError):
        return a is b


_SEED_LIMIT = 2**31 - 1
# A model has at most 2**31 - 1 symbols, numbered from 0.
_LARGEST_SYMBOL = 2**31 - 2
_PARTS = {"s": "pi", "t": "A", "e": "B"}


class ConvergenceMonitor:
    """How the last fit went.

    Attributes
    ----------
    history : list of float
        The total log-likelihood under the start, then after each iteration.
    iter : int
        The iterations of the fit kept.
    converged : bool
        True when the gain fell to `tol` or below (not when the cap or
        `n_iter` ended the fit).
    """

    def __init__(self, history, n_iter, converged):
        self.history = list(history)
        self.iter = n_iter
        self.converged = converged

    def __repr__(self):
        return f"ConvergenceMonitor(iter={self.iter}, converged={self.converged})"


class CategoricalHMM(_Base):
    """A hidden Markov model of categorical (discrete) emissions.

    Parameters
    ----------
    n_components : int
        Number of states N.
    startprob_prior, transmat_prior, emissionprob_prior : float or array_like
        Dirichlet concentrations alpha of the initial, transition and
        emission probabilities (scalars or arrays of shape (N,), (N, N) and
        (N, n_features)): each non-zero entry of the start gets the
        pseudo-count alpha - 1 in the re-estimation, so 1.0 (the default) is
        maximum likelihood.  alpha below 1 is refused.
    n_features : int, optional
        Number of symbols M; inferred by `fit` as the largest symbol + 1
        when None.
    algorithm : {"viterbi", "map"}
        Decoder of `decode` and `predict`.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None
        Where the seeds of the random starts come from: an int is the seed
        of the first start itself (the start of ``hmmpost init -s`` with it),
        the others draw one.
    n_iter : int
        Most iterations of a fit.
    tol : float
        A fit ends after the first iteration that gains no more than `tol`.
    verbose : bool
        One line per iteration on standard error.
    params : str
        Parts re-estimated: s (startprob), t (transmat), e (emissionprob);
        the others stay as they were.
    init_params : str
        Parts drawn at random before the fit (as ``Model.random`` draws
        them); the others must be set beforehand as startprob_, transmat_,
        emissionprob_.
    implementation : {"log", "scaling"}
        Accepted for code written for other packages; both give this
        package's results.
    n_init : int
        Random starts, from seeds s, s + 1, ..., of which the fit of the
        highest log-likelihood is kept (the first on ties).
    n_jobs : int, optional
        Threads of the fit and of the questions over many sequences (None:
        1; -1: every processor).  The results do not depend on them.
    classic : bool
        Re-estimate by the classic rule (every entry 0.999 x estimate +
        0.001, rows not renormalised; priors must then be 1).

    Attributes
    ----------
    startprob_, transmat_, emissionprob_ : numpy.ndarray
        The model; may be set, and are checked when used.
    n_features : int
    monitor_ : ConvergenceMonitor
    """

    def __init__(self, n_components=1, startprob_prior=1.0, transmat_prior=1.0, *,
                 emissionprob_prior=1.0, n_features=None, algorithm="viterbi", random_state=None,
                 n_iter=10, tol=1e-2, verbose=False, params="ste", init_params="ste",
                 implementation="log", n_init=1, n_jobs=None, classic=False):
        self.n_components = n_components
        self.startprob_prior = startprob_prior
        self.transmat_prior = transmat_prior
        self.emissionprob_prior = emissionprob_prior
        self.n_features = n_features
        self.algorithm = algorithm
        self.random_state = random_state
        self.n_iter = n_iter
        self.tol = tol
        self.verbose = verbose
        self.params = params
        self.init_params = init_params
        self.implementation = implementation
        self.n_init = n_init
        self.n_jobs = n_jobs
        self.classic = classic

    # ---- fitting -----------------------------------------------------------

    def fit(self, X, lengths=None):
        """Estimates the model by Baum-Welch from the sequences of X.

        Parameters
        ----------
        X : array_like of int, shape (n_samples, 1)
            The symbols of all the sequences, one after another.
        lengths : array_like of int, optional
            The lengths of the sequences (summing to n_samples); None: one.

        Returns
        -------
        self
        """
        self._check_settings()
        sequences = self._sequences(X, lengths, inferring=True)
        N, M = self.n_components, self.n_features
        fix = tuple(part for letter, part in _PARTS.items() if letter not in self.params)
        priors = self._pseudo_counts(M)
        first = self._first_seed()
        best = None
        for start in range(self.n_init):
            model = self._start_model(first + start, N, M)
            result = _fit(model, sequences, max_iter=self.n_iter, tol=self.tol,
                          threads=self._threads(), callback=self._progress(start),
                          classic=bool(self.classic), fix=fix, **priors)
            if best is None or result.log_likelihood > best.log_likelihood:
                best = result
        self._set_model(best.model)
        self.monitor_ = ConvergenceMonitor([best.log_likelihood_init, *best.history],
                                           best.n_iter,
                                           not (best.reached_max_iter or best.stopped_by_callback))
        return self

    def _check_settings(self):
        _options.whole(self.n_components, "n_components", 1)
        _options.whole(self.n_iter, "n_iter", 1)
        _options.whole(self.n_init, "n_init", 1)
        if self.n_features is not None:
            _options.whole(self.n_features, "n_features", 1)
        _options.tolerance(self.tol)
        for name in ("params", "init_params"):
            letters = getattr(self, name)
            if not isinstance(letters, str):
                raise TypeError(f"{name} must be a string of the letters s, t, e, got {letters!r}")
            if set(letters) - set(_PARTS):
                raise ValueError(f"{name} must be made of the letters s, t, e, got {letters!r}")
        for name in ("verbose", "classic"):
            # A string such as "False" would count as true.
            if not isinstance(getattr(self, name), (bool, np.bool_, numbers.Integral)):
                raise TypeError(f"{name} must be True or False, got {getattr(self, name)!r}")
        _choice(self.algorithm, "algorithm", ("viterbi", "map"))
        _choice(self.implementation, "implementation", ("log", "scaling"))

    def _pseudo_counts(self, M):
        """The pseudo-counts alpha - 1 of the three parts, as the fit's
        keywords: one number for a part whose concentrations are all equal,
        an array of one per entry otherwise."""
        N = self.n_components
        counts = {}
        for name, key, shape in (("startprob_prior", "prior_pi", (N,)),
                                 ("transmat_prior", "prior_A", (N, N)),
                                 ("emissionprob_prior", "prior_B", (N, M))):
            alpha = _real_array(getattr(self, name), name)
            if alpha.ndim and alpha.shape != shape:
                raise ValueError(f"{name} must be a number or of shape {shape}, "
                                 f"got shape {alpha.shape}")
            if np.any(~np.isfinite(alpha)) or np.any(alpha < 1.0):
                raise ValueError(f"{name} must hold finite concentrations of at least 1 "
                                 "(pseudo-counts alpha - 1 of at least 0)")
            if np.any(alpha != 1.0):
                if self.classic:
                    raise ValueError(f"{name}: the classic rule takes no prior (alpha 1)")
                values = np.unique(alpha)
                counts[key] = float(values[0]) - 1.0 if values.size == 1 else \
                    np.broadcast_to(alpha, shape) - 1.0
        return counts

    def _first_seed(self):
        state = self.random_state
        if isinstance(state, numbers.Integral) and not isinstance(state, bool):
            if not -2**31 <= state <= _SEED_LIMIT - (self.n_init - 1):
                raise ValueError(f"random_state must leave n_init seeds in the range of a C int, "
                                 f"got {state}")
            return int(state)
        return int(_random_state(state).randint(0, _SEED_LIMIT - self.n_init + 1))

    def _start_model(self, seed, N, M):
        drawn = _core.Model.random(N, M, seed)
        parts = {}
        for letter, attribute, value in (("s", "startprob_", drawn.pi),
                                         ("t", "transmat_", drawn.A),
                                         ("e", "emissionprob_", drawn.B)):
            if letter in self.init_params:
                parts[attribute] = value
            elif not hasattr(self, attribute):
                raise ValueError(f"{attribute} must be set before the fit when "
                                 f"{letter!r} is not in init_params")
            else:
                parts[attribute] = getattr(self, attribute)
        return _model_of(parts["transmat_"], parts["emissionprob_"], parts["startprob_"],
                         self.classic)

    def _progress(self, start):
        if not self.verbose:
            return None

        def report(iteration, log_likelihood, gain):
            prefix = f"start {start + 1} of {self.n_init}, " if self.n_init > 1 else ""
            print(f"hmmpost: {prefix}iteration {iteration}: log-likelihood "
                  f"{log_likelihood:.17g}, gain {gain:.6g}", file=sys.stderr)

        return report

    # ---- the model ---------------------------------------------------------

    def _set_model(self, model):
        self.startprob_ = np.array(model.pi)
        self.transmat_ = np.array(model.A)
        self.emissionprob_ = np.array(model.B)

    def _model(self):
        for attribute in ("startprob_", "transmat_", "emissionprob_"):
            if not hasattr(self, attribute):
                raise _not_fitted(self)
        return _model_of(self.transmat_, self.emissionprob_, self.startprob_, self.classic)

    def _threads(self):
        n_jobs = self.n_jobs
        if n_jobs is None:
            return 1
        if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
            raise TypeError(f"n_jobs must be an integer or None, got {n_jobs!r}")
        if n_jobs == 0:
            raise ValueError("n_jobs must not be 0")
        if n_jobs < 0:
            return max(1, _core._processor_count() + 1 + int(n_jobs))
        return int(n_jobs)

    def _sequences(self, X, lengths, inferring=False):
        symbols = _symbols_of(X)
        if inferring and self.n_features is None:
            self.n_features = int(symbols.max()) + 1
        if self.n_features is not None and symbols.max() >= self.n_features:
            row = int(np.argmax(symbols >= self.n_features))
            raise ValueError(f"X: symbol {symbols[row]} at row {row} is outside 0.."
                             f"{self.n_features - 1} (n_features is {self.n_features})")
        return _split(symbols, lengths)

    # ---- questions ---------------------------------------------------------

    def score(self, X, lengths=None):
        """The total log-likelihood of the sequences of X under the model.

        Returns
        -------
        float
            The correctly rounded sum of the sequences' log-likelihoods.
        """
        model = self._model()
        scores = model.score(self._sequences(X, lengths), threads=self._threads())
        return _core._sum_exact(np.atleast_1d(scores))

    def score_samples(self, X, lengths=None):
        """(log-likelihood, posteriors): the total log-likelihood of the
        sequences and the (n_samples, N) posterior probabilities of the
        states at every row of X."""
        model = self._model()
        sequences = self._sequences(X, lengths)
        threads = self._threads()
        scores = model.score(sequences, threads=threads)
        gamma = model.posterior(sequences, threads=threads)
        return _core._sum_exact(np.atleast_1d(scores)), np.concatenate(gamma)

    def predict_proba(self, X, lengths=None):
        """The (n_samples, N) posterior probabilities of the states."""
        model = self._model()
        return np.concatenate(model.posterior(self._sequences(X, lengths),
                                              threads=self._threads()))

    def decode(self, X, lengths=None, algorithm=None):
        """(log-probability, state sequence) of the sequences of X.

        Parameters
        ----------
        algorithm : {"viterbi", "map"}, optional
            Default: the estimator's `algorithm`.  "viterbi": the most
            probable path of each sequence and the sum of their
            log-probabilities; "map": the most probable state at each row and
            the sum of the logarithms of their posteriors.

        Returns
        -------
        log_probability : float
        states : numpy.ndarray of shape (n_samples,)
        """
        algorithm = _choice(self.algorithm if algorithm is None else algorithm, "algorithm",
                            ("viterbi", "map"))
        model = self._model()
        decoded = model.decode(self._sequences(X, lengths), algorithm, threads=self._threads())
        return (_core._sum_exact(np.array([logprob for _, logprob in decoded])),
                np.concatenate([path for path, _ in decoded]))

    def predict(self, X, lengths=None):
        """The state of every row of X, by the estimator's `algorithm`."""
        return self.decode(X, lengths)[1]

    def sample(self, n_samples=1, random_state=None):
        """Draws one sequence from the model.

        Parameters
        ----------
        n_samples : int
        random_state : int, RandomState, Generator or None
            An int is the seed (the draw of ``hmmpost sample -s``); None takes
            the estimator's random_state.

        Returns
        -------
        X : numpy.ndarray of shape (n_samples, 1)
        states : numpy.ndarray of shape (n_samples,)
        """
        n_samples = _options.whole(n_samples, "n_samples", 1)
        model = self._model()
        state = self.random_state if random_state is None else random_state
        if isinstance(state, numbers.Integral) and not isinstance(state, bool):
            seed = int(state)
        else:
            seed = int(_random_state(state).randint(0, _SEED_LIMIT))
        symbols, states = model.sample(n_samples, seed)
        return symbols.reshape(-1, 1), states

    def aic(self, X, lengths=None):
        """Akaike's criterion -2 L + 2 k (k: the free parameters of the parts
        in `params`)."""
        return self._model().aic(self._sequences(X, lengths), fix=self._fixed(),
                                 threads=self._threads())

    def bic(self, X, lengths=None):
        """Schwarz's criterion -2 L + k ln(n_samples)."""
        return self._model().bic(self._sequences(X, lengths), fix=self._fixed(),
                                 threads=self._threads())

    def _fixed(self):
        return tuple(part for letter, part in _PARTS.items() if letter not in self.params)


# ---- helpers -------------------------------------------------------------------


def _fit(model, sequences, **options):
    """hmmpost.fit, or, for pseudo-counts that differ between the entries of
    a part, the same loop with them added to the expected counts."""
    from . import fit

    priors = {key: options.pop(key) for key in ("prior_pi", "prior_A", "prior_B")
              if key in options}
    if all(np.ndim(value) == 0 for value in priors.values()):
        return fit(model, sequences, **options, **priors)
    return _fit_entry_priors(model, sequences, priors, **options)


def _fit_entry_priors(start, sequences, priors, *, max_iter, tol, threads, callback, fix=(),
                      classic=False):
    """The library's fit loop over an expectation step whose rounded totals
    get the pseudo-count of every entry that is not 0 in the start added,
    each in one addition: the numerator + pseudo-count of the normalised
    rule, which then adds 0.  Pseudo-counts equal over a part give the bits
    of hmmpost.fit with that number."""
    from . import FitResult

    N, M = start.n_states, start.n_symbols
    pseudo = {}
    for key, values, shape in (("prior_A", start.A, (N, N)), ("prior_B", start.B, (N, M)),
                               ("prior_pi", start.pi, (N,))):
        c = np.broadcast_to(np.asarray(priors.get(key, 0.0), dtype=np.float64), shape)
        pseudo[key] = np.where(values != 0.0, c, 0.0)
    partition = _core.SequencePartition(sequences, None, N, M, 0, len(sequences) == 1)

    def totals_of(model):
        n, m, nseq, logprob, num_a, den_a, num_b, den_b, gamma1 = \
            partition.expectation(model, threads).round().__getstate__()
        counts = _core.Counts.__new__(_core.Counts)
        counts.__setstate__((n, m, nseq, logprob, num_a + pseudo["prior_A"], den_a,
                             num_b + pseudo["prior_B"], den_b, gamma1 + pseudo["prior_pi"]))
        totals = _core.Totals(n, m)
        totals.add(counts)
        return totals

    settings = _options.fit_settings(tol=tol, classic=classic, fix=fix)
    return FitResult(*_core.run_fit_loop(start, totals_of, partition.first_lost, max_iter,
                                         callback, settings, len(sequences) == 1))


def _model_of(A, B, pi, classic):
    """The model of the estimator's arrays, checked as Model() checks them;
    the rows of the classic rule sum to a little more than 1 by design, which
    is no cause for a warning there."""
    if not classic:
        return _core.Model(A, B, pi)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return _core.Model(A, B, pi)


def _not_fitted(estimator):
    try:
        from sklearn.exceptions import NotFittedError
    except ImportError:
        NotFittedError = AttributeError
    return NotFittedError(f"This {type(estimator).__name__} instance is not fitted yet: call "
                          "fit, or set startprob_, transmat_ and emissionprob_")


def _choice(value, name, choices):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be one of {choices}, got {value!r}")
    if value not in choices:
        raise ValueError(f"{name} must be one of {choices}, got {value!r}")
    return value


def _real_array(value, name):
    if np.ma.isMaskedArray(value):
        raise TypeError(f"{name} is a masked array, whose mask would be ignored")
    array = np.asarray(value)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    return array.astype(np.float64)


def _random_state(state):
    """A RandomState-like source of integers from random_state."""
    if state is None:
        return np.random.mtrand._rand
    if isinstance(state, np.random.RandomState):
        return state
    if isinstance(state, np.random.Generator):
        class _Draws:
            def randint(self, low, high):
                return state.integers(low, high)
        return _Draws()
    raise TypeError(f"random_state must be an int, a RandomState, a Generator or None, "
                    f"got {state!r}")


def _symbols_of(X):
    """The symbols of X, shape (n_samples, 1), as int64: integers, or floats
    that are whole numbers; none negative."""
    if np.ma.isMaskedArray(X):
        raise TypeError("X is a masked array, whose mask would be ignored: pass its "
                        ".compressed() or .filled(value) values")
    try:
        array = np.asarray(X)
    except ValueError:
        raise ValueError("X is ragged or not an array of numbers") from None
    if array.dtype.kind not in "iuf":
        raise TypeError(f"X must hold integer symbols, got dtype {array.dtype}")
    if array.ndim != 2 or array.shape[1] != 1:
        raise ValueError(f"X must be of shape (n_samples, 1), one symbol per row, got shape "
                         f"{array.shape}; a sequence x of symbols is x.reshape(-1, 1)")
    if array.shape[0] == 0:
        raise ValueError("X holds no symbol")
    column = array[:, 0]
    if array.dtype.kind == "f":
        whole = np.isfinite(column) & (column == np.floor(column))
        if not whole.all():
            row = int(np.argmin(whole))
            raise ValueError(f"X must hold integer symbols, got {column[row]!r} at row {row}")
    if column.min() < 0:
        row = int(np.argmax(column < 0))
        raise ValueError(f"X must hold symbols of at least 0, got {column[row]!r} at row {row}")
    # Checked before the cast, which would wrap a larger one round to a
    # negative symbol.
    if column.max() > _LARGEST_SYMBOL:
        row = int(np.argmax(column > _LARGEST_SYMBOL))
        raise ValueError(f"X: symbol {column[row]!r} at row {row} is beyond the largest a model "
                         f"takes ({_LARGEST_SYMBOL})")
    return column.astype(np.int64)


def _split(symbols, lengths):
    if lengths is None:
        return [symbols]
    lengths = np.asarray(lengths)
    if lengths.dtype.kind not in "iu":
        raise TypeError(f"lengths must hold integers, got dtype {lengths.dtype}")
    if lengths.ndim != 1 or lengths.size == 0 or lengths.min() < 1:
        raise ValueError("lengths must be a list of sequence lengths, each at least 1")
    # Each one within X first, so that the sum cannot wrap round to X's size.
    if lengths.max() > symbols.size or int(lengths.sum()) != symbols.size:
        raise ValueError(f"lengths add up to {sum(map(int, lengths))}, X has {symbols.size} rows")
    return np.split(symbols, np.cumsum(lengths)[:-1])
