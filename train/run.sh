#!/bin/sh
# From nothing to the shipped model: packages, speech bank, training (resumable), export,
# then the measurement through libquillon and the tool (needs build/libquillon.so and build/bin/quillon).
# Scratch data (speech bank, checkpoints, evaluation recordings, a few GB) goes to
# $QUILLON_SCRATCH, by default ${XDG_CACHE_HOME:-$HOME/.cache}/quillon.
set -e
case "${1:-}" in -h|--help)
    sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
    echo "Options after these are train/train.py's own (see /usr/bin/python3 train/train.py --help)."
    exit 0 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/setup.sh"
/usr/bin/python3 "$here/train.py" --threads "${QUILLON_TRAIN_THREADS:-10}" "$@"
if [ -f "$here/../build/libquillon.so" ] && [ -x "$here/../build/bin/quillon" ]; then
  /usr/bin/python3 "$here/evaluate.py"
fi
