"""The fit on a Dask cluster of two worker processes equals the local fit
bit for bit, whatever form the sequences are given in."""

import numpy as np
import pytest

import hmmpost
from conftest import same_bits, same_model

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
import dask.bag  # noqa: E402
import hmmpost.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=None, host="127.0.0.1")
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def data():
    truth = hmmpost.Model.random(4, 5, seed=21)
    sequences = [truth.sample(length, seed)[0]
                 for seed, length in enumerate((250, 3, 90, 400, 1, 160, 75), start=1)]
    return hmmpost.Model.random(4, 5, seed=22), sequences


def same_result(a, b):
    return (same_model(a.model, b.model) and a.n_iter == b.n_iter
            and same_bits(a.log_likelihood_init, b.log_likelihood_init)
            and same_bits(a.log_likelihood, b.log_likelihood) and same_bits(a.history, b.history)
            and (a.reached_max_iter, a.stopped_by_callback) == (b.reached_max_iter, b.stopped_by_callback))


@pytest.mark.parametrize("form", ["arrays", "delayed", "bag"])
def test_the_cluster_fit_is_the_local_fit(client, data, form, monkeypatch):
    start, sequences = data
    # Records come back a few at a time: make the chunks small enough that
    # their boundaries fall inside the sequences (and the bag's partitions).
    monkeypatch.setattr(hmmpost.dask, "_GATHER_CHUNK", 2)
    given = {
        "arrays": lambda: sequences,
        "delayed": lambda: [dask.delayed(np.array)(s.tolist()) for s in sequences],
        "bag": lambda: dask.bag.from_sequence(sequences, npartitions=3),
    }[form]()
    local = hmmpost.fit(start, sequences, max_iter=25, classic=True)
    assert local.n_iter > 1
    assert same_result(hmmpost.dask.fit(start, given, client, max_iter=25), local)


def test_the_stopping_rules_are_those_of_the_local_fit(client, data):
    start, sequences = data
    assert same_result(hmmpost.dask.fit(start, sequences, client, max_iter=2),
                       hmmpost.fit(start, sequences, max_iter=2, classic=True))

    def stop(iteration, log_likelihood, gain):
        return iteration < 3

    assert same_result(hmmpost.dask.fit(start, sequences, client, callback=stop),
                       hmmpost.fit(start, sequences, callback=stop, classic=True))
    # A large tolerance: the first iteration ends both.
    assert same_result(hmmpost.dask.fit(start, sequences, client, tol=1e9),
                       hmmpost.fit(start, sequences, tol=1e9, classic=True))


@pytest.mark.parametrize("form", ["arrays", "bag"])
def test_a_bad_sequence_on_a_worker_is_named_as_the_local_fit_names_it(client, data, form):
    start, sequences = data
    bad = sequences[:5] + [np.array([0, 1, 9])] + sequences[5:]
    with pytest.raises(ValueError) as local:
        hmmpost.fit(start, bad)
    given = bad if form == "arrays" else dask.bag.from_sequence(bad, npartitions=3)
    with pytest.raises(ValueError) as remote:
        hmmpost.dask.fit(start, given, client)
    assert str(remote.value) == str(local.value)
    assert str(local.value).startswith("sequences[5]: symbol 9 at position 2")


def test_one_sequence_is_taken_in_the_forms_the_local_fit_takes(client, data):
    start, sequences = data
    local = hmmpost.fit(start, sequences[0], max_iter=5, classic=True)
    for form in (sequences[0], sequences[0].tolist()):
        assert same_result(hmmpost.dask.fit(start, form, client, max_iter=5), local)
