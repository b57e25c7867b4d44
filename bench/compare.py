#!/usr/bin/env python3
"""Whole-program benchmark of evalpost and trainpost against a baseline revision.

Builds the baseline revision in a temporary git worktree and the current
working tree in a temporary build directory, generates one input per size
(a random model and a sequence sampled from it), runs both programs of both
builds on every input, interleaved, several times, and prints per size the
median wall time, the speed-up, trainpost's iterations and time per
iteration, peak resident memory against the training bound, the achieved
floating-point rate beside this machine's measured peak, and
whether both builds wrote byte-identical standard output and standard error.

See bench/README.md.
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BASELINE = "9b462a2"
SIZES = [(100000, 2, 4), (1000000, 4, 8), (100000, 16, 16), (20000, 64, 32), (5000, 128, 64)]
PROGRAMS = ("evalpost", "trainpost")
MIB = 1024 * 1024
JOBS = str(os.cpu_count() or 4)
FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math"]


def log(message):
    print(message, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)


def run_quietly(argv):
    """Runs a build step, showing its output only when it fails."""
    step = subprocess.run(argv, capture_output=True, text=True)
    if step.returncode != 0:
        sys.stderr.write(step.stdout + step.stderr)
        raise subprocess.CalledProcessError(step.returncode, argv)


def build_programs(source, build_dir):
    log(f"building {source} in {build_dir}")
    run_quietly(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DHMM_BUILD_TESTS=OFF", "-DHMM_BUILD_BENCHMARKS=OFF"])
    run_quietly(["cmake", "--build", build_dir, "-j", JOBS, "--target", "trainpost", "evalpost"])
    return {p: os.path.join(build_dir, "programs", p) for p in PROGRAMS}


def build_tools(build_dir, work):
    """The input generator (against the current library) and the peak probe."""
    generator = os.path.join(work, "gen_inputs")
    run(["g++", *FLAGS, "-I", os.path.join(ROOT, "lib"), "-I", os.path.join(ROOT, "lib", "include"),
         os.path.join(ROOT, "bench", "gen_inputs.cpp"),
         os.path.join(build_dir, "lib", "libhmm.a"), "-lm", "-o", generator])
    probe = os.path.join(work, "probe_peak")
    run(["g++", *FLAGS, os.path.join(ROOT, "bench", "probe_peak.cpp"), "-o", probe])
    return generator, probe


def measure_peaks(probe):
    """GFLOP/s of the widest vector width present: {kind: rate}, and its name."""
    log("measuring the machine's peak rates")
    rates = {}
    for line in subprocess.run([probe], check=True, capture_output=True, text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] != "not":
            rates.setdefault(fields[0], {})[fields[1]] = float(fields[2])
    width = next(w for w in ("avx512", "avx2", "sse2") if w in rates)
    return width, rates


def generate_inputs(generator, work, seed):
    inputs = {}
    for T, N, M in SIZES:
        model = os.path.join(work, f"model_{T}_{N}_{M}.hmm")
        sequence = os.path.join(work, f"seq_{T}_{N}_{M}.seq")
        run([generator, str(N), str(M), str(T), str(seed), model, sequence])
        inputs[(T, N, M)] = (model, sequence)
    return inputs


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def measure(argv, work):
    """Wall time, peak RSS in bytes, exit status, output digests, stderr text."""
    out_path, err_path = os.path.join(work, "run.out"), os.path.join(work, "run.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    with open(err_path, "rb") as f:
        err_text = f.read().decode(errors="replace")
    result = {"wall": wall, "rss": usage.ru_maxrss * 1024, "status": child.returncode,
              "out": sha256(out_path), "err": sha256(err_path), "stderr": err_text}
    os.remove(out_path)
    os.remove(err_path)
    return result


def command(program_path, program, model, sequence):
    return [program_path, "-I", model, sequence] if program == "evalpost" else \
        [program_path, "-v", "-I", model, sequence]


def run_all(builds, inputs, work, reps, case_budget):
    """Interleaved runs: every repetition visits every size, program and build,
    alternating which build goes first.  A case stops repeating once its runs
    so far plus one more would exceed case_budget seconds."""
    results = {}
    for rep in range(reps):
        order = list(builds) if rep % 2 == 0 else list(reversed(builds))
        for size, (model, sequence) in inputs.items():
            for program in PROGRAMS:
                for name in order:
                    runs = results.setdefault((name, program, size), [])
                    spent = sum(r["wall"] for r in runs)
                    if runs and spent + runs[-1]["wall"] > case_budget:
                        continue
                    r = measure(command(builds[name][program], program, model, sequence), work)
                    log(f"  rep {rep + 1} {name:8} {program:9} T={size[0]} N={size[1]} M={size[2]}: "
                        f"{r['wall']:.3f} s, {r['rss'] / MIB:.1f} MiB, status {r['status']}")
                    runs.append(r)
    return results


def iterations(runs):
    match = re.search(r"Number of iterations: (\d+)", runs[0]["stderr"])
    return int(match.group(1)) if match else None


def memory_bound(T, N):
    """Training bound: 1.25 x (3TN + 2T) doubles + 16 MiB."""
    return 1.25 * (3 * T * N + 2 * T) * 8 + 16 * MIB


def operation_counts(program, T, N):
    """(multiplies and adds, divisions) of one evalpost run or one trainpost
    iteration (an expectation step and a re-estimation).  Per position:
    forward 2N^2 + N divisions, backward 3N^2 + N divisions, gamma 2N + N
    divisions; training adds xi 4N^2 + N^2 divisions and re-estimation N^2."""
    multiply_add = 5 * N * N + 2 * N
    divide = 3 * N
    if program == "trainpost":
        multiply_add += 4 * N * N + N * N
        divide += N * N
    return multiply_add * T, divide * T


def median(runs, key="wall"):
    return statistics.median(r[key] for r in runs)


def print_tables(results, inputs, width, rates):
    base, cur = "baseline", "current"
    print()
    print("Wall time (median of the runs; speed-up = baseline / current). trainpost per iteration is")
    print("(trainpost - evalpost) / iterations: the reading, set-up and printing that both pay taken out.")
    print()
    header = (f"{'T':>8} {'N':>4} {'M':>3}  {'program':9} {'runs':>5} {'baseline s':>11} {'current s':>10} "
              f"{'speed-up':>8}  {'iters':>5} {'base s/it':>10} {'cur s/it':>9} {'speed-up':>8}  outputs")
    print(header)
    print("-" * len(header))
    for size in inputs:
        T, N, M = size
        for program in PROGRAMS:
            b, c = results[(base, program, size)], results[(cur, program, size)]
            line = (f"{T:>8} {N:>4} {M:>3}  {program:9} {len(b):>2}/{len(c):<2} {median(b):>11.3f} "
                    f"{median(c):>10.3f} {median(b) / median(c):>7.1f}x")
            if program == "trainpost":
                it_b, it_c = iterations(b), iterations(c)
                eb, ec = results[(base, "evalpost", size)], results[(cur, "evalpost", size)]
                if it_b and it_c:
                    per_b = (median(b) - median(eb)) / it_b
                    per_c = (median(c) - median(ec)) / it_c
                    its = f"{it_b}" if it_b == it_c else f"{it_b}/{it_c}"
                    line += f"  {its:>5} {per_b:>10.4f} {per_c:>9.4f} {per_b / per_c:>7.1f}x"
                else:
                    line += f"  {'?':>5} {'':>10} {'':>9} {'':>8}"
            else:
                line += f"  {'':>5} {'':>10} {'':>9} {'':>8}"
            digests = {(r["out"], r["err"]) for r in b + c}
            ok = len(digests) == 1 and all(r["status"] == 0 for r in b + c)
            line += "  identical" if ok else "  DIFFER" if len(digests) > 1 else "  status!=0"
            print(line)

    print()
    print("Peak resident memory (largest over the runs) against the training bound")
    print("1.25 x (3TN + 2T) x 8 bytes + 16 MiB.")
    print()
    header = (f"{'T':>8} {'N':>4} {'M':>3}  {'program':9} {'baseline MiB':>12} {'current MiB':>11} "
              f"{'bound MiB':>9}  current")
    print(header)
    print("-" * len(header))
    for size in inputs:
        T, N, M = size
        bound = memory_bound(T, N)
        for program in PROGRAMS:
            b = max(r["rss"] for r in results[(base, program, size)])
            c = max(r["rss"] for r in results[(cur, program, size)])
            verdict = "within" if c <= bound else "OVER"
            print(f"{T:>8} {N:>4} {M:>3}  {program:9} {b / MIB:>12.1f} {c / MIB:>11.1f} "
                  f"{bound / MIB:>9.1f}  {verdict}")

    peak = rates[width]
    peak_ma, peak_div = peak["multiply+add"], peak["divide"]
    print()
    print(f"Floating-point rate (current build).  Machine peak ({width}, independent streams):")
    print("  " + ", ".join(f"{k} {v:.1f}" for k, v in peak.items()) + " GFLOP/s"
          + "".join(f"; {w}: " + ", ".join(f"{k} {v:.1f}" for k, v in r.items())
                    for w, r in rates.items() if w != width))
    print("Counted per position: forward 2N^2, backward 3N^2, gamma 2N multiplies/adds and 3N divisions;")
    print("training adds xi 4N^2 + N^2 divisions and re-estimation N^2 per iteration.  evalpost is the whole")
    print("process (reading and printing included); trainpost is one iteration as above.  'machine s' is")
    print("multiplies+adds / multiply+add peak + divisions / division peak; 'x machine' = measured / that.")
    print("Below about 16 states a pass is one chain of dependent operations (each position waits for the")
    print("division of the one before), so its floor there is the chain's latency, well above 'machine s'.")
    print()
    header = (f"{'T':>8} {'N':>4} {'M':>3}  {'program':9} {'Gflop':>7} {'Gdiv':>6} {'seconds':>8} "
              f"{'GFLOP/s':>8} {'machine s':>9} {'x machine':>9}")
    print(header)
    print("-" * len(header))
    for size in inputs:
        T, N, M = size
        for program in PROGRAMS:
            multiply_add, divide = operation_counts(program, T, N)
            c = results[(cur, program, size)]
            seconds = median(c)
            if program == "trainpost":
                it = iterations(c)
                if not it:
                    continue
                seconds = (seconds - median(results[(cur, "evalpost", size)])) / it
            machine = multiply_add / (peak_ma * 1e9) + divide / (peak_div * 1e9)
            print(f"{T:>8} {N:>4} {M:>3}  {program:9} {multiply_add / 1e9:>7.3f} {divide / 1e9:>6.3f} "
                  f"{seconds:>8.4f} {(multiply_add + divide) / seconds / 1e9:>8.2f} {machine:>9.4f} "
                  f"{seconds / machine:>8.1f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("baseline", nargs="?", default=DEFAULT_BASELINE,
                        help=f"git revision to compare against (default {DEFAULT_BASELINE})")
    parser.add_argument("--reps", type=int, default=3, help="repetitions of every run (default 3)")
    parser.add_argument("--case-budget", type=float, default=60.0,
                        help="seconds after which a (build, program, size) is not repeated (default 60)")
    parser.add_argument("--seed", type=int, default=17, help="seed of the generated inputs (default 17)")
    parser.add_argument("--sizes", default=None,
                        help="comma-separated indices 0..4 of the sizes to run (default all)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    if args.sizes is not None:
        global SIZES
        SIZES = [SIZES[int(k)] for k in args.sizes.split(",")]

    work = tempfile.mkdtemp(prefix="hmm-compare-")
    worktree = os.path.join(work, "baseline-src")
    started = time.perf_counter()
    try:
        run(["git", "-C", ROOT, "worktree", "add", "--detach", "--quiet", worktree, args.baseline])
        builds = {"baseline": build_programs(worktree, os.path.join(work, "baseline-build")),
                  "current": build_programs(ROOT, os.path.join(work, "current-build"))}
        generator, probe = build_tools(os.path.join(work, "current-build"), work)
        width, rates = measure_peaks(probe)
        inputs = generate_inputs(generator, work, args.seed)
        results = run_all(builds, inputs, work, args.reps, args.case_budget)
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True).stdout.strip()
        print(f"baseline {args.baseline}, current working tree at {rev} (with any uncommitted changes); "
              f"inputs from seed {args.seed}; {args.reps} repetitions, case budget {args.case_budget:.0f} s")
        print_tables(results, inputs, width, rates)
        print(f"\n(total {time.perf_counter() - started:.0f} s)")
    finally:
        subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", worktree],
                       stderr=subprocess.DEVNULL)
        subprocess.run(["git", "-C", ROOT, "worktree", "prune"])
        if args.keep:
            log(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
