"""Count records: an object Python made without __init__ is refused, and a
record pickles to its exact values."""

import pickle

import pytest

import hmmpost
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


def test_a_record_pickles_to_its_exact_values(model, sequences):
    record = hmmpost.expected_counts(model, sequences[0])
    copy = pickle.loads(pickle.dumps(record))
    assert copy.n_sequences == record.n_sequences == 1
    for name in ("log_likelihood", "numerator_a", "denominator_a", "numerator_b",
                 "denominator_b", "gamma1"):
        assert same_bits(getattr(copy, name), getattr(record, name)), name
