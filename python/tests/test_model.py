"""The model and the per-sequence questions: the same bits as the library's
arithmetic and as the command-line programs, and the refusals."""

import errno
import os
import pathlib
import pickle
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import hmmpost
from conftest import run, same_bits, same_model, write_sequences
import reference


def parse_model_file(text):
    """(M, N, A, B, pi) of a model file, each number read as Python reads it
    (correctly rounded, as the C library's reader does)."""
    words = text.split()
    assert words[0] == "M=" and words[2] == "N=", text[:40]
    M, N = int(words[1]), int(words[3])
    numbers = [float(w) for w in words[4:] if w not in ("A:", "B:", "pi:")]
    A = np.array(numbers[:N * N]).reshape(N, N)
    B = np.array(numbers[N * N:N * N + N * M]).reshape(N, M)
    pi = np.array(numbers[N * N + N * M:])
    return M, N, A, B, pi


def parse_sequences(text):
    """The 0-based sequences of a sequence file."""
    words, out, k = text.split(), [], 0
    while k < len(words):
        assert words[k] == "T="
        T = int(words[k + 1])
        out.append(np.array([int(w) - 1 for w in words[k + 2:k + 2 + T]]))
        k += 2 + T
    return out


class TestModel:
    def test_arrays_are_the_values_given_and_read_only(self):
        A = [[0.25, 0.75], [1 / 3, 2 / 3]]
        B = [[0.1, 0.2, 0.7], [0.5, 0.5, 0.0]]
        pi = np.array([0.75, 0.25], dtype=np.float32)
        m = hmmpost.Model(A, B, pi)
        assert (m.n_states, m.n_symbols) == (2, 3)
        assert same_bits(m.A, A) and same_bits(m.B, B) and same_bits(m.pi, pi.astype(np.float64))
        with pytest.raises(ValueError):
            m.A[0, 0] = 1.0

    def test_save_and_load_give_the_same_doubles(self, tmp_path):
        # Values that six or fifteen digits would not carry: thirds, a
        # subnormal, the extremes of the range (rows that are no
        # distributions, which is worth a warning only).
        A = np.array([[1 / 3, 2 / 3], [5e-324, 1 - 1e-16]])
        B = np.array([[0.1, 1.7976931348623157e308], [2.2250738585072014e-308, 0.3]])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            m = hmmpost.Model(A, B, [np.nextafter(0.5, 1), 0.5])
            m.save(tmp_path / "m.hmm")
            assert same_model(hmmpost.Model.load(str(tmp_path / "m.hmm")), m)
        assert same_model(pickle.loads(pickle.dumps(m)), m)

    def test_a_model_of_nan_pickles_but_is_no_model_file(self, tmp_path):
        # The classic rule on a one-position fit leaves A undefined (0/0):
        # it travels between processes as it is, but a file of it is refused.
        undefined = hmmpost._core._baum_welch(hmmpost.Model.random(2, 2, seed=1), [0])[0]
        assert np.isnan(undefined.A).all()
        assert same_model(pickle.loads(pickle.dumps(undefined)), undefined)
        undefined.save(tmp_path / "nan.hmm")
        with pytest.raises(ValueError, match=r"nan\.hmm: A\[0, 0\] is not finite \(nan\)"):
            hmmpost.Model.load(tmp_path / "nan.hmm")

    def test_random_is_the_model_of_hmmpost_init(self, tmp_path):
        m = hmmpost.Model.random(4, 6, seed=123)
        text = run("hmmpost", "init", "-N", 4, "-M", 6, "-s", 123)
        M, N, A, B, pi = parse_model_file(text)
        assert (N, M) == (4, 6)
        assert same_bits(m.A, A) and same_bits(m.B, B) and same_bits(m.pi, pi)
        # The same writer: the saved file is the program's output byte for byte.
        m.save(tmp_path / "m.hmm")
        assert (tmp_path / "m.hmm").read_text() == text

    def test_sample_is_the_draw_of_hmmpost_sample(self, tmp_path, model):
        model.save(tmp_path / "m.hmm")
        symbols, states = model.sample(500, seed=7)
        text = run("hmmpost", "sample", "-m", tmp_path / "m.hmm", "-T", 500, "-s", 7,
                   "--states", tmp_path / "q.seq")
        [cli_symbols] = parse_sequences(text)
        [cli_states] = parse_sequences((tmp_path / "q.seq").read_text())
        assert np.array_equal(symbols, cli_symbols) and np.array_equal(states, cli_states)
        assert symbols.min() >= 0 and symbols.max() < model.n_symbols

    def test_threads_sampling_at_once_each_get_their_seeds_draws(self, model):
        # The C generator is one for the process; without the lock the draws
        # of concurrent samples interleave.
        expected = {seed: model.sample(20000, seed) for seed in range(8)}
        got = {}

        def draw(seed):
            for _ in range(5):
                got[seed] = model.sample(20000, seed)
                if not all(np.array_equal(a, b) for a, b in zip(got[seed], expected[seed])):
                    return

        threads = [threading.Thread(target=draw, args=(seed,)) for seed in expected]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for seed, (symbols, states) in expected.items():
            assert np.array_equal(got[seed][0], symbols) and np.array_equal(got[seed][1], states)


class TestSequenceQuestions:
    @pytest.mark.parametrize("length", [1, 2, 60])
    def test_posterior_score_and_decode_match_the_straightforward_forms(self, model, length):
        obs, _ = model.sample(length, seed=length)
        assert same_bits(model.posterior(obs), reference.posterior(model, obs.tolist()))
        assert same_bits(model.score(obs), reference.forward(model, obs.tolist())[2])
        path, logprob = model.decode(obs)
        ref_path, ref_logprob = reference.viterbi(model, obs.tolist())
        assert path.tolist() == ref_path and same_bits(logprob, ref_logprob)

    def test_decode_breaks_ties_towards_the_lowest_state(self):
        # Two identical states: every path has a twin of the same probability.
        m = hmmpost.Model([[0.5, 0.5], [0.5, 0.5]], [[0.3, 0.7], [0.3, 0.7]], [0.5, 0.5])
        path, logprob = m.decode([0, 1, 1, 0])
        assert path.tolist() == [0, 0, 0, 0]
        assert same_bits(logprob, reference.viterbi(m, [0, 1, 1, 0])[1])

    def test_posterior_is_the_table_of_evalpost(self, tmp_path, model):
        obs, _ = model.sample(200, seed=5)
        model.save(tmp_path / "m.hmm")
        write_sequences(tmp_path / "o.seq", [obs])
        table = run("evalpost", "-I", tmp_path / "m.hmm", tmp_path / "o.seq")
        ours = "".join("%5d" % (t + 1) + "".join("%12.8f" % g for g in row) + "\n"
                       for t, row in enumerate(model.posterior(obs)))
        assert table == ours

    def test_score_and_decode_are_those_of_the_program(self, tmp_path, model, sequences):
        model.save(tmp_path / "m.hmm")
        write_sequences(tmp_path / "o.seq", sequences)
        lines = run("hmmpost", "score", "-m", tmp_path / "m.hmm", tmp_path / "o.seq").splitlines()
        assert [float(line.split()[-1]) for line in lines] == [model.score(s) for s in sequences]
        blocks = run("hmmpost", "decode", "-m", tmp_path / "m.hmm", tmp_path / "o.seq").split("\n\n")
        for block, seq in zip(blocks, sequences):
            states = [int(line.split()[1]) - 1 for line in block.strip().splitlines()]
            assert states == model.decode(seq)[0].tolist()

    @pytest.mark.parametrize("convert", [
        lambda s: s.astype(np.uint8), lambda s: s.astype(np.int16), lambda s: s.astype(np.uint64),
        lambda s: s.tolist(), lambda s: tuple(s), lambda s: s[::-1].copy()[::-1],
    ], ids=["uint8", "int16", "uint64", "list", "tuple", "strided"])
    def test_any_integer_form_of_a_sequence_gives_the_same_answer(self, model, convert):
        obs, _ = model.sample(50, seed=3)
        assert same_bits(model.posterior(convert(obs)), model.posterior(obs))


GOOD_A = [[0.9, 0.1], [0.2, 0.8]]
GOOD_B = [[0.5, 0.4, 0.1], [0.1, 0.3, 0.6]]
GOOD_PI = [0.5, 0.5]
M2 = hmmpost.Model(GOOD_A, GOOD_B, GOOD_PI)

V, T = ValueError, TypeError
BLANK = hmmpost.Model.__new__(hmmpost.Model)

REFUSALS = [
    ("ragged A", V, lambda: hmmpost.Model([[0.5, 0.5], [1.0]], GOOD_B, GOOD_PI), "A is ragged"),
    ("text A", T, lambda: hmmpost.Model([["a", "b"], ["c", "d"]], GOOD_B, GOOD_PI), "A must hold real numbers"),
    ("A not square", V, lambda: hmmpost.Model([[0.5, 0.5]], GOOD_B, GOOD_PI), "A must be square"),
    ("A a vector", V, lambda: hmmpost.Model([0.5, 0.5], GOOD_B, GOOD_PI), "A must have 2 dimensions"),
    ("A with NaN", V, lambda: hmmpost.Model([[np.nan, 1], [0, 1]], GOOD_B, GOOD_PI), "A[0, 0] is not finite (nan)"),
    ("A negative", V, lambda: hmmpost.Model([[1.5, -0.5], [0, 1]], GOOD_B, GOOD_PI), "A[0, 1] is negative (-0.5)"),
    ("B rows", V, lambda: hmmpost.Model(GOOD_A, GOOD_B[:1], GOOD_PI), "B must have one row per state"),
    ("B infinite", V, lambda: hmmpost.Model(GOOD_A, [[0, 0, 1], [np.inf, 0, 0]], GOOD_PI), "B[1, 0] is not finite (inf)"),
    ("pi negative", V, lambda: hmmpost.Model(GOOD_A, GOOD_B, [1.0, -0.0 - 1e-300]), "pi[1] is negative"),
    ("pi length", V, lambda: hmmpost.Model(GOOD_A, GOOD_B, [1.0]), "pi must have one entry per state"),
    ("no states", V, lambda: hmmpost.Model(np.zeros((0, 0)), np.zeros((0, 3)), []), "at least one state"),
    ("masked B", T, lambda: hmmpost.Model(GOOD_A, np.ma.masked_less(GOOD_B, 0.2), GOOD_PI), "B is a masked array"),
    ("symbol too big", V, lambda: M2.posterior([0, 1, 3]), "sequence: symbol 3 at position 2 is outside 0..2"),
    ("negative symbol", V, lambda: M2.score(np.array([0, -1], dtype=np.int8)), "symbol -1 at position 1"),
    ("unsigned above int64", V, lambda: M2.score(np.array([2**63], dtype=np.uint64)), "symbol 9223372036854775808 at position 0"),
    ("float symbols", T, lambda: M2.decode(np.array([0.0, 1.0])), "sequence must hold integers"),
    ("bool symbols", T, lambda: M2.score(np.array([True, False])), "sequence must hold integers"),
    ("masked symbols", T, lambda: M2.score(np.ma.masked_equal([0, 1, 2], 1)), "sequence is a masked array"),
    ("empty sequence", V, lambda: M2.posterior(np.array([], dtype=int)), "sequence is empty"),
    ("no sequences", V, lambda: M2.posterior([]), "sequences holds no sequence"),
    ("3-D sequences", V, lambda: M2.score(np.zeros((2, 2, 2), dtype=int)), "sequences[0] must be one-dimensional"),
    ("label too big", V, lambda: M2.posterior([0, 1], labels=[-1, 2]), "labels: label 2 at position 1 is outside -1..1"),
    ("label length", V, lambda: M2.score([0, 1], labels=[-1]), "labels has 1 positions, its sequence 2"),
    ("label count", V, lambda: hmmpost.fit(M2, [[0], [1]], labels=[[0]]), "1 label sequences for 2 sequences"),
    ("label floats", T, lambda: M2.decode([0, 1], labels=[0.0, 1.0]), "labels must hold integers"),
    ("algorithm", V, lambda: M2.decode([0, 1], algorithm="forward"), "algorithm must be 'viterbi' or 'map'"),
    ("ragged sequence", V, lambda: M2.score([0, [1, 2]]), "sequence is ragged"),
    ("no sequence", V, lambda: hmmpost.fit(M2, []), "sequences holds no sequence"),
    ("sequences a number", T, lambda: hmmpost.fit(M2, 3), "sequences must be an array or an iterable"),
    ("bad later sequence", V, lambda: hmmpost.fit(M2, [[0, 1], [2, 5]]), "sequences[1]: symbol 5 at position 1"),
    ("masked later sequence", T, lambda: hmmpost.fit(M2, [[0, 1], np.ma.array([0, 1])]), "sequences[1] is a masked array"),
    ("max_iter 0", V, lambda: hmmpost.fit(M2, [[0, 1]], max_iter=0), "max_iter must be in 1.."),
    ("max_iter text", T, lambda: hmmpost.fit(M2, [[0, 1]], max_iter="9"), "max_iter must be an integer"),
    ("threads 0", V, lambda: hmmpost.fit(M2, [[0, 1]], threads=0), "threads must be in 1.."),
    ("tol text", T, lambda: hmmpost.fit(M2, [[0, 1]], tol="small"), "tol must be a number"),
    ("tol NaN", V, lambda: hmmpost.fit(M2, [[0, 1]], tol=float("nan")), "tol must be a number"),
    ("callback", T, lambda: hmmpost.fit(M2, [[0, 1]], callback=3), "callback must be callable"),
    ("prior negative", V, lambda: hmmpost.fit(M2, [[0, 1]], prior_B=-1), "prior_B must be a finite pseudo-count"),
    ("prior NaN", V, lambda: hmmpost.fit(M2, [[0, 1]], prior=float("nan")), "prior must be a finite pseudo-count"),
    ("prior text", T, lambda: hmmpost.fit(M2, [[0, 1]], prior="1"), "prior must be a number"),
    ("prior classic", V, lambda: hmmpost.fit(M2, [[0, 1]], classic=True, prior_pi=0.0), "the classic rule takes none"),
    ("fix unknown", V, lambda: hmmpost.fit(M2, [[0, 1]], fix=["A", "C"]), "fix: 'C' is not a part"),
    ("fix a number", T, lambda: hmmpost.fit(M2, [[0, 1]], fix=2), "fix must name parts"),
    ("rtol 0", V, lambda: hmmpost.fit(M2, [[0, 1]], rtol=0), "rtol must be a finite number above 0"),
    ("random states", V, lambda: hmmpost.Model.random(0, 3, 1), "n_states must be in 1.."),
    ("random seed", V, lambda: hmmpost.Model.random(2, 3, 2**40), "seed must be in"),
    ("random flag", T, lambda: hmmpost.Model.random(True, 3, 1), "n_states must be an integer"),
    ("sample length", V, lambda: M2.sample(0, 1), "length must be in 1.."),
    # A model that Python made without its __init__: no storage behind it.
    ("blank score", T, lambda: BLANK.score([0]), "never initialised"),
    ("blank repr", T, lambda: repr(BLANK), "never initialised"),
    ("blank size", T, lambda: BLANK.n_states, "never initialised"),
    ("blank A", T, lambda: BLANK.A, "never initialised"),
    ("blank save", T, lambda: BLANK.save("never-written.hmm"), "never initialised"),
    ("blank pickle", T, lambda: pickle.dumps(BLANK), "never initialised"),
    ("blank fit", T, lambda: hmmpost.fit(BLANK, [[0, 1]]), "never initialised"),
    ("blank counts", T, lambda: hmmpost.expected_counts(BLANK, [0, 1]), "never initialised"),
]


@pytest.mark.parametrize("error, call, message", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_bad_input_is_refused_naming_it(error, call, message):
    """A TypeError for an argument of the wrong type, a ValueError for a
    wrong value, as numpy has it."""
    with pytest.raises(error) as refusal:
        call()
    assert message in str(refusal.value)


def test_rows_that_are_no_distributions_are_warned_of(tmp_path):
    with pytest.warns(UserWarning, match=r"^A row 1 sums to 0\.9, not 1$"):
        hmmpost.Model([[0.5, 0.5], [0.4, 0.5]], GOOD_B, GOOD_PI)
    with pytest.warns(UserWarning, match=r"m\.hmm: pi sums to 0\.5, not 1"):
        M2.save(tmp_path / "m.hmm")
        text = (tmp_path / "m.hmm").read_text().replace("0.5 0.5 \n", "0.25 0.25 \n")
        (tmp_path / "m.hmm").write_text(text)
        hmmpost.Model.load(tmp_path / "m.hmm")
    # Within 1e-9 per entry of the row: the rounding of a fitted model.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        hmmpost.Model([[0.5, 0.5 + 1.5e-9], [0.4, 0.6]], GOOD_B, GOOD_PI)


def test_bad_model_files_name_the_file_and_the_fault(tmp_path):
    (tmp_path / "short.hmm").write_text("M= 2\nN= 2\nA:\n0.5 0.5\n0.5\n")
    with pytest.raises(ValueError, match=r"short\.hmm: not a model file: cannot read A\[2\]\[2\]"):
        hmmpost.Model.load(tmp_path / "short.hmm")
    with pytest.raises(FileNotFoundError):
        hmmpost.Model.load(tmp_path / "missing.hmm")
    with pytest.raises(OSError):
        M2.save(tmp_path / "no-such-dir" / "m.hmm")


def test_paths_are_taken_as_open_takes_them(tmp_path):
    target = tmp_path / "m.hmm"
    for form in (str, os.fsencode, pathlib.Path):
        M2.save(form(target))
        assert same_model(hmmpost.Model.load(form(target)), M2)
        target.unlink()
    # fopen would stop at the NUL and write "nulx".
    for path in (str(tmp_path / "nulx\0.evil"), os.fsencode(tmp_path / "nulx\0.evil")):
        with pytest.raises(ValueError, match="embedded null byte"):
            M2.save(path)
        with pytest.raises(ValueError, match="embedded null byte"):
            hmmpost.Model.load(path)
    assert list(tmp_path.iterdir()) == []


def test_failed_reads_and_writes_are_os_errors_with_errno_and_name(tmp_path):
    # fopen opens a directory for reading; it is the read that fails.
    with pytest.raises(IsADirectoryError) as failure:
        hmmpost.Model.load(tmp_path)
    assert failure.value.filename == str(tmp_path)
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(OSError) as failure:
        M2.save("/dev/full")
    assert (failure.value.errno, failure.value.filename) == (errno.ENOSPC, "/dev/full")


class TestSaveReplacesWhole:
    """A model file is written beside its target and renamed over it when
    complete: the target is the old file or the new one, never a part."""

    def test_a_write_that_fails_leaves_the_old_file_and_no_temporary(self, tmp_path):
        target = tmp_path / "m.hmm"
        M2.save(target)
        old = target.read_bytes()
        # A file size limit makes the write fail part of the way through.
        script = (
            "import resource, signal, sys, hmmpost\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))\n"
            "try:\n"
            "    hmmpost.Model.random(20, 20, seed=1).save(sys.argv[1])\n"
            "except OSError as e:\n"
            "    print(e.errno, e.filename)\n")
        done = subprocess.run([sys.executable, "-c", script, str(target)],
                              capture_output=True, text=True, check=True)
        assert done.stdout.split() == [str(errno.EFBIG), str(target)]
        assert target.read_bytes() == old
        assert sorted(p.name for p in tmp_path.iterdir()) == ["m.hmm"]

    def test_the_new_file_keeps_the_old_ones_mode_and_links_stay_links(self, tmp_path):
        target = tmp_path / "m.hmm"
        M2.save(target)
        target.chmod(0o640)
        link = tmp_path / "link.hmm"
        link.symlink_to(target)
        other = hmmpost.Model.random(2, 3, seed=4)
        other.save(link)
        assert link.is_symlink() and same_model(hmmpost.Model.load(target), other)
        assert target.stat().st_mode & 0o777 == 0o640
        assert sorted(p.name for p in tmp_path.iterdir()) == ["link.hmm", "m.hmm"]


def _others_run_during(call):
    """True when another Python thread ran in the middle of call(): a
    thread that notes the time every millisecond cannot run while the
    call holds the GIL, so it would leave no mark away from the ends."""
    marks, stop = [], threading.Event()

    def note():
        while not stop.is_set():
            marks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=note)
    t.start()
    try:
        while not marks:
            time.sleep(0.001)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        t.join()
    quarter = (end - start) / 4
    return any(start + quarter < mark < end - quarter for mark in marks)


@pytest.fixture(scope="module")
def wide():
    """A model whose passes take a good fraction of a second on a sequence
    of modest length."""
    m = hmmpost.Model.random(128, 4, seed=9)
    return m, m.sample(150000, seed=10)[0]


@pytest.mark.parametrize("question", ["posterior", "score", "decode", "fit"])
def test_other_threads_run_while_the_library_works(wide, question):
    m, obs = wide
    call = {
        "posterior": lambda: m.posterior(obs[:30000]),
        "score": lambda: m.score(obs),
        "decode": lambda: m.decode(obs[:30000]),
        "fit": lambda: hmmpost.fit(m, [obs[:3000]] * 2, max_iter=3, threads=1),
    }[question]
    assert _others_run_during(call)


def test_the_type_stub_names_what_the_compiled_module_has():
    import ast

    stub = ast.parse((pathlib.Path(hmmpost.__file__).parent / "_core.pyi").read_text())
    classes = {node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
               for node in stub.body if isinstance(node, ast.ClassDef)}
    functions = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
    module = hmmpost._core
    public = {name for name in dir(module) if not name.startswith("__")}
    aliases = {node.targets[0].id for node in stub.body if isinstance(node, ast.Assign)}
    declared = set(classes) | functions | {node.target.id for node in stub.body
                                           if isinstance(node, ast.AnnAssign)}
    declared = {name for name in declared if not name.startswith("__")}
    assert public - declared == set() and declared - public == set()
    assert aliases.isdisjoint(public)
    for name, methods in classes.items():
        have = {m for m in vars(getattr(module, name)) if not m.startswith("_")}
        assert have == {m for m in methods if not m.startswith("_")}, name


def test_a_labelled_position_is_in_its_state():
    m = hmmpost.Model.random(3, 4, seed=2)
    obs, _ = m.sample(40, seed=3)
    labels = np.full(40, -1)
    labels[[0, 17, 39]] = [2, 0, 1]
    gamma = m.posterior(obs, labels=labels)
    assert gamma[[0, 17, 39]].tolist() == np.eye(3)[[2, 0, 1]].tolist()
    path, _ = m.decode(obs, labels=labels)
    assert path[[0, 17, 39]].tolist() == [2, 0, 1]
    assert m.score(obs, labels=labels) < m.score(obs)
    # Every position labelled: the fit is the supervised estimate, the same
    # whatever the start.
    truth = np.array(m.sample(40, seed=4)[1])
    fits = [hmmpost.fit(hmmpost.Model.random(3, 4, seed=s), obs, labels=truth, max_iter=5).model
            for s in (5, 6)]
    assert same_model(*fits)
