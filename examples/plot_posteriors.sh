#!/bin/sh
# Draws a posterior table (as trainpost, evalpost and hmmpost posterior print
# it: the position, then one probability per state) as a PNG of stacked state
# probabilities along the position axis, and optionally a state path (as
# hmmpost decode prints it, per position or with --segments) as a band of
# colour under it.  Needs gnuplot (Debian: gnuplot-nox).
#
#     plot_posteriors.sh [-p <path | ->] <table | -> <out.png> [title]
#
# A table of up to 600 positions is drawn position by position.  A longer one
# is drawn as the mean posterior of each state over bins of 2, 4, 8, ...
# positions, the smallest power of two that leaves at most 600 bins, and the
# path band then shows the most frequent state of each bin (the lowest state
# on a tie).  The picture says which.  The table is read once, as a stream,
# and only the bins are kept, so its length is bounded by the disk it comes
# from, not by memory.
#
# One table at a time: a file of several tables separated by empty lines
# (hmmpost posterior on several sequences) is refused; pick one with, e.g.,
#     awk -v RS= -v k=2 'NR == k' tables.txt | plot_posteriors.sh - seq2.png
#
# Example:
#     hmmpost posterior -m model.hmm one.seq > one.post
#     hmmpost decode -m model.hmm one.seq > one.path
#     plot_posteriors.sh -p one.path one.post one.png "one.seq"
set -eu

fail() {
    echo "$0: $*" >&2
    exit 1
}
usage() {
    echo "usage: $0 [-p <path | ->] <table | -> <out.png> [title]" >&2
    exit 1
}

path=
while [ $# -gt 0 ]; do
    case $1 in
        -p | --path)
            [ $# -ge 2 ] || usage
            path=$2
            shift 2 ;;
        --path=*)
            path=${1#--path=}
            shift ;;
        --)
            shift
            break ;;
        -?*)
            usage ;;
        *)
            break ;;
    esac
done
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    usage
fi
table=$1
png=$2
title=${3:-State posteriors}
if [ "$path" = - ] && [ "$table" = - ]; then
    fail "the table and the path cannot both come from standard input"
fi

command -v gnuplot >/dev/null 2>&1 || fail "needs gnuplot (Debian: apt-get install gnuplot-nox)"

# The title and the paths that gnuplot opens go into its script as
# double-quoted strings, where a double quote ends the string, a backslash
# starts an escape and a line break ends the command: such a string cannot be
# carried as it is, so it is refused rather than drawn as something else.
# The input names never reach gnuplot, but are held to the same rule, so
# that one rule covers every name the script is given.
newline='
'
check_quotable() {
    case $2 in
        *\"* | *\\* | *"$newline"*)
            fail "the $1 may not hold a double quote, a backslash or a line break: $2" ;;
    esac
}
check_quotable title "$title"
check_quotable "output path" "$png"
check_quotable "table path" "$table"
check_quotable "name of the state path" "$path"

check_readable() {
    if [ "$1" != - ] && { [ -d "$1" ] || [ ! -r "$1" ]; }; then
        fail "cannot read $1"
    fi
}
check_readable "$table"
[ -z "$path" ] || check_readable "$path"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
check_quotable "temporary folder" "$work"

max_bins=600

# The pre-pass turns the table into bins (a bin of one position for a short
# table): $work/stack holds, for each bin, its two edges, each followed by
# the cumulative sums of the mean posteriors of states 1..N, so that state i
# is the area between columns i and i + 1; $work/band holds the runs of the
# path as first edge, last edge and state.  It prints
# "<states> <bin size> <first position> <last position>".  Bins are kept at
# most max_bins; when the table outgrows them, neighbouring bins merge and
# the bin size doubles, which keeps sums and state counts exact.
if [ "$table" = - ]; then
    table_input=/dev/stdin
else
    table_input=$table
fi
# awk reads the table on its standard input, so a path on standard input
# reaches it as descriptor 3.
case $path in
    -) path_input=/dev/fd/3 ;;
    *) path_input=$path ;;
esac
facts=$(PLOT_PROG=$0 PLOT_TABLE=$table PLOT_PATH=$path PLOT_PATH_INPUT=$path_input \
        PLOT_WORK=$work PLOT_MAX_BINS=$max_bins awk '
function refuse(msg) {
    printf "%s: %s\n", ENVIRON["PLOT_PROG"], msg > "/dev/stderr"
    failed = 1
    exit 1
}
# The current bin is summed apart from the others, under keys of one part
# (faster in awk than keys of two), and added to them when the next begins.
function flush(   i) {
    if (current < 0)
        return
    count[current] = rows - current * size
    for (i = 1; i <= states; i++) {
        sum[current, i] = bin_sum[i]
        votes[current, i] = bin_votes[i]
        bin_sum[i] = bin_votes[i] = 0
    }
}
function halve(   b, h, i) {
    for (b = 0; b < max_bins; b += 2) {
        h = b / 2
        count[h] = count[b] + count[b + 1]
        for (i = 1; i <= states; i++) {
            sum[h, i] = sum[b, i] + sum[b + 1, i]
            votes[h, i] = votes[b, i] + votes[b + 1, i]
        }
    }
    for (b = max_bins / 2; b < max_bins; b++) {
        delete count[b]
        for (i = 1; i <= states; i++) {
            delete sum[b, i]
            delete votes[b, i]
        }
    }
    size *= 2
}
# The state of the path at position p.  The path is read alongside the table,
# a line at a time: a line "position state" per position, or "first last
# state" per run; it must cover exactly the positions of the table.
function path_state(p,   line, f, n) {
    while (!path_started || p > run_last) {
        if ((getline line < path_input) <= 0)
            refuse(path_name ": the path ends before position " p " of the table")
        n = split(line, f)
        if (n == 0) {
            if (path_started)
                path_gap = 1
            continue
        }
        if (path_gap)
            refuse(path_name ": holds more than one path (blocks separated by an empty line)")
        if (n == 2) {
            first = f[1]; last = f[1]; state = f[2]
        } else if (n == 3) {
            first = f[1]; last = f[2]; state = f[3]
        } else {
            refuse(path_name ": not a state path: " line)
        }
        if (first != p || last !~ /^[0-9]+$/ || last < first)
            refuse(path_name ": the path gives \"" line "\" where the table has position " p)
        if (state !~ /^[0-9]+$/ || state < 1 || state > states)
            refuse(path_name ": state " state " is not one of the table'"'"'s states 1.." states)
        path_started = 1
        run_last = last + 0
        run_state = state + 0
    }
    return run_state
}
BEGIN {
    max_bins = ENVIRON["PLOT_MAX_BINS"] + 0
    name = ENVIRON["PLOT_TABLE"]
    if (name == "-")
        name = "standard input"
    path_name = ENVIRON["PLOT_PATH"]
    if (path_name == "-")
        path_name = "standard input"
    path_input = ENVIRON["PLOT_PATH_INPUT"]
    with_path = path_name != ""
    CONVFMT = OFMT = "%.10g"
    size = 1
    rows = 0
    current = -1
}
NF == 0 {
    if (rows > 0)
        gap = 1
    next
}
{
    if (gap)
        refuse(name ": holds more than one table (blocks separated by an empty line); draw one at a time")
    if (rows == 0) {
        states = NF - 1
        start = $1
        if (states < 1 || start !~ /^[0-9]+$/)
            refuse(name " holds no posterior table")
    } else if (NF != states + 1) {
        refuse(name ": line " NR " holds " NF " columns, the first line " states + 1)
    }
    position = start + rows
    if ($1 != position)
        refuse(name ": line " NR " holds position " $1 " where " position " follows")
    b = int(rows / size)
    if (b != current) {
        flush()
        if (b == max_bins) {
            halve()
            b = int(rows / size)
        }
        current = b
    }
    for (i = 1; i <= states; i++)
        bin_sum[i] += $(i + 1)
    if (with_path)
        bin_votes[path_state(position)]++
    rows++
}
END {
    if (failed)
        exit 1
    if (rows == 0)
        refuse(name " holds no posterior table")
    flush()
    last_position = start + rows - 1
    if (with_path) {
        if (run_last > last_position)
            refuse(path_name ": the path goes on past position " last_position ", the last of the table")
        while ((getline line < path_input) > 0) {
            if (line !~ /[^ \t]/)
                path_gap = 1
            else if (path_gap)
                refuse(path_name ": holds more than one path (blocks separated by an empty line)")
            else
                refuse(path_name ": the path goes on past position " last_position ", the last of the table")
        }
    }
    stack = ENVIRON["PLOT_WORK"] "/stack"
    band = ENVIRON["PLOT_WORK"] "/band"
    bins = int((rows + size - 1) / size)
    run = 0
    for (b = 0; b < bins; b++) {
        lo = start + b * size - 0.5
        hi = lo + count[b]
        cumulative = ""
        total = 0
        for (i = 1; i <= states; i++) {
            total += sum[b, i] / count[b]
            cumulative = cumulative " " total
        }
        print lo cumulative > stack
        print hi cumulative > stack
        if (with_path) {
            mode = 1
            for (i = 2; i <= states; i++)
                if (votes[b, i] > votes[b, mode])
                    mode = i
            if (run && mode == run_mode) {
                run_hi = hi
            } else {
                if (run)
                    print run_lo, run_hi, run_mode > band
                run = 1; run_lo = lo; run_hi = hi; run_mode = mode
            }
        }
    }
    if (run)
        print run_lo, run_hi, run_mode > band
    print states, size, start, last_position
}' 3<&0 < "$table_input") || exit 1
# shellcheck disable=SC2086 # the four numbers are meant to be split
set -- $facts
states=$1
size=$2
first=$3
last=$4

# gnuplot falls back to standard output when it cannot open its output, so
# the output is tried here first, and gnuplot's standard output is never the
# terminal's.
if ! (: > "$png") 2>/dev/null; then
    fail "cannot write $png"
fi

if [ "$size" -gt 1 ]; then
    xlabel="position (mean over bins of $size positions"
    [ -z "$path" ] || xlabel="$xlabel; path: the most frequent state of each bin"
    xlabel="$xlabel)"
else
    xlabel=position
fi
# The key lists one state a line; the picture grows with it up to a point,
# beyond which gnuplot sets the key in columns.
height=$((110 + 18 * states))
[ "$height" -ge 360 ] || height=360
[ "$height" -le 720 ] || height=720

# The path band lies under the areas, apart from them, and is named by a tic
# label of its own.
if [ -n "$path" ]; then
    ybottom=-0.17
    band_plot=", \"$work/band\" using ((\$1 + \$2) / 2):(-0.1):1:2:(-0.15):(-0.05):(colour(\$3)) \
with boxxyerror fillcolor rgb variable notitle"
    band_tic='set ytics add ("path" -0.1 0)'
else
    ybottom=0
    band_plot=
    band_tic=
fi

# One colour per state, the same for its area, its legend entry and the path
# band; beyond the end of the list the colours repeat.
if ! gnuplot > /dev/null <<GNUPLOT
array palette[12] = [0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd, 0x8c564b, \
                     0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf, 0xaec7e8, 0xffbb78]
colour(state) = palette[(int(state) - 1) % |palette| + 1]
set terminal pngcairo size 1000,$height font "sans,10" noenhanced
set output "$png"
set title "$title"
set xlabel "$xlabel"
set ylabel "posterior probability"
set xrange [$first - 0.5:$last + 0.5]
set yrange [$ybottom:1]
set ytics 0, 0.2, 1
$band_tic
set format x "%.0f"
set key outside right top
set style fill solid 1.0 noborder
plot for [i=$states:1:-1] "$work/stack" using 1:(i == 1 ? 0 : column(i)):(column(i + 1)) \
     with filledcurves fillcolor rgb colour(i) title sprintf("state %d", i) $band_plot
GNUPLOT
then
    rm -f "$png"
    fail "gnuplot could not draw $png"
fi
if [ ! -s "$png" ]; then
    rm -f "$png"
    fail "gnuplot wrote nothing to $png"
fi
