# gnuplot -e "results='build/bench/results'; out='docs'" bench/load.gp
# The plots of bench/load.py: time against threads, idle and loaded; with compare=1 (a
# run with --compare) the other library's two curves as well.
if (!exists("results")) results = 'build/bench/results'
if (!exists("out")) out = 'docs'
if (!exists("compare")) compare = 0
set terminal pngcairo size 800,500 font ",11"
set grid
set key top right
set xlabel 'threads (QUILLON\_THREADS)'
set ylabel 'wall time, s'
set logscale y
set datafile missing 'NaN'
do for [m in "tiny base"] {
    set output out.'/performance-threads-'.m.'.png'
    set title m.'-sized model: transcription time against threads, idle and with busy processes'
    if (compare) {
        plot results.'/load-'.m.'.dat' using 1:2 with linespoints lw 2 title 'this build, idle', \
             ''                        using 1:3 with linespoints lw 2 title 'this build, loaded', \
             ''                        using 1:4 with linespoints lw 2 dt 2 title 'compared, idle', \
             ''                        using 1:5 with linespoints lw 2 dt 2 title 'compared, loaded'
    } else {
        plot results.'/load-'.m.'.dat' using 1:2 with linespoints lw 2 title 'idle', \
             ''                        using 1:3 with linespoints lw 2 title 'loaded'
    }
}
