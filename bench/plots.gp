# gnuplot -e "results='build/bench/results'; out='docs'" bench/plots.gp
if (!exists("results")) results = 'build/bench/results'
if (!exists("out")) out = 'docs'
set terminal pngcairo size 800,500 font ",11"
set grid
set key top left

set output out.'/performance-length.png'
set title 'Transcription time against audio length'
set xlabel 'audio, s'
set ylabel 'wall time, s'
set logscale xy
plot results.'/length.dat' using 1:2 with linespoints lw 2 title 'whisper.cpp called directly', \
     ''                   using 1:3 with linespoints lw 2 dt 2 title 'quillon\_transcribe\_file'

set output out.'/performance-threads.png'
set title 'Transcription time against thread count'
set xlabel 'threads (QUILLON\_THREADS)'
set ylabel 'wall time, s'
unset logscale
set logscale y
set key top right
plot results.'/threads.dat' using 1:2 with linespoints lw 2 title 'quillon\_transcribe\_file'
