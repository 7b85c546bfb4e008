#!/bin/sh
# Every benchmark at full size, then the plots: results in build/bench/results, plots in
# docs/. Takes about 20 minutes on 15 cores; run it on an otherwise idle machine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}
out=$build/bench/results
bash "$top/scripts/build.sh"
mkdir -p "$out"
rm -f "$out/overhead.jsonl"
{ uname -srm; lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|Socket|L2|L3)'; free -g | head -2; } >"$out/machine.txt"

"$build/bench/reader_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/reader.json" --benchmark_out_format=json | tee "$out/reader.txt"
"$build/bench/documents_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/documents.json" --benchmark_out_format=json | tee "$out/documents.txt"
python3 "$top/bench/tables.py" "$out"
python3 "$top/bench/run.py" --build "$build" "$@" all
python3 "$top/bench/media.py" --build "$build"
gnuplot -e "results='$out'; out='$top/docs'" "$top/bench/plots.gp"
echo "results in $out, plots in $top/docs"
