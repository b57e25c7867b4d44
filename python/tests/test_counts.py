"""Count records and the other objects a fit passes around: an object Python
made without __init__ is refused, and a record pickles to its exact
values."""

import pickle

import numpy as np
import pytest

import hmmpost
from hmmpost import _core, _options
from conftest import same_bits

BLANK_USES = {
    "size": lambda c: c.n_states,
    "values": lambda c: c.numerator_a,
    "repr": repr,
    "pickle": pickle.dumps,
    "added to": lambda c: hmmpost.Counts(3, 4).add(c),
    "added into": lambda c: c.add(hmmpost.Counts(3, 4)),
    "re-estimated from": lambda c: hmmpost.reestimate(hmmpost.Model.random(3, 4, seed=1), c),
}


@pytest.mark.parametrize("use", BLANK_USES.values(), ids=BLANK_USES.keys())
def test_a_record_never_initialised_is_refused(use):
    blank = hmmpost.Counts.__new__(hmmpost.Counts)
    with pytest.raises(TypeError, match="never initialised"):
        use(blank)


def blank(cls):
    return cls.__new__(cls)


START = hmmpost.Model.random(3, 4, seed=1)
OTHER_BLANK_USES = {
    "totals pickled": lambda: pickle.dumps(blank(_core.Totals)),
    "totals rounded": lambda: blank(_core.Totals).round(),
    "totals merged in": lambda: _core.Totals(3, 4).merge(blank(_core.Totals)),
    "partition counted": lambda: blank(_core.SequencePartition).expectation(START),
    "partition pickled": lambda: pickle.dumps(blank(_core.SequencePartition)),
    "partition sized": lambda: len(blank(_core.SequencePartition)),
    "fit settings": lambda: _core.fit(START, [0, 1], 5, 1, None, blank(_core._FitSettings), None),
}


@pytest.mark.parametrize("use", OTHER_BLANK_USES.values(), ids=OTHER_BLANK_USES.keys())
def test_the_other_objects_never_initialised_are_refused(use):
    with pytest.raises(TypeError, match="never initialised"):
        use()


def test_the_fit_loop_refuses_totals_of_other_sizes():
    # They would be copied into the loop's record of the start's sizes.
    record = hmmpost.expected_counts(hmmpost.Model.random(40, 40, seed=2), list(range(40)))

    def totals_of(model):
        totals = _core.Totals(40, 40)
        totals.add(record)
        return totals

    with pytest.raises(ValueError, match="totals of 40 states and 40 symbols for a model of 3 and 4"):
        _core.run_fit_loop(START, totals_of, lambda model: None, 3, None,
                           _options.fit_settings(tol=1e-4), False)


def counts_state(**change):
    state = dict(N=2, M=3, nseq=1, logprob=-4.0, num_a=np.zeros((2, 2)), den_a=np.zeros(2),
                 num_b=np.zeros((2, 3)), den_b=np.zeros(2), gamma1=np.zeros(2))
    state.update(change)
    return tuple(state.values())


def partition_state(**change):
    state = dict(symbols=[np.array([0, 1, 2])], labels=None, N=2, M=3, first=0, one=False)
    state.update(change)
    return tuple(state.values())


WRONG_STATES = {
    "counts: states": (hmmpost.Counts, counts_state(N="2"), "n_states must be an integer, got str"),
    "counts: sequences": (hmmpost.Counts, counts_state(nseq=1.0), "n_sequences must be an integer"),
    "counts: log-likelihood": (hmmpost.Counts, counts_state(logprob="-4"), "log_likelihood must be a real"),
    "totals: symbols": (_core.Totals, (2, None, b""), "n_symbols must be an integer, got NoneType"),
    "totals: packed": (_core.Totals, (2, 3, 7), "bytes"),
    "partition: first": (_core.SequencePartition, partition_state(first="0"), "first must be an integer"),
    "partition: one": (_core.SequencePartition, partition_state(one="yes"), "one must be True or False"),
}


@pytest.mark.parametrize("cls, state, message", WRONG_STATES.values(), ids=WRONG_STATES.keys())
def test_a_pickled_state_of_the_wrong_type_is_a_type_error(cls, state, message):
    with pytest.raises(TypeError, match=message):
        blank(cls).__setstate__(state)
    # The same state of the right types is taken.
    good = {hmmpost.Counts: counts_state(), _core.Totals: _core.Totals(2, 3).__getstate__(),
            _core.SequencePartition: partition_state()}[cls]
    blank(cls).__setstate__(good)


def test_a_record_pickles_to_its_exact_values(model, sequences):
    record = hmmpost.expected_counts(model, sequences[0])
    copy = pickle.loads(pickle.dumps(record))
    assert copy.n_sequences == record.n_sequences == 1
    for name in ("log_likelihood", "numerator_a", "denominator_a", "numerator_b",
                 "denominator_b", "gamma1"):
        assert same_bits(getattr(copy, name), getattr(record, name)), name
