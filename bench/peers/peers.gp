# gnuplot -e "results='bench/peers/results'; out='docs'; models='tiny base small'" bench/peers/peers.gp
# The real-time factor against threads, a panel per model, a line per peer (peers.dat's
# columns, in bench/peers/run.py's PEERS order).
if (!exists("results")) results = 'bench/peers/results'
if (!exists("out")) out = 'docs'
if (!exists("models")) models = 'tiny base small'
set terminal pngcairo size 500 * words(models),520 font ",11"
set output out.'/performance-peers.png'
set multiplot layout 1,words(models) title 'Real-time factor (transcription seconds per second of audio) on 13.7 min of speech, greedy'
set grid
set logscale xy
set xtics (1, 2, 4, 8)
set xrange [0.9:9]
set xlabel 'threads'
set ylabel 'real-time factor (lower is faster)'
set key bottom left font ",9"
names = '"quillon f16" "quillon q8\_0" "quillon q5\_1" "whisper-cli f16" "faster-whisper int8" "faster-whisper float32" "transformers float32"'
do for [m = 1:words(models)] {
    set title word(models, m)
    plot for [c = 2:8] results.'/peers.dat' index (m - 1) using 1:c with linespoints lw 2 \
         dt 1 + (c > 4) pt c - 1 title word(names, c - 1)
}
unset multiplot
