# The peer rows' plot: round-trip percentiles and fan-out throughput per system, from the figures
# one run of linkwell_bench wrote (--peer-data). scripts/bench runs it as
#   gnuplot -e "datafile='DATA'; outfile='PNG'; subtitle='TEXT'" bench/peers.gp
# DATA: one line per system, "name" p50_us p99_us fanout_lines_per_s tls_p50_us tls_p99_us, -1
# where there is no figure.
if (!exists("datafile")) datafile = 'peers.dat'
if (!exists("outfile")) outfile = 'peers.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 1100,450 font "sans,10" noenhanced
set output outfile
set datafile missing "-1"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top left
set yrange [0:*]
set xtics nomirror
set multiplot layout 1,2 title "Linkwell beside the brokers, one run on loopback".(subtitle eq '' ? '' : "\n".subtitle)

set title "Round trip A -> B -> A (lower is better)"
set ylabel "microseconds"
plot datafile using 2:xtic(1) title "p50" lc rgb "#4c72b0", \
     '' using 3 title "p99" lc rgb "#dd8452", \
     '' using 5 title "p50 over TLS" lc rgb "#8172b3", \
     '' using 6 title "p99 over TLS" lc rgb "#c44e52"

set title "Fan-out to every receiver (higher is better)"
set ylabel "lines delivered per second"
set format y "%.1s%c"
plot datafile using 4:xtic(1) title "lines/s" lc rgb "#55a868"

unset multiplot
