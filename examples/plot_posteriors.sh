#!/bin/sh
# Draws a posterior table (as trainpost and evalpost print it: the position,
# then one probability per state) as a PNG of stacked state probabilities
# along the position axis.  Needs gnuplot (Debian: gnuplot-nox).
#
#     plot_posteriors.sh <table | -> <out.png> [title]
#
# Example:
#     trainpost -I examples/model.hmm examples/sample.seq | examples/plot_posteriors.sh - posteriors.png
set -eu

fail() {
    echo "$0: $*" >&2
    exit 1
}

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 <table | -> <out.png> [title]" >&2
    exit 1
fi
table=$1
png=$2
title=${3:-State posteriors}

command -v gnuplot >/dev/null 2>&1 || fail "needs gnuplot (Debian: apt-get install gnuplot-nox)"

# The title and both paths go into the gnuplot script as double-quoted
# strings, where a double quote ends the string, a backslash starts an escape
# and a line break ends the command: such a string cannot be carried as it
# is, so it is refused rather than drawn as something else.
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

# gnuplot reads the table once per state, so a table on standard input is
# kept in a file first.
tmp=
if [ "$table" = - ]; then
    tmp=$(mktemp)
    trap 'rm -f "$tmp"' EXIT
    cat > "$tmp"
    table=$tmp
fi
if [ ! -r "$table" ]; then
    fail "cannot read $table"
fi

states=$(awk 'NF > 0 { print NF - 1; exit }' "$table")
positions=$(awk 'NF > 0 { n++ } END { print n + 0 }' "$table")
if [ -z "$states" ] || [ "$states" -lt 1 ] || [ "$positions" -lt 1 ]; then
    fail "$table holds no posterior table"
fi

# gnuplot falls back to standard output when it cannot open its output, so
# the path is tried here first, and gnuplot's standard output is never the
# terminal's.
if ! (: > "$png") 2>/dev/null; then
    fail "cannot write $png"
fi

# Each state is a bar from the sum of the states before it to the sum up to
# and including it; the bars are drawn from the top state down, so each
# covers the lower part of the one drawn before it.
if ! gnuplot > /dev/null <<GNUPLOT
set terminal pngcairo size 900,360 font "sans,10" noenhanced
set output "$png"
set title "$title"
set xlabel "position"
set ylabel "posterior probability"
set xrange [0.5:$positions + 0.5]
set yrange [0:1]
set key outside right top
set style fill solid 1.0 noborder
set boxwidth 1.0 absolute
plot for [i=$states:1:-1] "$table" using 1:(sum [c=2:i+1] column(c)) \
     with boxes title sprintf("state %d", i)
GNUPLOT
then
    rm -f "$png"
    fail "gnuplot could not draw $png"
fi
if [ ! -s "$png" ]; then
    rm -f "$png"
    fail "gnuplot wrote nothing to $png"
fi
