"""Count records and the other objects a fit passes around: an object Python
made without __init__ is refused, and a record pickles to its exact
values."""

import pickle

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


def test_a_record_pickles_to_its_exact_values(model, sequences):
    record = hmmpost.expected_counts(model, sequences[0])
    copy = pickle.loads(pickle.dumps(record))
    assert copy.n_sequences == record.n_sequences == 1
    for name in ("log_likelihood", "numerator_a", "denominator_a", "numerator_b",
                 "denominator_b", "gamma1"):
        assert same_bits(getattr(copy, name), getattr(record, name)), name
