#!/usr/bin/python3
"""Per-iteration time of hmmpost.fit and of the estimator's fit
(CategoricalHMM.fit, which runs hmmpost.fit) beside `hmmpost fit`, on one
sequence of T symbols under N states and M symbols.

Each tool runs the fit twice from the same start, with K1 and K2 iterations
(a tolerance no gain falls below, so neither run stops early); the time per
iteration is the difference of the two runs over K2 - K1, which leaves out
what a run does once (reading the file, converting the sequence, writing
the model).  The tools take turns within every round, so that a slower
period of the machine falls on all of them, each round starting with the
next tool, and the median over the rounds is reported, with its ratio to
the program's and to hmmpost.fit's.

The two tools that run in this process share its allocator, whose mmap
threshold glibc raises whenever a mapped block is freed: arrays that one
tool's fit mapped afresh on every iteration come from the heap for the tool
that runs after it, which can make one up to 20 % faster than the other.  The
threshold is fixed at the largest that glibc would reach, so that neither
inherits it from the other.

    bench/bench_python.py --build <build dir> [--rounds 5] [--cpu 3] [--clock cpu]
                          [--sizes 1000000,4,8 ...]
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

SIZES = [(1_000_000, 4, 8), (20_000, 64, 32)]
NEVER_BELOW = -1e300  # a tolerance that every finite gain exceeds


def fix_mmap_threshold():
    """glibc's mallopt(M_MMAP_THRESHOLD, 32 MiB), which also ends its
    adjustment; nothing elsewhere."""
    import ctypes

    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def cpu_seconds():
    """Processor time of this process and of the programs it ran: on a
    machine that others share, what a run costs, whatever it waited for."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


CLOCKS = {"wall": time.perf_counter, "cpu": cpu_seconds}


def timed(run, clock):
    start = clock()
    run()
    return clock() - start


class Library:
    name = "hmmpost.fit"

    def __init__(self, hmmpost, start, symbols):
        self.hmmpost, self.start, self.symbols = hmmpost, start, symbols

    def run(self, iterations):
        result = self.hmmpost.fit(self.start, self.symbols, max_iter=iterations,
                                  tol=NEVER_BELOW, threads=1)
        assert result.n_iter == iterations


class Program:
    name = "hmmpost fit -j 1"

    def __init__(self, program, start, symbols, workdir):
        self.program = program
        self.model_file = os.path.join(workdir, "start.hmm")
        self.sequence_file = os.path.join(workdir, "o.seq")
        start.save(self.model_file)
        with open(self.sequence_file, "w") as f:
            f.write(f"T= {len(symbols)}\n")
            f.write(" ".join(map(str, (symbols + 1).tolist())))
            f.write("\n")

    def run(self, iterations):
        subprocess.run([self.program, "fit", "-m", self.model_file, "-j", "1",
                        "--max-iter", str(iterations), "--tol", repr(NEVER_BELOW),
                        self.sequence_file], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Estimator:
    name = "CategoricalHMM.fit"

    def __init__(self, hmmpost, seed, symbols, N, M):
        # The start of the estimator is Model.random(N, M, seed), the one
        # the others take.
        self.make = lambda iterations: hmmpost.CategoricalHMM(
            n_components=N, n_features=M, random_state=seed, n_iter=iterations,
            tol=NEVER_BELOW, n_jobs=1)
        self.X = symbols.reshape(-1, 1)

    def run(self, iterations):
        fitted = self.make(iterations).fit(self.X)
        assert fitted.monitor_.iter == iterations


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--iterations", default="2,12", help="K1,K2")
    parser.add_argument("--sizes", nargs="*", help="T,N,M triples")
    parser.add_argument("--cpu", type=int, help="run every tool on this processor alone")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall",
                        help="wall time, or the processor time of the runs (for a shared machine)")
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})  # the programs started inherit it

    fix_mmap_threshold()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import hmmpost

    program = os.path.join(args.build, "programs", "hmmpost")
    k1, k2 = map(int, args.iterations.split(","))
    sizes = [tuple(map(int, s.split(","))) for s in args.sizes] if args.sizes else SIZES

    print(f"{'T':>9} {'N':>3} {'M':>3}  {'tool':<22} {'ms/iteration':>12} {'vs program':>10} "
          f"{'vs fit':>8}")
    for T, N, M in sizes:
        truth = hmmpost.Model.random(N, M, seed=1)
        symbols, _ = truth.sample(T, seed=2)
        start = hmmpost.Model.random(N, M, seed=3)
        with tempfile.TemporaryDirectory() as workdir:
            tools = [Program(program, start, symbols, workdir), Library(hmmpost, start, symbols),
                     Estimator(hmmpost, 3, symbols, N, M)]
            per_iteration = {tool.name: [] for tool in tools}
            for r in range(args.rounds):
                # Each round starts with another tool: a run is faster or
                # slower by where the one before it left the allocator's
                # memory, whichever tool it is.
                for tool in tools[r % len(tools):] + tools[:r % len(tools)]:
                    t1 = timed(lambda: tool.run(k1), CLOCKS[args.clock])
                    t2 = timed(lambda: tool.run(k2), CLOCKS[args.clock])
                    per_iteration[tool.name].append((t2 - t1) / (k2 - k1))
        program_ms, fit_ms = (statistics.median(per_iteration[tool.name]) for tool in tools[:2])
        for tool in tools:
            ms = statistics.median(per_iteration[tool.name])
            print(f"{T:>9} {N:>3} {M:>3}  {tool.name:<22} {ms * 1e3:>12.3f} "
                  f"{ms / program_ms:>10.3f} {ms / fit_ms:>8.3f}", flush=True)


if __name__ == "__main__":
    main()
