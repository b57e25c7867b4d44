"""The fit of hmmpost.fit spread over a Dask cluster.

The sequences are split into contiguous partitions, placed once on the
workers and kept there for the whole fit.  Each iteration runs one task per
partition, the library's expectation step over the partition's sequences on
that worker's threads, which returns the partition's exact totals in their
packed form (a few kilobytes, whatever the number of sequences).  Tasks on
the workers merge the totals in a tree; the client receives the one total,
rounds it, and takes the library's loop step: the stop rule, then the
re-estimation, whose model it sends out once.  Exact totals are the same
whatever the order and grouping of their additions, so the fit has the bits
of hmmpost.fit for every partitioning, worker count and thread count.

A partition lost with its worker is placed again, from the client's copy of
the sequences it was given or from the delayed objects, bag or files it was
computed from, and the iteration runs again with the same model: the same
bits.  Futures that the caller made from data of its own cannot be
recreated; their loss is an error that names the partitions.
"""

import math
import numbers
import os
import uuid

import numpy as np

from . import FitResult, _core, _options

__all__ = ["fit", "files", "PartitionsLost"]

# Below this much work (symbols times states squared) a partition of its
# own costs more in task overhead, a few milliseconds an iteration, than
# its share of the expectation step saves.
_MIN_PARTITION_WORK = 1 << 22

# Totals merged by one task of the reduction tree.
_FAN_IN = 8

# Runs of one iteration cut short by lost workers before the fit gives up.
_MAX_ATTEMPTS = 8

# Future states after which the value is gone for good.
_GONE = ("cancelled", "lost")


class PartitionsLost(RuntimeError):
    """Partitions were lost with their workers and cannot be placed again."""


class SequenceFiles:
    """Sequence files that the workers read, in the given order (see files)."""

    def __init__(self, paths):
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        try:
            self.paths = [os.fsdecode(os.fspath(p)) for p in paths]
        except TypeError:
            raise TypeError("files takes a path or an iterable of paths (str, bytes or "
                            "os.PathLike)") from None
        if not self.paths:
            raise ValueError("files takes at least one path")

    def __repr__(self):
        return f"files({self.paths!r})"


def files(paths):
    """Sequence files read on the workers, for fit's sequences argument.

    paths: one path or an iterable of them, in the sequence file format, on
    storage that every worker reaches under the same name (a shared file
    system).  The sequences are taken in the order of the paths and of the
    sequences in each file; a lost worker's share is read again.
    """
    return SequenceFiles(paths)


def fit(model, sequences, client, max_iter=1000, tol=1e-4, callback=None, *, classic=False,
        prior=None, prior_A=None, prior_B=None, prior_pi=None, fix=(), labels=None, rtol=None,
        partitions=None):
    """hmmpost.fit on the workers of `client` (a distributed.Client).

    sequences: as for hmmpost.fit (numpy arrays or lists, one per
    sequence), a list of dask.delayed objects or futures that each give one
    sequence, a dask.bag.Bag of sequences (in the bag's order), or
    files(paths) for sequence files read on the workers.  max_iter, tol,
    callback, classic, prior, prior_A, prior_B, prior_pi, fix, labels and
    rtol as for hmmpost.fit; labels take the form of the sequences (a bag
    of as many partitions beside a bag, files(label_paths) of as many files
    beside files, a list of as many items beside a list).

    partitions: the number of contiguous partitions the sequences are split
    into (at most one per sequence); None chooses from the cluster's
    threads and the amount of data.  The result does not depend on it.
    """
    client = _check_client(client)
    if not isinstance(model, _core.Model):
        raise TypeError(f"model must be a hmmpost.Model, got {type(model).__name__}")
    settings = _options.fit_settings(tol=tol, classic=classic, prior=prior, prior_A=prior_A,
                                     prior_B=prior_B, prior_pi=prior_pi, fix=fix, rtol=rtol)
    if partitions is not None:
        partitions = _count(partitions, "partitions", 1)

    # The library's loop checks its arguments before it asks for the first
    # totals, and the sequences are placed when it does.
    placement = _Placement(client, model, sequences, labels, partitions)
    try:
        return FitResult(*_core.run_fit_loop(model, placement.totals, placement.first_lost,
                                             max_iter, callback, settings,
                                             placement.one_sequence))
    finally:
        placement.release()


def _check_client(client):
    try:
        from distributed import Client
    except ImportError:
        raise ImportError("hmmpost.dask needs Dask's distributed package "
                          "(Debian: apt-get install python3-distributed)") from None
    if not isinstance(client, Client):
        raise TypeError(f"client must be a distributed.Client, got {type(client).__name__}")
    if client.asynchronous:
        raise ValueError("client is asynchronous; hmmpost.dask.fit needs a client that "
                         "blocks (distributed.Client(address))")
    if client.status != "running":
        raise ValueError(f"client is {client.status}, not running: connect a new "
                         f"distributed.Client")
    return client


def _count(value, name, lo, hi=2**31 - 1):
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if not lo <= value <= hi:
        raise ValueError(f"{name} must be in {lo}..{hi}, got {value}")
    return int(value)


# ---------------------------------------------------------------------------
# What the workers run: a partition built once from its pieces, the
# expectation step over it, and the merge of packed totals.  Each returns a
# new object: a task's inputs are values that Dask keeps and may give to a
# task run again.

def _build_partition(n_states, n_symbols, first, one_sequence, labelled, segments, *pieces):
    sequences, labels = [], []
    for p, lo, hi in segments:
        piece = pieces[p]
        if labelled and lo is None:
            sequences.append(piece[0])
            labels.append(piece[1])
        elif labelled:
            sequences.extend(piece[0][lo:hi])
            labels.extend(piece[1][lo:hi])
        elif lo is None:
            sequences.append(piece)
        else:
            sequences.extend(piece[lo:hi])
    return _core.SequencePartition(sequences, labels if labelled else None, n_states, n_symbols,
                                   first, one_sequence)


def _partition_totals(partition, model, threads):
    return partition.expectation(model, _worker_threads(threads))


def _first_lost(partition, model):
    return partition.first_lost(model)


def _merge_totals(*totals):
    total = _core.Totals(totals[0].n_states, totals[0].n_symbols)
    for other in totals:
        total.merge(other)
    return total


def _read_sequence_file(path):
    # Symbols as they stand: checked where a partition is made of them.
    return _core.read_sequences(path)


def _labelled_piece(sequences, labels, what):
    """A piece of sequences with their labels, of as many of each."""
    if not isinstance(sequences, list):
        return sequences, labels
    labels = list(labels)
    if len(labels) != len(sequences):
        raise ValueError(f"labels: {len(labels)} label sequences for the {len(sequences)} "
                         f"sequences of {what}")
    return sequences, labels


def _read_labelled_files(path, labels_path):
    return _labelled_piece(_read_sequence_file(path), _read_sequence_file(labels_path), path)


def _piece_shape(piece, one, labelled):
    """(number of sequences, number of symbols) of a piece."""
    if labelled:
        piece = piece[0]
    if one:
        return 1, len(piece)
    return len(piece), sum(len(s) for s in piece)


def _worker_threads(threads):
    try:
        from distributed import get_worker

        worker = get_worker()
        state = getattr(worker, "state", worker)
        return max(1, min(threads, state.nthreads))
    except (ImportError, ValueError, AttributeError):
        return threads


# ---------------------------------------------------------------------------
# The sequences on the cluster.

class _Piece:
    """A run of sequences in sequence order on the cluster: one sequence
    (one is True) or a list of them.  local is the client's copy, from
    which the piece is scattered again after a loss; None when Dask holds
    what recomputes it, or nothing does."""

    def __init__(self, future, one, local=None, name=None):
        self.future, self.one, self.local, self.name = future, one, local, name
        self.count = self.size = None

    def gone(self):
        return self.future.status in _GONE

    def revive(self, client):
        if self.local is None:
            return False
        self.future = _scatter(client, self.local)
        return True


def _scatter(client, value):
    [future] = client.scatter([value], hash=False)
    return future


class _Partition:
    def __init__(self, index, first, stop, segments):
        self.index, self.first, self.stop, self.segments = index, first, stop, segments
        self.future = None

    def describe(self, one_sequence):
        if one_sequence:
            return f"partition {self.index} (the sequence)"
        if self.stop - self.first == 1:
            return f"partition {self.index} (sequences[{self.first}])"
        return f"partition {self.index} (sequences[{self.first}:{self.stop}])"


class _Placement:
    """The sequences split into partitions held on the workers for the
    whole fit, and the totals of a model over all of them."""

    def __init__(self, client, model, sequences, labels, partitions):
        self.client = client
        self.n_states, self.n_symbols = model.n_states, model.n_symbols
        self.token = uuid.uuid4().hex[:12]
        self.iteration = self.builds = 0
        self.pieces, self.parts = [], []
        self._given = (sequences, partitions)
        self.one_sequence = _one_sequence(sequences)
        self.labels = labels

    # -- placing ----------------------------------------------------------

    def _place(self, sequences, partitions):
        threads = sum(self.client.nthreads().values())
        if threads == 0:
            raise ValueError("the client's cluster has no workers")
        local = self._local_sequences(sequences)
        labels = self._local_labels(local)
        if local is not None:
            sizes = [len(s) for s in local]
        else:
            self.pieces = self._cluster_pieces(sequences)
            self._learn_shapes()
            sizes = np.concatenate([np.full(p.count, p.size / p.count) for p in self.pieces
                                    if p.count] or [[]])
        count = len(sizes)
        if count == 0:
            raise ValueError("sequences holds no sequence")
        if partitions is None:
            partitions = _default_partitions(threads, count, float(np.sum(sizes)), self.n_states)
        partitions = min(partitions, count)
        self.threads = max(1, threads // partitions)
        bounds = _boundaries(sizes, partitions)
        if local is not None:
            # One piece per partition: the client keeps each partition's
            # list of arrays to scatter it again.
            for k in range(partitions):
                chunk = local[bounds[k]:bounds[k + 1]]
                if labels is not None:
                    chunk = (chunk, labels[bounds[k]:bounds[k + 1]])
                self.pieces.append(_Piece(_scatter(self.client, chunk), False, local=chunk))
                self.parts.append(_Partition(k, bounds[k], bounds[k + 1],
                                             [(k, 0, bounds[k + 1] - bounds[k])]))
        else:
            self.parts = _split_pieces(self.pieces, bounds)
        for part in self.parts:
            self._build(part)
        self._check_built()

    def _local_sequences(self, sequences):
        """The sequences as a list of arrays when the client holds them all."""
        if isinstance(sequences, SequenceFiles) or _is_bag(sequences):
            return None
        if self.one_sequence:
            return [_held_array(sequences, "sequence")]
        if isinstance(sequences, np.ndarray) and sequences.ndim == 2:
            return [_held_array(row, f"sequences[{k}]") for k, row in enumerate(sequences)]
        items = _items(sequences)
        if any(_on_cluster(item) for item in items):
            self._items = items
            return None
        return [_held_array(item, f"sequences[{k}]") for k, item in enumerate(items)]

    def _local_labels(self, local):
        """The labels as a list aligned with the client's sequences, or None."""
        labels = self.labels
        if labels is None:
            return None
        if local is None:
            return None  # they travel with the sequences' pieces
        if self.one_sequence:
            return [labels]
        if isinstance(labels, (str, bytes)) or not hasattr(labels, "__iter__"):
            raise TypeError("labels must be an iterable of arrays, one per sequence")
        labels = list(labels)
        if len(labels) != len(local):
            raise ValueError(f"labels: {len(labels)} label sequences for {len(local)} sequences")
        return labels

    def _cluster_pieces(self, sequences):
        """The sequences, with their labels if any, as pieces on the cluster:
        the labels in the form of the sequences (files(paths), a bag of as
        many partitions, a list of as many items)."""
        client, labels = self.client, self.labels
        if isinstance(sequences, SequenceFiles):
            if labels is not None and not (isinstance(labels, SequenceFiles)
                                           and len(labels.paths) == len(sequences.paths)):
                raise ValueError("labels of sequence files must be files(paths) of as many "
                                 "label files")
            return [_Piece(client.submit(_read_sequence_file, path, pure=False,
                                         key=f"hmmpost-read-{self.token}-{i}")
                           if labels is None else
                           client.submit(_read_labelled_files, path, labels.paths[i], pure=False,
                                         key=f"hmmpost-read-{self.token}-{i}"),
                           False, name=path)
                    for i, path in enumerate(sequences.paths)]
        import dask

        if _is_bag(sequences):
            parts = sequences.to_delayed()
            if labels is not None:
                if not _is_bag(labels) or labels.npartitions != sequences.npartitions:
                    raise ValueError("labels of a bag must be a bag of as many partitions")
                parts = [dask.delayed(_labelled_piece, pure=False)(s, l, f"partition {k}")
                         for k, (s, l) in enumerate(zip(parts, labels.to_delayed()))]
            return [_Piece(f, False) for f in client.compute(parts)]
        from distributed import Future

        items = self._items
        if labels is not None:
            labels = _items(labels)
            if len(labels) != len(items):
                raise ValueError(f"labels: {len(labels)} label sequences for {len(items)} "
                                 f"sequences")
            items = [dask.delayed(_labelled_piece, pure=False)(item, label, None)
                     for item, label in zip(items, labels)]
        pieces = []
        lazy = [k for k, item in enumerate(items) if dask.is_dask_collection(item)]
        computed = dict(zip(lazy, client.compute([items[k] for k in lazy])))
        for k, item in enumerate(items):
            if k in computed:
                pieces.append(_Piece(computed[k], True))
            elif isinstance(item, Future):
                pieces.append(_Piece(item, True, name="given"))
            else:
                value = _held_array(item, f"sequences[{k}]")
                pieces.append(_Piece(_scatter(client, value), True, local=value))
        return pieces

    def _learn_shapes(self):
        # A few integers per piece; the data stays where it is.
        shapes = self.client.gather(self.client.map(
            _piece_shape, [p.future for p in self.pieces], [p.one for p in self.pieces],
            labelled=self.labels is not None, pure=False))
        for piece, (count, size) in zip(self.pieces, shapes):
            piece.count, piece.size = count, size

    def _build(self, part):
        self.builds += 1
        used = sorted({p for p, _, _ in part.segments})
        where = {p: j for j, p in enumerate(used)}
        segments = [(where[p], None if self.pieces[p].one else lo, hi)
                    for p, lo, hi in part.segments]
        part.future = self.client.submit(
            _build_partition, self.n_states, self.n_symbols, part.first, self.one_sequence,
            self.labels is not None, segments,
            *[self.pieces[p].future for p in used],
            key=f"hmmpost-partition-{self.token}-{part.index}-{self.builds}", pure=False)

    def _check_built(self):
        from distributed import wait

        wait([part.future for part in self.parts])
        # A sequence refused on a worker is reported as the local fit
        # reports it: the first one in sequence order.
        for part in self.parts:
            if part.future.status == "error":
                part.future.result()

    # -- the totals of an iteration ---------------------------------------

    def totals(self, model):
        """The exact totals of every sequence's counts under model."""
        from distributed import CancelledError

        try:
            from distributed.comm import CommClosedError
        except ImportError:
            CommClosedError = CancelledError
        if self._given is not None:
            sequences, partitions = self._given
            self._given = None
            self._place(sequences, partitions)
        self.iteration += 1
        for attempt in range(_MAX_ATTEMPTS):
            made = []
            try:
                return self._reduce(model, attempt, made)
            except (CancelledError, CommClosedError):
                self._replace_lost()
            finally:
                for future in made:
                    future.release()
        raise PartitionsLost(f"iteration {self.iteration} was cut short {_MAX_ATTEMPTS} "
                             f"times by lost workers; the cluster is losing workers faster "
                             f"than the fit can go on")

    def _reduce(self, model, attempt, made):
        # One graph an iteration, of which the client holds the root alone:
        # it hears of that key only, whatever the number of partitions.  The
        # model goes out once, inside the graph: in the one partition's task,
        # or as a key of its own that the scheduler gives to a live worker
        # and the others fetch from there.
        key = f"{self.token}-{self.iteration}-{attempt}"
        graph = {}
        if len(self.parts) == 1:
            model_arg = model
        else:
            model_arg = f"hmmpost-model-{key}"
            graph[model_arg] = model
        level = []
        for part in self.parts:
            level.append(f"hmmpost-expectation-{key}-{part.index}")
            graph[level[-1]] = (_partition_totals, part.future, model_arg, self.threads)
        depth = 0
        while len(level) > 1:
            depth += 1
            merged = []
            for i in range(0, len(level), _FAN_IN):
                merged.append(f"hmmpost-merge-{key}-{depth}-{i // _FAN_IN}")
                graph[merged[-1]] = (_merge_totals, *level[i:i + _FAN_IN])
            level = merged
        [root] = self.client.get(graph, [level[0]], sync=False)
        made.append(root)
        return root.result()

    def first_lost(self, model):
        """(index, position) of the first sequence of probability 0 under
        model, or None."""
        found = self.client.gather(self.client.map(
            _first_lost, [part.future for part in self.parts], model=model, pure=False))
        return next((where for where in found if where is not None), None)

    def _replace_lost(self):
        lost = [part for part in self.parts if part.future.status in _GONE]
        beyond = []
        for part in lost:
            for p in {p for p, _, _ in part.segments}:
                piece = self.pieces[p]
                if piece.gone() and not piece.revive(self.client):
                    beyond.append(part)
                    break
        if beyond:
            names = ", ".join(part.describe(self.one_sequence) for part in beyond)
            raise PartitionsLost(
                f"{names} lost with {'its' if len(beyond) == 1 else 'their'} worker and cannot "
                f"be placed again: the sequences came from futures made outside the fit. "
                f"Pass the arrays, delayed objects, a bag or files(paths) instead, so that "
                f"a lost partition is placed again, or replicate the futures "
                f"(client.replicate) before the fit")
        for part in lost:
            self._build(part)

    def release(self):
        for part in self.parts:
            if part.future is not None:
                part.future.release()
        for piece in self.pieces:
            if piece.name != "given":
                piece.future.release()


def _default_partitions(threads, count, symbols, n_states):
    work = symbols * n_states * n_states
    return max(1, min(threads, count, math.ceil(work / _MIN_PARTITION_WORK)))


def _boundaries(sizes, partitions):
    """Indices 0 = b[0] < b[1] < ... < b[P] = len(sizes) that split the
    sequences into P contiguous runs of about equal size."""
    count = len(sizes)
    cumulative = np.cumsum(np.asarray(sizes, dtype=np.float64))
    targets = cumulative[-1] * np.arange(1, partitions) / partitions
    bounds = [0] + (np.searchsorted(cumulative, targets) + 1).tolist() + [count]
    for k in range(1, partitions):
        bounds[k] = min(max(bounds[k], bounds[k - 1] + 1), count - (partitions - k))
    return bounds


def _split_pieces(pieces, bounds):
    """Partitions over pieces: each a list of (piece, lo, hi) segments."""
    starts = np.cumsum([0] + [p.count for p in pieces]).tolist()
    parts = []
    for k in range(len(bounds) - 1):
        first, stop = bounds[k], bounds[k + 1]
        segments = []
        for p, piece in enumerate(pieces):
            lo, hi = max(first, starts[p]), min(stop, starts[p + 1])
            if lo < hi:
                segments.append((p, lo - starts[p], hi - starts[p]))
        parts.append(_Partition(k, first, stop, segments))
    return parts


def _is_bag(sequences):
    try:
        import dask.bag
    except ImportError:
        return False
    return isinstance(sequences, dask.bag.Bag)


def _on_cluster(item):
    import dask
    from distributed import Future

    return isinstance(item, Future) or dask.is_dask_collection(item)


def _held_array(item, what):
    """A sequence the client holds as an array; a masked one is refused as
    hmmpost.fit refuses it: the fit would read the values behind its mask."""
    if np.ma.isMaskedArray(item):
        raise TypeError(f"{what} is a masked array, whose mask would be ignored: pass its "
                        ".compressed() or .filled(value) values")
    return np.asarray(item)


def _items(sequences):
    if isinstance(sequences, (str, bytes)) or not hasattr(sequences, "__iter__"):
        raise TypeError("sequences must be an array, an iterable of arrays, delayed objects "
                        "or futures, a dask bag, or files(paths)")
    return list(sequences)


def _one_sequence(sequences):
    # As hmmpost.fit tells one sequence from many.
    if isinstance(sequences, np.ndarray):
        return sequences.ndim == 1
    if isinstance(sequences, (list, tuple)) and sequences:
        first = sequences[0]
        if isinstance(first, np.ndarray):
            return first.ndim == 0
        return isinstance(first, numbers.Number)
    return False
