# gnuplot -e "results='build/bench/results'; out='docs'" bench/dask.gp
# The scaling of bench/dask.py (its TAG-scaling.dat, tag "dask" unless tag='...'): audio
# seconds per second of wall time against the local cluster's workers, one thread each,
# beside a straight line from one worker and the tool's own figure on the same files.
if (!exists("results")) results = 'build/bench/results'
if (!exists("out")) out = 'docs'
if (!exists("tag")) tag = 'dask'
data = results.'/'.tag.'-scaling.dat'
stats data index 0 every ::0::0 using 5 nooutput
one = STATS_max
stats data index 1 using 1 nooutput
tool_threads = STATS_max
stats data index 1 using 2 nooutput
tool = STATS_max
stats data index 0 using 1 nooutput
most = STATS_max
set terminal pngcairo size 800,500 font ",11"
set output out.'/performance-dask.png'
set title 'quillon-dask on one machine: throughput against workers (one thread each)'
set grid
set key top left
set xlabel 'workers'
set ylabel 'audio seconds per second of wall time'
set xrange [0.5:most + 0.5]
set yrange [0:*]
set xtics 1
plot one * x with lines dt 2 lw 1 title 'one worker times the workers', \
     data index 0 using 1:5:7:8 with yerrorlines lw 2 pt 7 title 'quillon-dask --local K -t 1 (median, range)', \
     tool with lines lw 2 dt 3 title sprintf('the tool, -t %d, all files in one run', tool_threads)
