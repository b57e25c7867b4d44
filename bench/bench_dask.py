#!/usr/bin/python3
"""hmmpost.dask.fit on a cluster of worker processes beside hmmpost.fit on
as many threads, and the bytes the client receives per iteration as the
number of sequences grows.

The cluster is started as the dask scheduler and dask worker commands start
it, so that this process holds the client alone.  Every fit runs ITERATIONS
iterations from the same start (a tolerance no gain falls below, so no run
stops early); the time of an iteration is the time between two calls of the
fit's callback, which leaves out what a fit does once (placing the sequences
on the workers, converting them), and a fit's figure is the median over its
iterations.  The two fits take turns within every round, so that a slower
period of the machine falls on both, and the median over the rounds is
reported.  The bytes are those that the client's connections read (Dask's
frames) while the cluster forms the totals of one iteration, the median over
the iterations.

    bench/bench_dask.py --build <build dir> [--workers 4] [--rounds 5]
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

NEVER_BELOW = -1e300  # a tolerance that every finite gain exceeds
ITERATIONS = 12
N_STATES, N_SYMBOLS = 8, 4
# (sequences, length, target): the large fit against 1.5 x the local time,
# the small one against 20 ms per iteration.
TIMED = [(20_000, 200, "within 1.5 x hmmpost.fit"), (1_000, 3, "within 20 ms per iteration")]
# (sequences, length) whose bytes per iteration are compared.
COUNTED = [(10_000, 10), (100_000, 10)]


class ReadBytes:
    """Bytes read by this process's TCP connections of Dask."""

    def __init__(self):
        from distributed.comm import tcp

        self.total = 0
        plain = tcp.host_array

        def counted(n):
            self.total += 8 + n  # the length word before the frames, then the frames
            return plain(n)

        tcp.host_array = counted


@contextlib.contextmanager
def cluster_processes(workers, python_path):
    """A scheduler and `workers` worker processes of one thread; yields the
    scheduler file that a client connects through."""
    env = dict(os.environ, PYTHONPATH=python_path)
    with tempfile.TemporaryDirectory() as work:
        address_file = os.path.join(work, "scheduler.json")
        started = [subprocess.Popen(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                                     "--dashboard-address", ":0",
                                     "--scheduler-file", address_file],
                                    env=env, stderr=subprocess.DEVNULL)]
        try:
            started.append(subprocess.Popen(
                ["dask", "worker", "--scheduler-file", address_file, "--nworkers",
                 str(workers), "--nthreads", "1", "--host", "127.0.0.1",
                 "--dashboard-address", ":0", "--local-directory", work],
                env=env, stderr=subprocess.DEVNULL))
            while not os.path.exists(address_file):
                if started[0].poll() is not None:
                    sys.exit("bench_dask: the dask scheduler ended before it started "
                             "(Debian: apt-get install python3-distributed)")
                time.sleep(0.1)
            yield address_file
        finally:
            for process in reversed(started):
                process.terminate()
                process.wait()


def sequences_of(count, length, seed):
    import hmmpost

    truth = hmmpost.Model.random(N_STATES, N_SYMBOLS, seed=seed)
    return [truth.sample(length, seed + 1 + k)[0] for k in range(count)]


def iteration_time(fit):
    """Median seconds between the iterations of fit(callback)."""
    times = []
    fit(lambda iteration, log_likelihood, gain: times.append(time.perf_counter()))
    return statistics.median(b - a for a, b in zip(times, times[1:]))


def compare_times(client, start, workers, rounds):
    import hmmpost
    import hmmpost.dask

    for count, length, target in TIMED:
        sequences = sequences_of(count, length, seed=11)

        def local(callback):
            hmmpost.fit(start, sequences, max_iter=ITERATIONS, tol=NEVER_BELOW,
                        threads=workers, callback=callback)

        def remote(callback):
            hmmpost.dask.fit(start, sequences, client, max_iter=ITERATIONS, tol=NEVER_BELOW,
                             callback=callback)

        times = {"local": [], "dask": []}
        for _ in range(rounds):
            times["local"].append(iteration_time(local))
            times["dask"].append(iteration_time(remote))
        loc, rem = (statistics.median(times[k]) for k in ("local", "dask"))
        print(f"{count} x {length}: hmmpost.fit {loc * 1e3:.2f} ms/iteration, "
              f"hmmpost.dask.fit {rem * 1e3:.2f} ms/iteration, ratio {rem / loc:.2f} ({target})")


def count_bytes(client, start, rounds):
    import hmmpost.dask

    read = ReadBytes()
    received = []
    totals = hmmpost.dask._Placement.totals

    def counted(self, model):
        before = read.total
        try:
            return totals(self, model)
        finally:
            received.append(read.total - before)

    hmmpost.dask._Placement.totals = counted
    for count, length in COUNTED:
        sequences = sequences_of(count, length, seed=13)
        for partitions in (None, 4):
            del received[:]
            for _ in range(rounds):
                hmmpost.dask.fit(start, sequences, client, max_iter=ITERATIONS,
                                 tol=NEVER_BELOW, partitions=partitions)
            # The first call of each fit places the sequences too.
            per_iteration = [b for k, b in enumerate(received) if k % (ITERATIONS + 1) != 0]
            print(f"{count} sequences of {length}, partitions={partitions}: the client "
                  f"receives {statistics.median(per_iteration):.0f} bytes per iteration")
    hmmpost.dask._Placement.totals = totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (its python/ is imported)")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    python_path = os.path.join(os.path.abspath(args.build), "python")
    sys.path.insert(0, python_path)

    import distributed
    import hmmpost

    with cluster_processes(args.workers, python_path) as address_file:
        client = distributed.Client(scheduler_file=address_file)
        try:
            client.wait_for_workers(args.workers, timeout=120)
            start = hmmpost.Model.random(N_STATES, N_SYMBOLS, seed=7)
            print(f"{args.workers} worker processes of 1 thread against hmmpost.fit on "
                  f"{args.workers} threads; N = {N_STATES}, M = {N_SYMBOLS}; medians of "
                  f"{args.rounds} rounds")
            compare_times(client, start, args.workers, args.rounds)
            count_bytes(client, start, args.rounds)
        finally:
            client.close()


if __name__ == "__main__":
    main()
