"""CategoricalHMM: the estimator interface over the package's fit, with the
bits of hmmpost.fit, and the worked example of the two-state weather model."""

import subprocess
import sys
import warnings

import numpy as np
import pytest

import hmmpost
from conftest import same_bits, same_model


def weather():
    """Rainy (0) and sunny (1) days; walk (0), shop (1), clean (2)."""
    h = hmmpost.CategoricalHMM(n_components=2)
    h.startprob_ = np.array([0.6, 0.4])
    h.transmat_ = np.array([[0.7, 0.3], [0.4, 0.6]])
    h.emissionprob_ = np.array([[0.1, 0.4, 0.5], [0.6, 0.3, 0.1]])
    return h


WALK_SHOP_CLEAN = np.array([[0], [1], [2]])


def test_the_weather_model_decodes_walk_shop_clean():
    h = weather()
    log_probability, states = h.decode(WALK_SHOP_CLEAN)
    assert states.tolist() == [1, 0, 0] and h.predict(WALK_SHOP_CLEAN).tolist() == [1, 0, 0]
    assert np.exp(log_probability) == pytest.approx(0.01344, rel=1e-12)
    posteriors = [[0.2317, 0.7683], [0.6241, 0.3759], [0.8640, 0.1360]]
    assert np.round(h.predict_proba(WALK_SHOP_CLEAN), 4).tolist() == posteriors
    log_likelihood, gamma = h.score_samples(WALK_SHOP_CLEAN)
    assert same_bits(gamma, h.predict_proba(WALK_SHOP_CLEAN))
    assert log_likelihood == h.score(WALK_SHOP_CLEAN) == hmmpost.Model(
        h.transmat_, h.emissionprob_, h.startprob_).score([0, 1, 2])
    # The most probable state at each day is another question.
    assert h.decode(WALK_SHOP_CLEAN, algorithm="map")[1].tolist() == [1, 0, 0]


@pytest.fixture(scope="module")
def data():
    X, _ = weather().sample(3000, random_state=4)
    return X, [1000, 700, 1300]


def _parts(h):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the rows of the classic rule
        return hmmpost.Model(h.transmat_, h.emissionprob_, h.startprob_)


# Estimator settings beside the hmmpost.fit keywords that give its fit.
FITS = {
    "defaults": ({}, {}),
    "priors": ({"startprob_prior": 2.0, "transmat_prior": np.full((3, 3), 1.5),
                "emissionprob_prior": 3.0}, {"prior_pi": 1.0, "prior_A": 0.5, "prior_B": 2.0}),
    "emissions only": ({"params": "e"}, {"fix": ("pi", "A")}),
    "classic": ({"classic": True}, {"classic": True}),
}


@pytest.mark.parametrize("settings, keywords", FITS.values(), ids=FITS.keys())
def test_the_fit_is_hmmpost_fit_to_the_bit(data, settings, keywords):
    X, lengths = data
    h = hmmpost.CategoricalHMM(n_components=3, random_state=12, n_iter=30, tol=1e-3, n_jobs=2,
                               **settings).fit(X, lengths)
    sequences = np.split(X[:, 0], np.cumsum(lengths)[:-1])
    want = hmmpost.fit(hmmpost.Model.random(3, 3, seed=12), sequences, max_iter=30, tol=1e-3,
                       **keywords)
    assert same_model(_parts(h), want.model)
    assert same_bits(h.monitor_.history, [want.log_likelihood_init, *want.history])
    assert h.monitor_.iter == want.n_iter and h.monitor_.converged == (not want.reached_max_iter)


def test_priors_that_differ_between_entries_are_pseudo_counts_of_their_own(data):
    X, lengths = data
    sequences = np.split(X[:, 0], np.cumsum(lengths)[:-1])
    start = hmmpost.Model.random(3, 3, seed=12)
    # The loop of entry-wise pseudo-counts with equal ones is the library's
    # fit with that number.
    equal = {"prior_A": np.full((3, 3), 0.5), "prior_B": np.full((3, 3), 2.0),
             "prior_pi": np.full(3, 1.0)}
    loop = hmmpost._estimator._fit_entry_priors(start, sequences, equal, max_iter=20, tol=1e-3,
                                                threads=2, callback=None, fix=("pi",))
    want = hmmpost.fit(start, sequences, max_iter=20, tol=1e-3, prior_A=0.5, prior_B=2.0,
                       prior_pi=1.0, fix=("pi",))
    assert same_model(loop.model, want.model) and same_bits(loop.history, want.history)
    # A large pseudo-count on one transition pulls it up, and the rows
    # stay distributions.
    alpha = np.ones((3, 3))
    alpha[0, 2] = 1e4
    h = hmmpost.CategoricalHMM(n_components=3, random_state=12, n_iter=20, tol=1e-3,
                               transmat_prior=alpha).fit(X, lengths)
    plain = hmmpost.CategoricalHMM(n_components=3, random_state=12, n_iter=20,
                                   tol=1e-3).fit(X, lengths)
    assert h.transmat_[0, 2] > 0.9 > plain.transmat_[0, 2]
    assert np.allclose(h.transmat_.sum(axis=1), 1.0, rtol=0, atol=1e-15)


def test_starts_are_drawn_from_successive_seeds_and_the_best_kept(data):
    X, lengths = data
    h = hmmpost.CategoricalHMM(n_components=3, random_state=40, n_init=3, n_iter=15).fit(X, lengths)
    sequences = np.split(X[:, 0], np.cumsum(lengths)[:-1])
    fits = [hmmpost.fit(hmmpost.Model.random(3, 3, seed=s), sequences, max_iter=15, tol=1e-2)
            for s in (40, 41, 42)]
    best = max(fits, key=lambda r: r.log_likelihood)
    assert same_model(_parts(h), best.model)
    # Parts not drawn are the ones set.
    fixed = hmmpost.CategoricalHMM(n_components=2, init_params="e", params="e", n_iter=3)
    fixed.startprob_, fixed.transmat_ = weather().startprob_, weather().transmat_
    fixed.fit(X)
    assert same_bits(fixed.transmat_, weather().transmat_)
    with pytest.raises(ValueError, match="transmat_ must be set before the fit"):
        hmmpost.CategoricalHMM(n_components=2, init_params="se").fit(X)


@pytest.mark.parametrize("params", ["ste", "e"])
def test_fits_raise_the_log_likelihood(data, params):
    X, lengths = data
    h = hmmpost.CategoricalHMM(n_components=2, random_state=2, params=params, n_iter=20,
                               tol=-np.inf).fit(X, lengths)
    history = np.array(h.monitor_.history)
    assert len(history) == 21 and np.all(np.diff(history) > -1e-9) and history[-1] > history[0]


def test_n_features_is_inferred_and_respected():
    h = hmmpost.CategoricalHMM(n_components=2, random_state=1, n_iter=2).fit([[0], [2], [1], [2]])
    assert h.n_features == 3 and h.emissionprob_.shape == (2, 3)
    with pytest.raises(ValueError, match=r"symbol 3 at row 1 is outside 0..2"):
        h.score([[0], [3]])
    wide = hmmpost.CategoricalHMM(n_components=2, n_features=5, random_state=1, n_iter=2)
    assert wide.fit([[0], [2]]).emissionprob_.shape == (2, 5)


try:  # scikit-learn's, which is also an AttributeError
    from sklearn.exceptions import NotFittedError
except ImportError:
    NotFittedError = AttributeError

REFUSALS = [
    ("float symbols", ValueError, lambda h: h.fit([[0.0], [1.5]]), "integer symbols, got 1.5 at row 1"),
    ("negative", ValueError, lambda h: h.fit([[0], [-1]]), "symbols of at least 0, got -1 at row 1"),
    ("text", TypeError, lambda h: h.fit([["a"], ["b"]]), "integer symbols"),
    ("one-dimensional", ValueError, lambda h: h.fit([0, 1, 2]), "x.reshape(-1, 1)"),
    ("masked", TypeError, lambda h: h.fit(np.ma.masked_equal([[0], [1]], 1)), "masked array"),
    ("lengths", ValueError, lambda h: h.fit([[0], [1]], lengths=[1, 2]), "lengths add up to 3"),
    # Their sum wraps round to 2 in uint64.
    ("lengths wrapping", ValueError, lambda h: h.fit([[0], [1]], lengths=np.array([2**64 - 1, 3], dtype=np.uint64)), "lengths add up to 18446744073709551618"),
    ("symbol beyond int64", ValueError, lambda h: h.fit(np.array([[0], [2**63]], dtype=np.uint64)), "symbol 9223372036854775808 at row 1 is beyond the largest"),
    ("prior below 1", ValueError, lambda h: h.set_params(transmat_prior=0.5).fit([[0]]), "at least 1"),
    ("prior classic", ValueError, lambda h: h.set_params(classic=True, startprob_prior=2).fit([[0]]), "classic rule takes no prior"),
    ("classic text", TypeError, lambda h: h.set_params(classic="False").fit([[0]]), "classic must be True or False"),
    ("params letter", ValueError, lambda h: h.set_params(params="stx").fit([[0]]), "letters s, t, e"),
    ("implementation", ValueError, lambda h: h.set_params(implementation="fast").fit([[0]]), "implementation must be one of"),
    ("not fitted", NotFittedError, lambda h: h.score([[0]]), "not fitted"),
    ("predict not fitted", NotFittedError, lambda h: h.predict([[0]]), "not fitted"),
    ("n_samples", ValueError, lambda h: weather().sample(0), "n_samples must be at least 1"),
]


@pytest.mark.parametrize("error, call, message", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_bad_input_is_refused(error, call, message):
    with pytest.raises(error, match=None) as refusal:
        call(hmmpost.CategoricalHMM(n_components=2, random_state=0))
    assert message in str(refusal.value)


def test_implementation_scaling_gives_the_same_results(data):
    X, lengths = data
    fits = [hmmpost.CategoricalHMM(n_components=2, random_state=5, implementation=i).fit(X, lengths)
            for i in ("log", "scaling")]
    assert same_model(_parts(fits[0]), _parts(fits[1]))


def test_clone_and_a_grid_search_work(data):
    sklearn = pytest.importorskip("sklearn")
    from sklearn.base import clone
    from sklearn.model_selection import GridSearchCV

    X, _ = data
    h = hmmpost.CategoricalHMM(n_components=2, random_state=3, n_iter=5)
    copy = clone(h)
    assert copy is not h and copy.get_params() == h.get_params()
    assert isinstance(h, sklearn.base.BaseEstimator)
    search = GridSearchCV(h, {"n_components": [1, 2, 3]}, cv=3).fit(X)
    assert search.best_params_["n_components"] in (1, 2, 3)
    assert search.best_estimator_.transmat_.shape[0] == search.best_params_["n_components"]


def test_get_and_set_params_without_scikit_learn():
    script = (
        "import sys; sys.modules['sklearn'] = None\n"
        "import hmmpost\n"
        "h = hmmpost.CategoricalHMM(n_components=3, tol=0.5)\n"
        "assert h.get_params()['n_components'] == 3 and h.get_params()['tol'] == 0.5\n"
        "assert h.set_params(n_iter=7) is h and h.n_iter == 7\n"
        "try:\n"
        "    h.set_params(bogus=1)\n"
        "except ValueError as e:\n"
        "    print('refused', 'bogus' in str(e))\n"
        "print(repr(h))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == ["refused True",
                                        "CategoricalHMM(n_components=3, n_iter=7, tol=0.5)"]


def test_sample_is_the_models_draw_and_criteria_count_the_parts_fitted():
    h = weather()
    X, states = h.sample(50, random_state=9)
    symbols, truth = _parts(h).sample(50, seed=9)
    assert X.shape == (50, 1) and np.array_equal(X[:, 0], symbols) and np.array_equal(states, truth)
    model = _parts(h)
    assert h.aic(X) == model.aic(X[:, 0]) and h.bic(X) == model.bic(X[:, 0])
    h.set_params(params="e")
    assert h.bic(X) == model.bic(X[:, 0], fix=("pi", "A"))
