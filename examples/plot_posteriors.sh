#!/bin/sh
# Draws a posterior table (as trainpost, evalpost and hmmpost posterior print
# it: the position, then one probability per state) as a PNG of stacked state
# probabilities along the position axis, and optionally one or two state
# paths as bands of colour under it, each labelled with its file's name: for
# example the true states beside the decoded ones.  A path may be in any form
# hmmpost writes: decode's lines (per position, or runs with --segments) or
# the sequence file form of sample --states.  Needs gnuplot (Debian:
# gnuplot-nox).
#
#     plot_posteriors.sh [-p <path | ->] [-p <path | ->] <table | -> <out.png> [title]
#
# A table of up to 600 positions is drawn position by position.  A longer one
# is drawn as the mean posterior of each state over bins of 2, 4, 8, ...
# positions, the smallest power of two that leaves at most 600 bins, and a
# path band then shows the most frequent state of each bin (the lowest state
# on a tie).  The picture says which.  The table and the paths are read once,
# as streams, and only the bins are kept, so their length is bounded by the
# disk they come from, not by memory.  A path must cover exactly the
# positions of the table; one that does not is refused in one line that says
# where, without quoting the file.
#
# One table at a time: a file of several tables separated by empty lines
# (hmmpost posterior on several sequences) is refused; pick one with, e.g.,
#     awk -v RS= -v k=2 'NR == k' tables.txt | plot_posteriors.sh - seq2.png
#
# Example:
#     hmmpost sample -m truth.hmm -T 500 -s 1 --states one.states > one.seq
#     hmmpost posterior -m fitted.hmm one.seq > one.post
#     hmmpost decode -m fitted.hmm one.seq > one.path
#     plot_posteriors.sh -p one.states -p one.path one.post one.png "one.seq"
set -eu

fail() {
    echo "$0: $*" >&2
    exit 1
}
usage() {
    echo "usage: $0 [-p <path | ->] [-p <path | ->] <table | -> <out.png> [title]" >&2
    exit 1
}

paths=0
path1=
path2=
add_path() {
    paths=$((paths + 1))
    [ "$paths" -le 2 ] || fail "at most two paths (-p) can be drawn"
    [ -n "$1" ] || usage
    eval "path$paths=\$1"
}
while [ $# -gt 0 ]; do
    case $1 in
        -p | --path)
            [ $# -ge 2 ] || usage
            add_path "$2"
            shift 2 ;;
        --path=*)
            add_path "${1#--path=}"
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
dashes=0
for name in "$table" "$path1" "$path2"; do
    [ "$name" != - ] || dashes=$((dashes + 1))
done
[ "$dashes" -le 1 ] || fail "only one of the table and the paths can come from standard input"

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
check_quotable "name of the state path" "$path1"
check_quotable "name of the state path" "$path2"

check_readable() {
    if [ "$1" != - ] && { [ -d "$1" ] || [ ! -r "$1" ]; }; then
        fail "cannot read $1"
    fi
}
check_readable "$table"
[ -z "$path1" ] || check_readable "$path1"
[ -z "$path2" ] || check_readable "$path2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
check_quotable "temporary folder" "$work"

max_bins=600

# The pre-pass turns the table into bins (a bin of one position for a short
# table): $work/stack holds, for each bin, its two edges, each followed by
# the cumulative sums of the mean posteriors of states 1..N, so that state i
# is the area between columns i and i + 1; $work/band<p> holds the runs of
# path p as first edge, last edge and state.  It prints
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
path_input() {
    case $1 in
        -) echo /dev/fd/3 ;;
        *) echo "$1" ;;
    esac
}
facts=$(PLOT_PROG=$0 PLOT_TABLE=$table PLOT_PATHS=$paths \
        PLOT_PATH1=$path1 PLOT_PATH1_INPUT=$(path_input "$path1") \
        PLOT_PATH2=$path2 PLOT_PATH2_INPUT=$(path_input "$path2") \
        PLOT_WORK=$work PLOT_MAX_BINS=$max_bins awk '
function refuse(msg) {
    printf "%s: %s\n", ENVIRON["PLOT_PROG"], msg > "/dev/stderr"
    failed = 1
    exit 1
}
# The current bin is summed apart from the others, under keys of one part
# (faster in awk than keys of two), and added to them when the next begins.
function flush(   i, p) {
    if (current < 0)
        return
    count[current] = rows - current * size
    for (i = 1; i <= states; i++) {
        sum[current, i] = bin_sum[i]
        bin_sum[i] = 0
        for (p = 1; p <= paths; p++) {
            votes[p, current, i] = bin_votes[p, i]
            bin_votes[p, i] = 0
        }
    }
}
function halve(   b, h, i, p) {
    for (b = 0; b < max_bins; b += 2) {
        h = b / 2
        count[h] = count[b] + count[b + 1]
        for (i = 1; i <= states; i++) {
            sum[h, i] = sum[b, i] + sum[b + 1, i]
            for (p = 1; p <= paths; p++)
                votes[p, h, i] = votes[p, b, i] + votes[p, b + 1, i]
        }
    }
    for (b = max_bins / 2; b < max_bins; b++) {
        delete count[b]
        for (i = 1; i <= states; i++) {
            delete sum[b, i]
            for (p = 1; p <= paths; p++)
                delete votes[p, b, i]
        }
    }
    size *= 2
}
# The next line of path p into the array f; the number of its fields, or -1
# at the end of the file.
function path_line(p,   line) {
    if ((getline line < pin[p]) <= 0)
        return -1
    lines[p]++
    return split(line, f)
}
function whole(x) {
    return x ~ /^[0-9]+$/
}
# The next states of a path in the sequence file form, from the fields
# after its header; a second header is a second path.
function next_token(p, pos,   n, i) {
    while (itok[p] > ntok[p]) {
        n = path_line(p)
        if (n < 0)
            return ""
        if (n > 0 && f[1] ~ /^T=/)
            refuse(pname[p] ": line " lines[p] ": holds more than one path (a second \"T=\" header)")
        for (i = 1; i <= n; i++)
            tok[p, i] = f[i]
        ntok[p] = n
        itok[p] = 1
    }
    return tok[p, itok[p]++]
}
# Reads the header of a path in the sequence file form, whose fields are
# in f: "T=" and the length, apart or joined.
function start_sequence_form(p, n,   i, length_field, from) {
    form[p] = "sequence"
    if (f[1] == "T=") {
        length_field = f[2]
        from = 3
    } else {
        length_field = substr(f[1], 3)
        from = 2
    }
    if (!whole(length_field))
        refuse(pname[p] ": line " lines[p] ": the \"T=\" header gives no length")
    declared[p] = length_field + 0
    ntok[p] = 0
    for (i = from; i <= n; i++)
        tok[p, ++ntok[p]] = f[i]
    itok[p] = 1
    run_last[p] = 0
}
# The state of path p at position pos.  The path is read alongside the
# table: lines "position state" or "first last state", or the sequence
# file form; it must cover exactly the positions of the table.
function path_state(p, pos,   n, first, last, state) {
    while (!started[p] || pos > run_last[p]) {
        if (form[p] == "sequence") {
            state = next_token(p, pos)
            if (state == "")
                refuse(pname[p] ": the path ends before position " pos " of the table")
            first = last = run_last[p] + 1
            if (first > declared[p])
                refuse(pname[p] ": holds more states than its header'"'"'s length " declared[p])
        } else {
            n = path_line(p)
            if (n < 0)
                refuse(pname[p] ": the path ends before position " pos " of the table")
            if (n == 0) {
                if (started[p])
                    gap[p] = 1
                continue
            }
            if (gap[p])
                refuse(pname[p] ": holds more than one path (blocks separated by an empty line)")
            if (!started[p] && f[1] ~ /^T=/) {
                start_sequence_form(p, n)
                started[p] = 1
                continue
            }
            if (n == 2) {
                first = f[1]; last = f[1]; state = f[2]
            } else if (n == 3) {
                first = f[1]; last = f[2]; state = f[3]
            } else {
                refuse(pname[p] ": line " lines[p] " is not a line of a state path")
            }
            if (!whole(first) || !whole(last))
                refuse(pname[p] ": line " lines[p] " is not a line of a state path")
        }
        if (first != pos || last < first)
            refuse(pname[p] ": line " lines[p] " gives position " first " where the table has position " pos)
        if (!whole(state) || state < 1 || state > states)
            refuse(pname[p] ": line " lines[p] ": the state is not one of the table'"'"'s states 1.." states)
        started[p] = 1
        run_last[p] = last + 0
        run_state[p] = state + 0
    }
    return run_state[p]
}
# After the table: the rest of path p must hold nothing more.
function finish_path(p, last_position,   n) {
    past = pname[p] ": the path goes on past position " last_position ", the last of the table"
    if (run_last[p] > last_position)
        refuse(past)
    if (form[p] == "sequence") {
        if (next_token(p, last_position + 1) != "")
            refuse(past)
        if (declared[p] != last_position)
            refuse(pname[p] ": its header gives " declared[p] " positions, the table " last_position)
        return
    }
    while ((n = path_line(p)) >= 0) {
        if (n == 0)
            gap[p] = 1
        else if (gap[p])
            refuse(pname[p] ": holds more than one path (blocks separated by an empty line)")
        else
            refuse(past)
    }
}
BEGIN {
    max_bins = ENVIRON["PLOT_MAX_BINS"] + 0
    name = ENVIRON["PLOT_TABLE"]
    if (name == "-")
        name = "standard input"
    paths = ENVIRON["PLOT_PATHS"] + 0
    for (p = 1; p <= paths; p++) {
        pname[p] = ENVIRON["PLOT_PATH" p]
        if (pname[p] == "-")
            pname[p] = "standard input"
        pin[p] = ENVIRON["PLOT_PATH" p "_INPUT"]
    }
    CONVFMT = OFMT = "%.10g"
    size = 1
    rows = 0
    current = -1
}
NF == 0 {
    if (rows > 0)
        table_gap = 1
    next
}
{
    if (table_gap)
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
    for (p = 1; p <= paths; p++)
        bin_votes[p, path_state(p, position)]++
    rows++
}
END {
    if (failed)
        exit 1
    if (rows == 0)
        refuse(name " holds no posterior table")
    flush()
    last_position = start + rows - 1
    for (p = 1; p <= paths; p++)
        finish_path(p, last_position)
    stack = ENVIRON["PLOT_WORK"] "/stack"
    bins = int((rows + size - 1) / size)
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
    }
    for (p = 1; p <= paths; p++) {
        band = ENVIRON["PLOT_WORK"] "/band" p
        run = 0
        for (b = 0; b < bins; b++) {
            lo = start + b * size - 0.5
            hi = lo + count[b]
            mode = 1
            for (i = 2; i <= states; i++)
                if (votes[p, b, i] > votes[p, b, mode])
                    mode = i
            if (run && mode == run_mode) {
                run_hi = hi
            } else {
                if (run)
                    print run_lo, run_hi, run_mode > band
                run = 1; run_lo = lo; run_hi = hi; run_mode = mode
            }
        }
        if (run)
            print run_lo, run_hi, run_mode > band
    }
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
    [ "$paths" -eq 0 ] || xlabel="$xlabel; paths: the most frequent state of each bin"
    xlabel="$xlabel)"
else
    xlabel=position
fi
# The key lists one state a line; the picture grows with it up to a point,
# beyond which gnuplot sets the key in columns.
height=$((110 + 18 * states))
[ "$height" -ge 360 ] || height=360
[ "$height" -le 720 ] || height=720

# Each path's band lies under the areas, apart from them and from the
# other, and is named by a tic label of its own: its file's name.
band_label() {
    case $1 in
        -) echo "standard input" ;;
        *) echo "${1##*/}" ;;
    esac
}
ybottom=0
band_plot=
band_tic=
for p in 1 2; do
    [ "$p" -le "$paths" ] || break
    eval "name=\$path$p"
    centre=$(awk -v p="$p" 'BEGIN { printf "%.2f", -0.12 * p }')
    ybottom=$(awk -v p="$p" 'BEGIN { printf "%.2f", -0.12 * p - 0.07 }')
    band_plot="$band_plot, \"$work/band$p\" using ((\$1 + \$2) / 2):($centre):1:2:($centre - 0.05):($centre + 0.05):(colour(\$3)) \
with boxxyerror fillcolor rgb variable notitle"
    band_tic="$band_tic
set ytics add (\"$(band_label "$name")\" $centre 0)"
done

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
