#!/usr/bin/env bash
# Runs one fuzz target.
#   run.sh corpus <target> <corpus-dir>            every corpus file once
#   run.sh seeded <target> <corpus-dir> <runs>      from the corpus, -seed=1, <runs> inputs
#   run.sh long <target> <corpus-dir> <seconds> <work-dir>
#                                                   a long run; new inputs and crashes go to <work-dir>
# The corpus directory is only read: libFuzzer writes what it finds into the
# first directory it is given, so that is always a scratch one.
#
# A seeded run repeats exactly only without address randomisation (the
# comparison tables that guide mutation are indexed by code and data
# addresses) and without the timed reload of the output directory. Where
# randomisation cannot be switched off, comparison guidance is.
set -euo pipefail
mode=$1 target=$2 corpus=$(realpath "$3")
shopt -s nullglob
files=("$corpus"/*)
if ((${#files[@]} == 0)); then
  echo "no corpus files in $corpus" >&2
  exit 1
fi
case $mode in
  corpus)
    exec "$target" "${files[@]}"
    ;;
  seeded)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    repeatable=(-reload=0)
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      launch=(setarch "$(uname -m)" -R)
    else
      launch=()
      repeatable+=(-use_cmp=0 -use_memmem=0)
    fi
    "${launch[@]}" "$target" -seed=1 -runs="$4" "${repeatable[@]}" -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch" "$corpus" || {
      status=$?
      for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
        echo "failing input ($(basename "$f")): $(od -An -v -tx1 "$f" | tr -d ' \n' | head -c 4096)" >&2
      done
      exit $status
    }
    ;;
  long)
    mkdir -p "$5"
    work=$(realpath "$5")
    mkdir -p "$work/corpus" "$work/artifacts"
    exec "$target" -max_total_time="$4" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "$corpus"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
