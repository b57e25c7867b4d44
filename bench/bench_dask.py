#!/usr/bin/python3
"""hmmpost.dask.fit on a local cluster of worker processes beside
hmmpost.fit on as many threads, and the bytes the client receives per
iteration as the number of sequences grows.

Every fit runs twice from the same start, with K1 and K2 iterations (a
tolerance no gain falls below, so no run stops early); the time per
iteration is the difference of the two runs over K2 - K1, which leaves out
what a fit does once (placing the sequences on the workers, converting
them).  The two fits take turns within every round, so that a slower period
of the machine falls on both, and the median over the rounds is reported.
The bytes are those the client's connections read (Dask's frames), counted
the same way, per iteration.

    bench/bench_dask.py --build <build dir> [--workers 4] [--rounds 5]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

NEVER_BELOW = -1e300  # a tolerance that every finite gain exceeds
N_STATES, N_SYMBOLS = 8, 4
# (sequences, length): the large fit against its target of 1.5 x the local
# time, the small one against 20 ms per iteration.
TIMED = [(20_000, 200, "within 1.5 x hmmpost.fit"), (1_000, 3, "within 20 ms per iteration")]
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


def sequences_of(count, length, seed):
    import hmmpost

    truth = hmmpost.Model.random(N_STATES, N_SYMBOLS, seed=seed)
    return [truth.sample(length, seed + 1 + k)[0] for k in range(count)]


def per_iteration(run, k1, k2):
    """(seconds per iteration, extra) of run(k) measured at k1 and k2."""
    t1, x1 = run(k1)
    t2, x2 = run(k2)
    return (t2 - t1) / (k2 - k1), (x2 - x1) / (k2 - k1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (its python/ is imported)")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))

    import distributed
    import hmmpost
    import hmmpost.dask

    read = ReadBytes()
    cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                       processes=True, dashboard_address=":0",
                                       host="127.0.0.1")
    client = distributed.Client(cluster)
    start = hmmpost.Model.random(N_STATES, N_SYMBOLS, seed=7)
    print(f"{args.workers} worker processes of 1 thread against hmmpost.fit on "
          f"{args.workers} threads; N = {N_STATES}, M = {N_SYMBOLS}; medians of "
          f"{args.rounds} rounds")

    for count, length, target in TIMED:
        sequences = sequences_of(count, length, seed=11)

        def local(k):
            t = time.perf_counter()
            hmmpost.fit(start, sequences, max_iter=k, tol=NEVER_BELOW, threads=args.workers)
            return time.perf_counter() - t, 0

        def remote(k):
            t = time.perf_counter()
            hmmpost.dask.fit(start, sequences, client, max_iter=k, tol=NEVER_BELOW)
            return time.perf_counter() - t, 0

        times = {"local": [], "dask": []}
        for _ in range(args.rounds):
            times["local"].append(per_iteration(local, 2, 6)[0])
            times["dask"].append(per_iteration(remote, 2, 6)[0])
        loc, rem = (statistics.median(times[k]) for k in ("local", "dask"))
        print(f"{count} x {length}: hmmpost.fit {loc * 1e3:.2f} ms/iteration, "
              f"hmmpost.dask.fit {rem * 1e3:.2f} ms/iteration, ratio {rem / loc:.2f} ({target})")

    for count, length in COUNTED:
        sequences = sequences_of(count, length, seed=13)

        def counted(k):
            before = read.total
            hmmpost.dask.fit(start, sequences, client, max_iter=k, tol=NEVER_BELOW)
            return 0, read.total - before

        received = [per_iteration(counted, 2, 6)[1] for _ in range(args.rounds)]
        print(f"{count} sequences of {length}: the client receives "
              f"{statistics.median(received):.0f} bytes per iteration")

    client.close()
    cluster.close()


if __name__ == "__main__":
    main()
