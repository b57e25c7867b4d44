#!/usr/bin/env python3
"""Whole programs under each instruction-set cap, side by side.

Builds the current working tree in Release (or takes --build, an existing
build directory), generates the inputs of compare.py, and runs evalpost,
trainpost -v and hmmpost fit -j 1 on each under HMMPOST_ISA unset (the
library's own choice) and under each cap of --caps, interleaved: every pair
of runs of one cap against the free choice alternates which goes first.
Prints per size and program the median wall time of each, and the median
and quartiles of the per-pair ratios cap / free, and whether standard
output and standard error were byte-identical under every cap.

See bench/README.md.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the build, input and measurement helpers)

PROGRAMS = ("evalpost", "trainpost", "hmmpost fit")


def command(build_dir, program, model, sequence):
    programs = os.path.join(build_dir, "programs")
    if program == "evalpost":
        return [os.path.join(programs, "evalpost"), "-I", model, sequence]
    if program == "trainpost":
        return [os.path.join(programs, "trainpost"), "-v", "-I", model, sequence]
    return [os.path.join(programs, "hmmpost"), "fit", "-j", "1", "-m", model, sequence]


def measure_under(cap, argv, work):
    saved = os.environ.pop("HMMPOST_ISA", None)
    if cap is not None:
        os.environ["HMMPOST_ISA"] = cap
    try:
        return compare.measure(argv, work)
    finally:
        os.environ.pop("HMMPOST_ISA", None)
        if saved is not None:
            os.environ["HMMPOST_ISA"] = saved


def quartiles(values):
    v = sorted(values)
    pick = lambda q: v[round(q * (len(v) - 1))]
    return pick(0.25), pick(0.5), pick(0.75)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="an existing build directory (default: build one)")
    parser.add_argument("--caps", default="avx2", help="comma-separated caps (default avx2)")
    parser.add_argument("--pairs", type=int, default=7, help="pairs of runs per cap (default 7)")
    parser.add_argument("--sizes", default="2,3", help="indices 0..4 of compare.py's sizes (default 2,3)")
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args()
    caps = args.caps.split(",")
    sizes = [compare.SIZES[int(k)] for k in args.sizes.split(",")]

    work = tempfile.mkdtemp(prefix="hmm-isa-")
    try:
        build = args.build
        if build is None:
            build = os.path.join(work, "build")
            compare.build_programs(compare.ROOT, build)
            compare.run_quietly(["cmake", "--build", build, "-j", compare.JOBS, "--target", "hmmpost"])
        generator, _ = compare.build_tools(build, work)
        compare.SIZES = sizes
        inputs = compare.generate_inputs(generator, work, args.seed)

        header = (f"{'T':>8} {'N':>4} {'M':>3}  {'program':12} {'cap':8} {'free s':>8} {'capped s':>9} "
                  f"{'cap/free':>8} {'quartiles':>13}  same bytes")
        lines = []
        for size, (model, sequence) in inputs.items():
            for program in PROGRAMS:
                argv = command(build, program, model, sequence)
                for cap in caps:
                    free, capped, ratio, same = [], [], [], True
                    for k in range(args.pairs):
                        order = [None, cap] if k % 2 == 0 else [cap, None]
                        got = {c: measure_under(c, argv, work) for c in order}
                        free.append(got[None]["wall"])
                        capped.append(got[cap]["wall"])
                        ratio.append(got[cap]["wall"] / got[None]["wall"])
                        same &= all(got[cap][key] == got[None][key] for key in ("out", "err", "status"))
                    q1, mid, q3 = quartiles(ratio)
                    line = (f"{size[0]:>8} {size[1]:>4} {size[2]:>3}  {program:12} {cap:8} "
                            f"{statistics.median(free):>8.4f} {statistics.median(capped):>9.4f} "
                            f"{mid:>8.3f} {q1:>6.3f}-{q3:<6.3f}  {'yes' if same else 'NO'}")
                    compare.log(line)
                    lines.append(line)
        print(header)
        print("-" * len(header))
        print("\n".join(lines))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
