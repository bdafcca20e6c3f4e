# Draws docs/performance.png: on the left docs/performance.csv (written by the token
# library's benchmark with TARNWICK_BENCH_CSV), for each row raw PKCS#11 as 1 and ours as
# its multiple of it; on the right docs/performance-startup.csv (written by
# bench/startup.py --csv), the bare Qt window as 1 and usbkey-admin as its multiple.
#   gnuplot docs/performance.gp      (from the repository's root)
set terminal pngcairo size 1400,560 font "Sans,10"
set output "docs/performance.png"
set datafile separator ","
set style data histogram
set style histogram clustered gap 1.5
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set xtics rotate by -30 left noenhanced
set key outside top center horizontal
set multiplot layout 1,2 columns

set title "libtarnwick.so against the raw PKCS#11 calls for the same answer (SoftHSM2, median processor time)"
set size 0.66,1
set origin 0,0
set ylabel "time, raw = 1"
set arrow 1 from graph 0, first 1.2 to graph 1, first 1.2 nohead dashtype 2 linecolor rgb "#b00000"
set label 1 "goal: 1.2" at graph 0.01, first 1.2 left offset 0,0.6 textcolor rgb "#b00000"
plot "docs/performance.csv" skip 1 using (1.0):xtic(1) title "raw PKCS#11" linecolor rgb "#9a9a9a", \
     "" skip 1 using 4 title "ours" linecolor rgb "#2a6fb0"

set title "usbkey-admin against a bare Qt window\n(offscreen, two demo keys, median of 10)"
set size 0.34,1
set origin 0.66,0
set ylabel "bare Qt = 1"
set arrow 1 from graph 0, first 1.5 to graph 1, first 1.5 nohead dashtype 2 linecolor rgb "#b00000"
set label 1 "goal: 1.5" at graph 0.01, first 1.5 left offset 0,0.6 textcolor rgb "#b00000"
plot "< head -n 3 docs/performance-startup.csv" skip 1 using (1.0):xtic(1) title "bare Qt" linecolor rgb "#9a9a9a", \
     "" skip 1 using 4 title "usbkey-admin" linecolor rgb "#2a6fb0"
unset multiplot
