"""Many sequences at once, posterior decoding, the criteria of model choice,
select and compare, and sequence files: the answers of the programs."""

import numpy as np
import pytest

import hmmpost
from conftest import run, same_bits, same_model, write_sequences
from test_model import parse_model_file, parse_sequences
import reference


@pytest.fixture(scope="module")
def drawn():
    """Symbols and true states of six sequences of a 3-state model."""
    truth = hmmpost.Model.random(3, 4, seed=1)
    pairs = [truth.sample(length, seed=s) for s, length in enumerate((300, 41, 177, 300, 5, 260))]
    return [p[0] for p in pairs], [p[1] for p in pairs]


class TestManySequences:
    @pytest.mark.parametrize("question", ["posterior", "score", "viterbi", "map"])
    def test_many_are_each_answered_alone_whatever_the_threads(self, model, drawn, question):
        symbols, _ = drawn
        ask = {
            "posterior": lambda s, **kw: model.posterior(s, **kw),
            "score": lambda s, **kw: model.score(s, **kw),
            "viterbi": lambda s, **kw: model.decode(s, **kw),
            "map": lambda s, **kw: model.decode(s, "map", **kw),
        }[question]
        alone = [ask(s) for s in symbols]
        for threads in (1, 4, None):
            together = ask(symbols, threads=threads)
            assert len(together) == len(symbols)
            for a, b in zip(alone, together):
                if isinstance(a, tuple):
                    assert np.array_equal(a[0], b[0]) and same_bits(a[1], b[1])
                else:
                    assert same_bits(a, b)

    def test_a_refused_sequence_is_named_among_the_many(self, model, drawn):
        with pytest.raises(ValueError, match=r"sequences\[2\]: symbol 4 at position 0"):
            model.score(drawn[0][:2] + [[4]])


def test_posterior_decoding_takes_the_largest_posterior(tmp_path, model, drawn):
    symbols = drawn[0][0]
    path, logprob = model.decode(symbols, algorithm="map")
    gamma = reference.posterior(model, symbols.tolist())
    # max() and index() keep the first, the lowest state, of equal values.
    expected = [row.index(max(row)) for row in gamma]
    assert path.tolist() == expected
    total = 0.0
    for row, q in zip(gamma, expected):
        total += np.log(row[q])
    assert same_bits(logprob, total)
    # A model of two equal states: every position a tie, every one state 0.
    twins = hmmpost.Model([[0.5, 0.5], [0.5, 0.5]], [[0.3, 0.7], [0.3, 0.7]], [0.5, 0.5])
    assert twins.decode([0, 1, 1], "map")[0].tolist() == [0, 0, 0]
    model.save(tmp_path / "m.hmm")
    write_sequences(tmp_path / "o.seq", [symbols])
    lines = run("hmmpost", "decode", "--posterior", "-m", tmp_path / "m.hmm", tmp_path / "o.seq")
    assert [int(line.split()[1]) - 1 for line in lines.splitlines()] == expected


def test_criteria_are_those_of_score_criteria(tmp_path, model, drawn):
    symbols = drawn[0]
    model.save(tmp_path / "m.hmm")
    write_sequences(tmp_path / "o.seq", symbols)
    total = run("hmmpost", "score", "--criteria", "-m", tmp_path / "m.hmm",
                tmp_path / "o.seq").splitlines()[-1].split("\t")
    assert total[0] == "total" and int(total[4]) == model.n_parameters()
    assert [model.aic(symbols), model.bic(symbols)] == [float(total[5]), float(total[6])]
    # Free parameters: a row of zeros counts 0, fixed parts are left out.
    m = hmmpost.Model([[1.0, 0.0], [0.5, 0.5]], [[0.2, 0.8, 0.0], [0.0, 0.0, 1.0]], [1.0, 0.0])
    assert [m.n_parameters(), m.n_parameters(fix=("A",)), m.n_parameters(fix="pi,B")] == [2, 1, 1]


def test_select_makes_the_table_and_model_of_hmmpost_select(tmp_path, drawn):
    symbols = drawn[0]
    write_sequences(tmp_path / "o.seq", symbols)
    text = run("hmmpost", "select", "-N", "1:3", "-M", 4, "-s", 7, "--restarts", 2,
               "--holdout", 0.3, "--prior", 0.5, "-o", tmp_path / "best.hmm", "-j", 3,
               tmp_path / "o.seq")
    lines = [line.split("\t") for line in text.splitlines()[1:]]
    got = hmmpost.select(symbols, "1:3", 4, seed=7, restarts=2, holdout=0.3, prior=0.5, threads=2)
    assert len(got.table) == len(lines)
    for row, line in zip(got.table, lines):
        assert [row.n_states, row.n_parameters, row.n_iter] == [int(line[0]), int(line[1]), int(line[6])]
        assert [row.log_likelihood, row.aic, row.bic, row.heldout_log_likelihood] == \
            [float(x) for x in line[2:6]]
        assert row.chosen == (line[8] == "*")
    _, N, A, B, pi = parse_model_file((tmp_path / "best.hmm").read_text())
    assert got.n_states == N and same_model(got.model, hmmpost.Model(A, B, pi))
    aic = hmmpost.select(symbols, [1, 2, 3], 4, seed=7, criterion="aic")
    assert aic.n_states == min(aic.table, key=lambda r: (r.aic, r.n_states)).n_states


@pytest.mark.parametrize("error, keywords, message", [
    (TypeError, {"criterion": 3}, "criterion must be one of"),
    (ValueError, {"criterion": "loss"}, "criterion must be one of"),
    (ValueError, {"criterion": "heldout"}, "needs holdout"),
    (ValueError, {"holdout": 1.0}, "holdout must be above 0 and below 1"),
    (ValueError, {"n_states": "2-4"}, "n_states must be a range"),
    (TypeError, {"n_states": [2, 3.0]}, "n_states must hold integers"),
    (ValueError, {"restarts": 0}, "restarts must be at least 1"),
], ids=["criterion type", "criterion", "heldout", "holdout", "range", "states", "restarts"])
def test_select_refuses_its_arguments_before_any_fit(drawn, error, keywords, message):
    arguments = {"n_states": "1:2", "seed": 1, **keywords}
    with pytest.raises(error, match=message):
        hmmpost.select(drawn[0], n_symbols=4, **arguments)


def test_compare_finds_the_relabelling_as_hmmpost_compare(tmp_path, drawn):
    _, states = drawn
    # The truth with its states renamed 0 -> 2, 1 -> 0, 2 -> 1 and a few
    # positions changed: the renaming is found, the changes counted.
    renamed = [np.array([2, 0, 1])[q] for q in states]
    renamed[0][:7] = (renamed[0][:7] + 1) % 3
    c = hmmpost.compare(states, renamed)
    positions = sum(len(q) for q in states)
    assert (c.matches, c.positions) == (positions - 7, positions)
    assert c.relabelling.tolist() == [1, 2, 0] and c.accuracy == c.matches / positions
    assert np.trace(c.confusion) == c.matches and c.confusion.sum() == positions
    write_sequences(tmp_path / "truth.seq", states)
    write_sequences(tmp_path / "path.seq", renamed)
    text = run("hmmpost", "compare", tmp_path / "truth.seq", tmp_path / "path.seq")
    assert text.startswith(f"accuracy {c.accuracy:g} ({c.matches}/{c.positions})\n")
    # Files and arrays alike; paths that do not pair up are named.
    for truth, path in ((tmp_path / "truth.seq", str(tmp_path / "path.seq")),
                        (tmp_path / "truth.seq", renamed)):
        from_files = hmmpost.compare(truth, path)
        assert from_files.matches == c.matches and np.array_equal(from_files.confusion, c.confusion)
    with pytest.raises(ValueError, match="path 1 has 40 positions, its truth 41"):
        hmmpost.compare(states, [states[0], states[1][:-1]] + states[2:])


class TestSequenceFiles:
    def test_written_as_the_file_format_and_read_back(self, tmp_path, drawn):
        symbols = drawn[0]
        hmmpost.write_sequences(tmp_path / "o.seq", symbols)
        text = (tmp_path / "o.seq").read_text()
        # The library's writer: every symbol followed by a blank.
        assert text.startswith(f"T= {len(symbols[0])}\n{symbols[0][0] + 1} ")
        assert [s.tolist() for s in parse_sequences(text)] == [s.tolist() for s in symbols]
        back = hmmpost.read_sequences(tmp_path / "o.seq")
        assert [s.tolist() for s in back] == [s.tolist() for s in symbols]
        hmmpost.write_sequences(tmp_path / "one.seq", [3, 0, 1])
        assert (tmp_path / "one.seq").read_text() == "T= 3\n4 1 2 \n"

    def test_a_broken_file_is_named_and_a_failed_write_keeps_the_old_file(self, tmp_path):
        (tmp_path / "bad.seq").write_text("T= 3\n1 2 3\nT= 4\n1 2\n")
        with pytest.raises(ValueError, match=r"bad\.seq: not a sequence file: sequence 2"):
            hmmpost.read_sequences(tmp_path / "bad.seq")
        with pytest.raises(FileNotFoundError):
            hmmpost.read_sequences(tmp_path / "missing.seq")
        hmmpost.write_sequences(tmp_path / "o.seq", [[0, 1]])
        with pytest.raises(ValueError, match=r"sequences\[1\]: symbol -1"):
            hmmpost.write_sequences(tmp_path / "o.seq", [[0], [-1]])
        assert (tmp_path / "o.seq").read_text() == "T= 2\n1 2 \n"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.seq", "o.seq"]
