#!/usr/bin/env bash
# Runs one fuzz target for ctest, keeping everything it writes out of the
# source tree.
#   run.sh replay <target> <corpus dir>           every input once
#   run.sh fuzz   <target> <corpus dir> <seconds> fuzz from a copy of the corpus
set -euo pipefail
mode=$1 target=$2 corpus=$3
# The targets that need files flush them on every run: a memory-backed
# folder keeps that from dominating.
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/kelvaran-fuzz-run.XXXXXX")
export TMPDIR=$work
keep=0
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

case $mode in
  replay)
    shopt -s nullglob
    inputs=("$corpus"/*)
    [ ${#inputs[@]} -gt 0 ] || { echo "no inputs in $corpus"; exit 1; }
    "$target" -rss_limit_mb=2048 "${inputs[@]}"
    ;;
  fuzz)
    mkdir "$work/corpus"
    cp "$corpus"/* "$work/corpus/"
    if ! "$target" -max_total_time="$4" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" "$work/corpus"; then
      keep=1
      echo "crash inputs kept in $work; add them to $corpus once reported:"
      ls -l "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-* 2>/dev/null || true
      exit 1
    fi
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
