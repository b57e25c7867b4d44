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

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 <table | -> <out.png> [title]" >&2
    exit 1
fi
table=$1
png=$2
title=${3:-State posteriors}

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
    echo "$0: cannot read $table" >&2
    exit 1
fi

states=$(awk 'NF > 0 { print NF - 1; exit }' "$table")
positions=$(awk 'NF > 0 { n++ } END { print n + 0 }' "$table")
if [ -z "$states" ] || [ "$states" -lt 1 ] || [ "$positions" -lt 1 ]; then
    echo "$0: $table holds no posterior table" >&2
    exit 1
fi

# Each state is a bar from the sum of the states before it to the sum up to
# and including it; the bars are drawn from the top state down, so each
# covers the lower part of the one drawn before it.
gnuplot <<GNUPLOT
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
