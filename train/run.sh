#!/bin/sh
# From nothing to the shipped model: packages, speech bank, training (resumable), export,
# then the measurement through libquillon (needs build/libquillon.so).
set -e
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/setup.sh"
/usr/bin/python3 "$here/train.py" --threads "${QUILLON_TRAIN_THREADS:-10}" "$@"
if [ -f "$here/../build/libquillon.so" ]; then
  /usr/bin/python3 "$here/evaluate.py"
fi
