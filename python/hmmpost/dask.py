"""The fit of hmmpost.fit spread over a Dask cluster.

Each iteration sends the current model to the workers, runs the expectation
step of every sequence there as a task of its own, and brings back one count
record per sequence.  The client sums every entry of the records correctly
rounded, as the local fit's exact totals do, and re-estimates the model, so
the result is the same to the bit whatever the cluster.

The sequences stay where they are put once: local arrays are scattered to
the workers, delayed objects and bags are computed there and kept.
"""

import math
import numbers

import numpy as np

from . import FitResult, _core, _tolerance

__all__ = ["fit"]

# Records are brought back this many at a time, so that the client never
# holds the records of every sequence at once.
_GATHER_CHUNK = 64


# A refused sequence is named by its place among all the sequences, as the
# local fit names it, not by its place on the worker.
def _sequence_counts(sequence, name, model):
    return _core.expected_counts(model, sequence, name)


def _batch_counts(batch, first, model):
    return [_core.expected_counts(model, sequence, f"sequences[{first + j}]")
            for j, sequence in enumerate(batch)]


def fit(model, sequences, client, max_iter=1000, tol=1e-4, callback=None):
    """hmmpost.fit on the workers of `client` (a distributed.Client).

    sequences: as for hmmpost.fit (numpy arrays, one per sequence), or a list
    of dask.delayed objects or distributed futures that give such arrays, or
    a dask.bag.Bag of them (in the bag's order).  max_iter, tol and callback
    as for hmmpost.fit.
    """
    if not isinstance(model, _core.Model):
        raise ValueError("model must be a hmmpost.Model")
    if max_iter is not None:
        if isinstance(max_iter, bool) or not isinstance(max_iter, (int, np.integer)) or max_iter < 1:
            raise ValueError(f"max_iter must be an integer of at least 1 or None, got {max_iter!r}")
    tol = _tolerance(tol)
    if callback is not None and not callable(callback):
        raise ValueError("callback must be callable or None")

    data = _DistributedSequences(client, sequences)
    try:
        return _fit_loop(model, data, max_iter, tol, callback)
    finally:
        data.release()


def _fit_loop(model, data, max_iter, tol, callback):
    total = data.expected_counts(model)
    logprob_init = logprob_prev = total.log_likelihood
    history = []
    reached_max_iter = stopped_by_callback = False
    while True:
        model = _core.reestimate(model, total)
        total = data.expected_counts(model)
        logprob = total.log_likelihood
        gain = logprob - logprob_prev
        logprob_prev = logprob
        history.append(logprob)
        go_on = True
        if callback is not None:
            answer = callback(len(history), logprob, gain)
            go_on = answer is None or bool(answer)
        if not gain > tol:
            break
        if not go_on:
            stopped_by_callback = True
            break
        if max_iter is not None and len(history) >= max_iter:
            reached_max_iter = True
            break
    return FitResult(model, len(history), logprob_init, logprob_prev,
                     np.array(history, dtype=np.float64), reached_max_iter, stopped_by_callback)


def _exact_total(records):
    """Every entry of the records summed as the library's fit sums them: the
    correctly rounded sum (math.fsum), which no order changes."""
    first = records[0]
    blocks = [np.array([math.fsum(values) for values in
                        zip(*(getattr(r, name).ravel() for r in records))]).reshape(getattr(first, name).shape)
              for name in ("numerator_a", "denominator_a", "numerator_b", "denominator_b", "gamma1")]
    total = _core.Counts.__new__(_core.Counts)
    total.__setstate__((first.n_states, first.n_symbols, sum(r.n_sequences for r in records),
                        math.fsum(r.log_likelihood for r in records), *blocks))
    return total


class _DistributedSequences:
    """The sequences held on the workers, as futures in sequence order.

    Each future gives one sequence, or, for a bag, one partition: a list of
    sequences, whose records come back as a list in the partition's order.
    labels[k] is what the task of future k needs to name its sequences: the
    name of its sequence, or the index of its partition's first one.
    """

    def __init__(self, client, sequences):
        self.client = client
        self.batched = False
        self.owned = []  # the futures made here, released at the end
        try:
            import dask.bag
        except ImportError:
            dask_bag = None
        else:
            dask_bag = dask.bag.Bag
        if dask_bag is not None and isinstance(sequences, dask_bag):
            self.batched = True
            self.futures = client.compute(sequences.to_delayed())
            self.owned = list(self.futures)
            # The partitions' lengths, once: a few integers, and the data
            # stays where it is.
            sizes = client.gather(client.map(len, self.futures, pure=False))
            self.labels, first = [], 0
            for size in sizes:
                self.labels.append(first)
                first += size
        else:
            self.futures, self.owned = self._place(client, sequences)
            if len(self.futures) == 1 and self._one_sequence(sequences):
                self.labels = ["sequence"]
            else:
                self.labels = [f"sequences[{k}]" for k in range(len(self.futures))]
        if not self.futures:
            raise ValueError("sequences holds no sequence")

    @staticmethod
    def _place(client, sequences):
        import dask
        from distributed import Future

        if _DistributedSequences._one_sequence(sequences):
            sequences = [sequences]
        if isinstance(sequences, str) or not hasattr(sequences, "__iter__"):
            raise ValueError("sequences must be an array, an iterable of arrays, delayed "
                             "objects or futures, or a dask bag")
        items = list(sequences)
        placed = [None] * len(items)
        local, lazy, owned = [], [], []
        for k, item in enumerate(items):
            if isinstance(item, Future):
                placed[k] = item
            elif dask.is_dask_collection(item):
                lazy.append(k)
            else:
                local.append(k)
        if local:
            scattered = client.scatter([np.asarray(items[k]) for k in local], hash=False)
            for k, future in zip(local, scattered):
                placed[k] = future
            owned += scattered
        if lazy:
            computed = client.compute([items[k] for k in lazy])
            for k, future in zip(lazy, computed):
                placed[k] = future
            owned += computed
        return placed, owned

    @staticmethod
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

    def expected_counts(self, model):
        """The sum, in sequence order, of every sequence's record under model."""
        client = self.client
        [model_future] = client.scatter([model], broadcast=True, hash=False)
        task = _batch_counts if self.batched else _sequence_counts
        pending = client.map(task, self.futures, self.labels, model=model_future, pure=False)
        records = []
        try:
            for start in range(0, len(pending), _GATHER_CHUNK):
                chunk = pending[start:start + _GATHER_CHUNK]
                for result in client.gather(chunk):
                    records.extend(result if self.batched else [result])
        finally:
            for future in pending:
                future.release()
            model_future.release()
        if not records:
            raise ValueError("sequences holds no sequence")
        return _exact_total(records)

    def release(self):
        for future in self.owned:
            future.release()
