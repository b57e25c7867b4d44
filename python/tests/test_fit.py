"""The fit: the classic one-sequence training to the bit, the program's
multi-sequence fit to the bit, the stopping rules and the callback."""

import os

import numpy as np
import pytest

import hmmpost
from conftest import run, same_bits, same_model, write_sequences
from test_model import parse_model_file


@pytest.mark.parametrize("n_states, n_symbols, length, seed", [(3, 4, 400, 2), (5, 3, 2000, 3)])
def test_one_sequence_under_the_classic_rule_is_the_classic_training(n_states, n_symbols, length,
                                                                     seed):
    truth = hmmpost.Model.random(n_states, n_symbols, seed=seed)
    obs, _ = truth.sample(length, seed=seed + 100)
    start = hmmpost.Model.random(n_states, n_symbols, seed=seed + 200)
    model, n_iter, init, final = hmmpost._core._baum_welch(start, obs)
    result = hmmpost.fit(start, obs, max_iter=None, classic=True)
    assert same_model(result.model, model)
    assert (result.n_iter, result.reached_max_iter, result.stopped_by_callback) == (n_iter, False, False)
    assert same_bits(result.log_likelihood_init, init) and same_bits(result.log_likelihood, final)
    assert len(result.history) == n_iter and same_bits(result.history[-1], final)


# Each fit as hmmpost.fit takes it and as the program takes it.
PROGRAM_FITS = {
    "default": ({}, []),
    "classic": ({"classic": True}, ["--classic"]),
    "pseudo-counts": ({"prior": 0.5, "prior_B": 2.0}, ["--prior", "0.5", "--prior-B", "2"]),
    "fixed parts": ({"fix": ("pi", "B")}, ["--fix", "pi,B"]),
    "rtol": ({"rtol": 1e-5, "max_iter": 1000}, ["--rtol", "1e-5", "--max-iter", "1000"]),
}


@pytest.mark.parametrize("options, flags", PROGRAM_FITS.values(), ids=PROGRAM_FITS.keys())
def test_many_sequences_are_the_fit_of_the_program(tmp_path, sequences, options, flags):
    start = hmmpost.Model.random(3, 4, seed=5)
    start.save(tmp_path / "start.hmm")
    write_sequences(tmp_path / "o.seq", sequences)
    if "max_iter" not in options:
        options, flags = {**options, "max_iter": 40}, flags + ["--max-iter", "40"]
    text = run("hmmpost", "fit", "-m", tmp_path / "start.hmm", *flags, "-j", 2, tmp_path / "o.seq")
    M, N, A, B, pi = parse_model_file(text)
    result = hmmpost.fit(start, sequences, **options)
    assert same_bits(result.model.A, A) and same_bits(result.model.B, B)
    assert same_bits(result.model.pi, pi)


def test_labels_are_those_of_the_program(tmp_path, sequences):
    # Every third position labelled, with a state of its own choosing.
    labels = [np.where(np.arange(len(s)) % 3 == 0, s % 3, -1) for s in sequences]
    start = hmmpost.Model.random(3, 4, seed=5)
    start.save(tmp_path / "start.hmm")
    write_sequences(tmp_path / "o.seq", sequences)
    write_sequences(tmp_path / "labels.seq", labels)  # -1, unknown, is written 0
    text = run("hmmpost", "fit", "-m", tmp_path / "start.hmm", "--labels", tmp_path / "labels.seq",
               "--max-iter", 15, tmp_path / "o.seq")
    M, N, A, B, pi = parse_model_file(text)
    fitted = hmmpost.fit(start, sequences, labels=labels, max_iter=15).model
    assert same_model(fitted, hmmpost.Model(A, B, pi))
    assert not same_model(fitted, hmmpost.fit(start, sequences, max_iter=15).model)


def test_the_default_rule_keeps_rows_distributions_zeros_and_fixed_parts(sequences):
    # A left-to-right start: its zeros stay zeros, its rows sum to 1.
    start = hmmpost.Model([[0.8, 0.2, 0.0], [0.0, 0.7, 0.3], [0.0, 0.0, 1.0]],
                          hmmpost.Model.random(3, 4, seed=6).B, [1.0, 0.0, 0.0])
    fitted = hmmpost.fit(start, sequences, max_iter=20, prior=0.1).model
    assert np.array_equal(fitted.A == 0, start.A == 0) and np.array_equal(fitted.pi == 0, start.pi == 0)
    for rows in (fitted.A, fitted.B, fitted.pi[None, :]):
        assert np.all(np.abs(rows.sum(axis=1) - 1) <= 1e-15 * rows.shape[1])
    held = hmmpost.fit(start, sequences, max_iter=20, fix="A").model
    assert same_bits(held.A, start.A) and not same_bits(held.B, start.B)


def test_a_fit_that_cannot_go_on_names_its_cause():
    # No state of the start emits symbol 2: the sequence that holds it has
    # probability 0 from its position 3.
    start = hmmpost.Model([[0.5, 0.5], [0.5, 0.5]], [[0.5, 0.5, 0.0], [0.5, 0.5, 0.0]], [0.5, 0.5])
    for sequences, which in (([[0, 1, 0], [1, 1, 0, 2, 0]], r"sequences\[1\]"),
                             ([1, 1, 0, 2, 0], "the sequence")):
        with pytest.raises(hmmpost.FitError, match=f"^fit: under the model of the start, {which} "
                                                   "has probability 0 from position 3$"):
            hmmpost.fit(start, sequences)
    # One position under the classic rule: A becomes 0/0.
    with pytest.raises(hmmpost.FitError, match="^fit: iteration 1 gives a model that is not finite$"):
        hmmpost.fit(hmmpost.Model.random(2, 2, seed=1), [0], classic=True)
    assert issubclass(hmmpost.FitError, ValueError)


def test_threads_do_not_change_the_bits(sequences):
    start = hmmpost.Model.random(3, 4, seed=5)
    results = [hmmpost.fit(start, sequences * 4, max_iter=30, threads=n) for n in (1, 3, None)]
    for r in results[1:]:
        assert same_model(r.model, results[0].model)
        assert same_bits(r.history, results[0].history)


def test_a_two_dimensional_array_is_one_sequence_per_row(sequences):
    start = hmmpost.Model.random(3, 4, seed=5)
    rows = np.stack([s[:40] for s in sequences])
    a = hmmpost.fit(start, rows, max_iter=10)
    b = hmmpost.fit(start, [s[:40] for s in sequences], max_iter=10)
    assert same_model(a.model, b.model)


def test_a_flat_list_of_symbols_is_one_sequence(sequences):
    start = hmmpost.Model.random(3, 4, seed=5)
    seq = sequences[1]
    one = hmmpost.fit(start, seq, max_iter=10)
    for form in (seq.tolist(), tuple(seq.tolist()), list(seq), [seq.tolist()]):
        assert same_model(hmmpost.fit(start, form, max_iter=10).model, one.model)


def test_a_long_sequence_leaves_no_working_arrays_behind():
    # The expectation step keeps its arrays for the next call on the same
    # thread, but not arrays of this size (about 180 MiB).
    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    if not os.path.exists("/proc/self/statm"):
        pytest.skip("no /proc/self/statm")
    m = hmmpost.Model.random(8, 4, seed=1)
    obs, _ = m.sample(1000000, seed=2)
    before = resident()
    hmmpost.expected_counts(m, obs)
    assert resident() - before < 32 << 20


def _raise_key_error():
    raise KeyError("stop here")


class TestStopping:
    def test_the_cap_ends_the_fit_and_says_so(self, sequences):
        start = hmmpost.Model.random(3, 4, seed=5)
        capped = hmmpost.fit(start, sequences, max_iter=3)
        assert (capped.n_iter, capped.reached_max_iter) == (3, True)
        longer = hmmpost.fit(start, sequences, max_iter=5)
        assert same_bits(longer.history[:3], capped.history)

    def test_the_callback_sees_every_iteration_and_may_stop_the_fit(self, sequences):
        start = hmmpost.Model.random(3, 4, seed=5)
        seen = []

        def watch(iteration, log_likelihood, gain):
            seen.append((iteration, log_likelihood, gain))
            return iteration < 4

        result = hmmpost.fit(start, sequences, callback=watch)
        assert (result.n_iter, result.stopped_by_callback) == (4, True)
        assert [s[0] for s in seen] == [1, 2, 3, 4]
        assert same_bits([s[1] for s in seen], result.history)
        previous = np.concatenate([[result.log_likelihood_init], result.history[:-1]])
        assert same_bits([s[2] for s in seen], result.history - previous)
        # A callback that returns nothing lets the fit run on.
        quiet = hmmpost.fit(start, sequences, max_iter=6, callback=lambda *args: None)
        assert (quiet.n_iter, quiet.stopped_by_callback) == (6, False)

    @pytest.mark.parametrize("fault, error, message", [
        (_raise_key_error, KeyError, "stop here"),
        # An answer without a truth value fails when the fit asks for it.
        (lambda: np.array([True, False]), ValueError, "truth value"),
    ], ids=["raises", "no truth value"])
    def test_a_failing_callback_ends_the_fit_and_its_error_is_raised(self, sequences, fault,
                                                                     error, message):
        calls = []

        def callback(iteration, log_likelihood, gain):
            calls.append(iteration)
            return fault()

        with pytest.raises(error, match=message):
            hmmpost.fit(hmmpost.Model.random(3, 4, seed=5), sequences * 8, threads=4,
                        callback=callback)
        assert calls == [1]
