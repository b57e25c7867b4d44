#!/bin/sh
# One long sequence in both forms of the passes, side by side in one run:
# peak resident memory and wall time of `hmmpost posterior` and
# `hmmpost fit --max-iter 3` with the full arrays (--memory 0) and in the
# checkpointed form (--memory 1M), against `evalpost` on the same input, and
# whether the outputs are the same bytes.
#
#     bench/bench_long.sh [BUILD_DIR] [T] [N] [M]
#
# BUILD_DIR defaults to build; T, N, M to 2e7, 8, 4 (the fit's full arrays then
# take about 2.7 GB).  The files go to a temporary directory, removed at the
# end; the tables of T = 2e7 are about 2 GB each.  Needs GNU time
# (/usr/bin/time -v).
set -eu

build=${1:-build}
T=${2:-20000000}
N=${3:-8}
M=${4:-4}
hmmpost=$build/programs/hmmpost
evalpost=$build/programs/evalpost
for program in "$hmmpost" "$evalpost" /usr/bin/time; do
    [ -x "$program" ] || { echo "bench_long.sh: $program is not there" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$hmmpost" init -N "$N" -M "$M" -s 1 >"$work/model.hmm" 2>/dev/null
"$hmmpost" sample -m "$work/model.hmm" -T "$T" -s 2 >"$work/long.seq" 2>/dev/null
echo "T = $T, N = $N, M = $M; sequence file $(du -h "$work/long.seq" | cut -f1)"
printf '%-40s %12s %10s\n' "run" "peak RSS" "wall s"

# run NAME OUTPUT COMMAND...: the command's standard output to OUTPUT, its
# peak resident set and wall time from GNU time.
run() {
    name=$1
    out=$2
    shift 2
    /usr/bin/time -v -o "$work/time" "$@" >"$out" 2>"$work/err"
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    printf '%-40s %8.1f MiB %10.2f\n' "$name" "$(echo "$rss" | awk '{ print $1 / 1024 }')" "$wall"
}

same() {
    if cmp -s "$1" "$2"; then echo "  $3: same bytes"; else echo "  $3: DIFFERENT"; fi
}

run "evalpost" "$work/evalpost.out" "$evalpost" -I "$work/model.hmm" "$work/long.seq"
run "hmmpost posterior, full arrays" "$work/full.out" \
    "$hmmpost" posterior --memory 0 -m "$work/model.hmm" "$work/long.seq"
run "hmmpost posterior, checkpointed" "$work/blocked.out" \
    "$hmmpost" posterior --memory 1M -m "$work/model.hmm" "$work/long.seq"
same "$work/evalpost.out" "$work/full.out" "posterior (full arrays) against evalpost"
same "$work/full.out" "$work/blocked.out" "posterior, checkpointed against full arrays"
rm -f "$work/evalpost.out" "$work/full.out" "$work/blocked.out"

run "hmmpost fit --max-iter 3, full arrays" "$work/full.hmm" \
    "$hmmpost" fit -j 1 --max-iter 3 --memory 0 -m "$work/model.hmm" "$work/long.seq"
run "hmmpost fit --max-iter 3, checkpointed" "$work/blocked.hmm" \
    "$hmmpost" fit -j 1 --max-iter 3 --memory 1M -m "$work/model.hmm" "$work/long.seq"
same "$work/full.hmm" "$work/blocked.hmm" "fitted model, checkpointed against full arrays"

run "hmmpost score" "$work/score.out" "$hmmpost" score -m "$work/model.hmm" "$work/long.seq"
run "hmmpost decode, full back-pointers" "$work/path-full.out" \
    "$hmmpost" decode --memory 0 -m "$work/model.hmm" "$work/long.seq"
run "hmmpost decode, checkpointed" "$work/path-blocked.out" \
    "$hmmpost" decode --memory 1M -m "$work/model.hmm" "$work/long.seq"
same "$work/path-full.out" "$work/path-blocked.out" "path, checkpointed against full back-pointers"
