# gnuplot -e "results='build/bench/results'; out='docs'" bench/load.gp
# The plots of bench/load.py: time against threads, idle and loaded, both runtimes.
if (!exists("results")) results = 'build/bench/results'
if (!exists("out")) out = 'docs'
set terminal pngcairo size 800,500 font ",11"
set grid
set key bottom left
set xlabel 'threads (QUILLON\_THREADS)'
set ylabel 'wall time, s'
set logscale y
set datafile missing 'NaN'
do for [m in "tiny base"] {
    set output out.'/performance-threads-'.m.'.png'
    set title m.'-sized model: transcription time against threads, idle and with nproc - 2 busy processes'
    plot results.'/load-'.m.'.dat' using 1:2 with linespoints lw 2 title 'libomp, chosen waits, idle', \
         ''                        using 1:3 with linespoints lw 2 title 'libomp, chosen waits, loaded', \
         ''                        using 1:4 with linespoints lw 2 dt 2 title 'libgomp (before), idle', \
         ''                        using 1:5 with linespoints lw 2 dt 2 title 'libgomp (before), loaded'
}
