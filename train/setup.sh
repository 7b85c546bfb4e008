#!/bin/sh
# Installs what data synthesis and training need; safe to run again.
set -e
need=""
for p in python3-torch python3-numpy libopenblas0-openmp espeak-ng sox; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
if [ -n "$need" ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need
fi
