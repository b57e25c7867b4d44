"""The fit on a Dask cluster equals the local fit bit for bit, whatever form
the sequences are given in, however they are partitioned, on any number of
workers, and when a worker dies in the middle of it."""

import os
import pathlib
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

import hmmpost
from conftest import same_bits, same_model, write_sequences

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
import dask.bag  # noqa: E402
import hmmpost.dask  # noqa: E402


def local_cluster(workers, threads):
    return distributed.LocalCluster(n_workers=workers, processes=True,
                                    threads_per_worker=threads, dashboard_address=":0",
                                    host="127.0.0.1")


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread, each under a nanny that starts it
    again when it dies."""
    with local_cluster(2, 1) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def one_worker_client():
    """One worker process of three threads."""
    with local_cluster(1, 3) as cluster, distributed.Client(cluster) as c:
        yield c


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


def forms(sequences, tmp_path):
    """The sequences in every form the cluster fit takes."""
    split = (0, 3, 4, len(sequences))
    paths = [write_sequences(tmp_path / f"part{k}.seq", sequences[lo:hi])
             for k, (lo, hi) in enumerate(zip(split, split[1:]))]
    return {
        "arrays": sequences,
        "lists": [s.tolist() for s in sequences],
        "2-D array": np.array([s[:3] for s in sequences if len(s) >= 3]),
        "delayed": [dask.delayed(np.array)(s.tolist()) for s in sequences],
        "bag": dask.bag.from_sequence(sequences, npartitions=3),
        "files": hmmpost.dask.files(paths),
    }


FORMS = ["arrays", "lists", "2-D array", "delayed", "bag", "files"]


@pytest.mark.parametrize("partitions", [None, 1, 3, 7], ids=lambda p: f"partitions={p}")
@pytest.mark.parametrize("form", FORMS)
def test_the_cluster_fit_is_the_local_fit(client, data, tmp_path, form, partitions):
    start, sequences = data
    given = forms(sequences, tmp_path)[form]
    same_data = given if form == "2-D array" else sequences
    local = hmmpost.fit(start, same_data, max_iter=25)
    assert local.n_iter > 1
    assert same_result(hmmpost.dask.fit(start, given, client, max_iter=25,
                                        partitions=partitions), local)


KEYWORDS = [{"classic": True}, {"prior": 0.5}, {"prior_A": 1.0, "prior_pi": 0.0},
            {"fix": ("A",)}, {"fix": "pi,B"}, {"rtol": 1e-7}]


@pytest.mark.parametrize("keywords", KEYWORDS, ids=lambda k: ",".join(map(str, k.items())))
def test_the_local_fits_keywords_give_its_bits(client, data, keywords):
    start, sequences = data
    local = hmmpost.fit(start, sequences, max_iter=25, **keywords)
    assert same_result(hmmpost.dask.fit(start, sequences, client, max_iter=25, partitions=3,
                                        **keywords), local)


def test_symbols_beyond_a_byte_give_the_same_bits(client):
    # Partitions hold the symbols of models of up to 255 of them in bytes,
    # of larger ones in ints.
    for n_symbols in (255, 256):
        truth = hmmpost.Model.random(3, n_symbols, seed=5)
        sequences = [truth.sample(length, seed)[0] for seed, length in enumerate((400, 90, 250))]
        start = hmmpost.Model.random(3, n_symbols, seed=6)
        assert same_result(hmmpost.dask.fit(start, sequences, client, max_iter=5, partitions=2),
                           hmmpost.fit(start, sequences, max_iter=5))


def labelled(sequences):
    """Labels of every third position (states drawn beside the symbols),
    -1 elsewhere."""
    labels = []
    for k, s in enumerate(sequences):
        states = np.random.default_rng(k).integers(0, 4, size=len(s))
        labels.append(np.where(np.arange(len(s)) % 3 == 0, states, -1))
    return labels


@pytest.mark.parametrize("form", ["arrays", "delayed", "bag", "files"])
def test_labels_give_the_local_fits_bits(client, data, tmp_path, form):
    start, sequences = data
    labels = labelled(sequences)
    local = hmmpost.fit(start, sequences, max_iter=25, labels=labels)
    # The labels take the form of the sequences.
    given = forms(sequences, tmp_path)[form]
    label_dir = tmp_path / "labels"
    label_dir.mkdir()
    given_labels = forms(labels, label_dir)[form]
    for partitions in (1, 3, 7):
        assert same_result(hmmpost.dask.fit(start, given, client, max_iter=25,
                                            labels=given_labels, partitions=partitions), local)
    if form == "arrays":
        one = hmmpost.fit(start, sequences[0], max_iter=5, labels=labels[0])
        assert same_result(hmmpost.dask.fit(start, sequences[0], client, max_iter=5,
                                            labels=labels[0]), one)


def test_bad_labels_are_named_as_the_local_fit_names_them(client, data):
    start, sequences = data
    labels = labelled(sequences)
    out_of_range = labels[:4] + [np.full(len(sequences[4]), 4)] + labels[5:]
    short = labels[:5] + [labels[5][:-1]] + labels[6:]
    for bad in (labels[:-1], out_of_range, short):
        with pytest.raises(ValueError) as local:
            hmmpost.fit(start, sequences, labels=bad)
        with pytest.raises(ValueError) as remote:
            hmmpost.dask.fit(start, sequences, client, labels=bad, partitions=3)
        assert str(remote.value) == str(local.value)


@pytest.mark.parametrize("partitions", [None, 2, 7])
def test_one_worker_of_several_threads_gives_the_same_bits(one_worker_client, data, partitions):
    start, sequences = data
    assert same_result(hmmpost.dask.fit(start, sequences, one_worker_client, max_iter=25,
                                        partitions=partitions),
                       hmmpost.fit(start, sequences, max_iter=25))


def test_the_stopping_rules_are_those_of_the_local_fit(client, data):
    start, sequences = data
    assert same_result(hmmpost.dask.fit(start, sequences, client, max_iter=2),
                       hmmpost.fit(start, sequences, max_iter=2))

    def stop(iteration, log_likelihood, gain):
        return iteration < 3

    assert same_result(hmmpost.dask.fit(start, sequences, client, callback=stop),
                       hmmpost.fit(start, sequences, callback=stop))
    # A large tolerance: the first iteration ends both.
    assert same_result(hmmpost.dask.fit(start, sequences, client, tol=1e9),
                       hmmpost.fit(start, sequences, tol=1e9))
    # The local fit's largest cap is taken.
    assert same_result(hmmpost.dask.fit(start, sequences, client, max_iter=2**31 - 1, tol=1e9),
                       hmmpost.fit(start, sequences, tol=1e9))


@pytest.mark.parametrize("form", ["arrays", "bag", "files"])
def test_a_bad_sequence_on_a_worker_is_named_as_the_local_fit_names_it(client, data, form,
                                                                       tmp_path):
    start, sequences = data
    bad = sequences[:5] + [np.array([0, 1, 9])] + sequences[5:]
    with pytest.raises(ValueError) as local:
        hmmpost.fit(start, bad)
    given = {"arrays": bad, "bag": dask.bag.from_sequence(bad, npartitions=3),
             "files": hmmpost.dask.files([write_sequences(tmp_path / "bad.seq", bad)])}[form]
    with pytest.raises(ValueError) as remote:
        hmmpost.dask.fit(start, given, client, partitions=3)
    assert str(remote.value) == str(local.value)
    assert str(local.value).startswith("sequences[5]: symbol 9 at position 2")


@pytest.mark.parametrize("empty", [[], dask.bag.from_sequence([], npartitions=2)],
                         ids=["list", "bag"])
def test_no_sequence_is_refused(client, data, empty):
    with pytest.raises(ValueError, match="sequences holds no sequence"):
        hmmpost.dask.fit(data[0], empty, client)


def test_a_sequence_of_probability_0_is_named_as_the_local_fit_names_it(client):
    # No state emits symbol 2: sequences[4] has probability 0 from position 2.
    start = hmmpost.Model(A=[[0.9, 0.1], [0.2, 0.8]], B=[[0.5, 0.5, 0.0], [0.3, 0.7, 0.0]],
                          pi=[0.5, 0.5])
    sequences = [np.array([0, 1, 0, 1])] * 4 + [np.array([1, 0, 2, 2])] + [np.array([0])] * 3
    with pytest.raises(hmmpost.FitError) as local:
        hmmpost.fit(start, sequences)
    with pytest.raises(hmmpost.FitError) as remote:
        hmmpost.dask.fit(start, sequences, client, partitions=3)
    assert str(remote.value) == str(local.value)
    assert "sequences[4]" in str(local.value)


def test_one_sequence_is_taken_in_the_forms_the_local_fit_takes(client, data):
    start, sequences = data
    local = hmmpost.fit(start, sequences[0], max_iter=5)
    for form in (sequences[0], sequences[0].tolist()):
        assert same_result(hmmpost.dask.fit(start, form, client, max_iter=5), local)


def worker_holding_partitions(client):
    """Process id of the worker that holds the most of the fit's partitions."""
    held = client.has_what()
    address = max(held, key=lambda w: sum(k.startswith("hmmpost-partition") for k in held[w]))
    return client.run(os.getpid)[address]


def killing_at(client, iteration):
    """A callback that kills a worker holding partitions after `iteration`."""
    def kill(i, log_likelihood, gain):
        if i == iteration:
            os.kill(worker_holding_partitions(client), signal.SIGKILL)
    return kill


@pytest.mark.parametrize("form", ["arrays", "delayed", "bag", "files"])
def test_a_worker_killed_in_the_middle_of_a_fit_changes_no_bit(client, data, tmp_path, form):
    start, sequences = data
    local = hmmpost.fit(start, sequences, max_iter=25)
    given = forms(sequences, tmp_path)[form]
    try:
        remote = hmmpost.dask.fit(start, given, client, max_iter=25, partitions=4,
                                  callback=killing_at(client, 3))
    finally:
        client.wait_for_workers(2, timeout=60)
    assert same_result(remote, local)


def test_a_lost_partition_that_cannot_be_placed_again_is_named(client, data):
    start, sequences = data
    # Futures of the caller's own, all on one worker: killed, nothing in the
    # cluster can make them again.  Both partitions lie there, and the one
    # named is the first the scheduler reports lost.
    holder = sorted(client.nthreads())[0]
    given = client.scatter(sequences, workers=[holder], hash=False)

    def kill(i, log_likelihood, gain):
        if i == 2:
            os.kill(client.run(os.getpid)[holder], signal.SIGKILL)
    try:
        with pytest.raises(hmmpost.dask.PartitionsLost,
                           match=r"partition [01] \(sequences\[\d+:\d+\]\).*cannot be placed again"):
            hmmpost.dask.fit(start, given, client, max_iter=25, partitions=2, callback=kill)
    finally:
        client.wait_for_workers(2, timeout=60)


def test_a_client_that_cannot_run_the_fit_is_refused_at_once(data):
    start, sequences = data

    def untouched():
        raise AssertionError("the sequences were read before the client was checked")
        yield

    cluster = local_cluster(1, 1)
    closed = distributed.Client(cluster)
    closed.close()
    cluster.close()
    cases = [(closed, ValueError, "closed"), ("tcp://127.0.0.1:8786", TypeError, "Client"),
             (None, TypeError, "Client")]
    for client, error, text in cases:
        with pytest.raises(error, match=text):
            hmmpost.dask.fit(start, untouched(), client)


def test_arguments_are_refused_as_the_local_fit_refuses_them(client, data):
    start, sequences = data
    for kwargs in [{"max_iter": 2**31}, {"max_iter": 0}, {"max_iter": 2.0}, {"tol": "small"},
                   {"tol": float("nan")}, {"callback": 3}, {"prior": -1.0},
                   {"classic": True, "prior_B": 1.0}, {"fix": "C"}, {"rtol": -1e-6}]:
        with pytest.raises(Exception) as local:
            hmmpost.fit(start, sequences, **kwargs)
        with pytest.raises(type(local.value)):
            hmmpost.dask.fit(start, sequences, client, **kwargs)
    with pytest.raises(ValueError, match="partitions"):
        hmmpost.dask.fit(start, sequences, client, partitions=0)
    with pytest.raises(TypeError, match="hmmpost.Model"):
        hmmpost.dask.fit("model", sequences, client)


def test_masked_arrays_are_refused_as_the_local_fit_refuses_them(client, data):
    start, sequences = data
    masked = np.ma.masked_equal(sequences[0], 1)
    for given in (masked, [sequences[1], masked], np.ma.array([s[:3] for s in sequences[:2]])):
        with pytest.raises(TypeError) as local:
            hmmpost.fit(start, given)
        with pytest.raises(TypeError) as remote:
            hmmpost.dask.fit(start, given, client)
        assert str(remote.value) == str(local.value)


def test_the_readme_script_prints_what_the_readme_shows(client, tmp_path):
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    if not readme.exists():
        pytest.skip("no README beside the package")
    text = readme.read_text()
    section = text[text.index("### A fit spread over machines (Dask)"):]
    code, output = re.search(r"```python\n(.*?)```\n\nprints[^\n]*\n\n```text\n(.*?)```",
                             section, re.S).groups()
    (tmp_path / "fit_on_cluster.py").write_text(code)
    package = str(pathlib.Path(hmmpost.__file__).resolve().parents[1])
    path = os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "fit_on_cluster.py", client.scheduler.address],
                          cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": path})
    assert done.returncode == 0, done.stderr
    # The module's cluster has two workers; the README's, four.
    assert done.stdout == output.replace("workers: 4 threads: 4", "workers: 2 threads: 2")
