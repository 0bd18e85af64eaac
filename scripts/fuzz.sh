#!/usr/bin/env bash
# Builds the fuzz targets with clang (build/fuzz) and runs each for SECONDS (default 300), or the
# named ones, JOBS at a time (default 4). Each run starts from fuzz/corpus/<target> (and
# fuzz/crashes/<target>) and works in a scratch corpus under build/fuzz/runs/<target>; new
# inputs are then merged with the committed ones into an empty directory (-set_cover_merge=1
# with -use_counters=0: a small set of inputs reaching the same edges, hit counts aside), and
# fuzz/corpus/<target> becomes that set (smallest first, up to CORPUS_KB, default 40) plus the
# seed-* files, so the committed corpus stays small. Crashes, time-outs and out-of-memory inputs
# are kept in build/fuzz/runs/<target>/artifacts and do not stop the run (fork mode); the log
# of each run is build/fuzz/runs/<target>/log, and a summary line per target is printed.
#
#   scripts/fuzz.sh 300                    every target, five minutes each
#   JOBS=2 scripts/fuzz.sh 60 kex_init     one target for a minute
#   scripts/fuzz.sh 0                      no fuzzing: only shrink the committed corpora
#   scripts/fuzz.sh replay [target...]     no fuzzing: build, then run each target once over every
#                                          committed input (corpus and crashes), changing nothing;
#                                          fails when a target does not build or an input fails
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-300}"
shift || true
replay=0
if [ "$seconds" = replay ]; then
  replay=1
  seconds=0
fi
jobs="${JOBS:-4}"
build="$root/build/fuzz"

bash "$root/scripts/install-deps.sh" fuzz
# ccache only where it is installed; the fuzz build works without it.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_FUZZ=ON \
  -DTOLVANE_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^  "\([a-z0-9_]*\):.*/\1/p' "$root/fuzz/CMakeLists.txt")
fi
cmake --build "$build" -j "${BUILD_JOBS:-6}" $(printf -- '--target fuzz_%s ' "${targets[@]}")

if [ "$replay" = 1 ]; then
  failed=()
  for target in "${targets[@]}"; do
    inputs=()
    for dir in "$root/fuzz/corpus/$target" "$root/fuzz/crashes/$target"; do
      [ -d "$dir" ] && mapfile -t -O "${#inputs[@]}" inputs < <(find "$dir" -type f | sort)
    done
    if [ "${#inputs[@]}" -eq 0 ]; then
      echo "fuzz replay: $target has no committed inputs" >&2
      failed+=("$target")
      continue
    fi
    # Given files, libFuzzer runs each once and stops at the first that fails.
    if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/fuzz_$target" "${inputs[@]}" >"$build/replay-$target.log" 2>&1; then
      printf 'fuzz replay: %-20s %d inputs\n' "$target" "${#inputs[@]}"
    else
      echo "fuzz replay: $target failed; see $build/replay-$target.log" >&2
      tail -n 40 "$build/replay-$target.log" >&2
      failed+=("$target")
    fi
  done
  if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz replay: failed: ${failed[*]}" >&2
    exit 1
  fi
  exit 0
fi

run_one() {
  local target="$1" dir="$build/runs/$1"
  rm -rf "$dir/corpus"
  [ "$seconds" -gt 0 ] && rm -rf "$dir/artifacts"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$root/fuzz/corpus/$target"
  local seeds=("$root/fuzz/corpus/$target")
  [ -d "$root/fuzz/crashes/$target" ] && seeds+=("$root/fuzz/crashes/$target")
  # Fork mode keeps going after a crash, so one finding does not hide the rest. Zero seconds
  # only merges the committed corpus down to its smallest set.
  [ "$seconds" -gt 0 ] && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$target" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 \
    -rss_limit_mb=2048 -max_len=8192 -max_total_time="$seconds" -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1 || true
  # The seeds stay whatever their coverage; everything else is replaced by the merged set.
  rm -rf "$dir/merged" && mkdir -p "$dir/merged"
  if "$build/fuzz/fuzz_$target" -set_cover_merge=1 -use_counters=0 -max_len=8192 "$dir/merged" "$root/fuzz/corpus/$target" "$dir/corpus" \
    >"$dir/merge.log" 2>&1; then
    find "$root/fuzz/corpus/$target" -type f ! -name 'seed-*' -delete
    # Merged files are named by their SHA-1; a seed's copy is not kept twice.
    for seed in "$root/fuzz/corpus/$target"/seed-*; do
      [ -f "$seed" ] && rm -f "$dir/merged/$(sha1sum "$seed" | cut -d' ' -f1)"
    done
    # Past the budget (CORPUS_KB per target, 40 by default) the largest found inputs go first.
    local budget=$(( ${CORPUS_KB:-40} * 1024 )) total=0 size file
    while read -r size file; do
      total=$((total + size))
      [ "$total" -le "$budget" ] && cp -n "$file" "$root/fuzz/corpus/$target/"
    done < <(find "$dir/merged" -type f -printf '%s %p\n' | sort -n)
  else
    echo "$target: merge failed, corpus left as it was (see $dir/merge.log)" >&2
  fi
  local stats
  stats="$(grep -E '^#[0-9]+: cov: ' "$dir/log" | tail -n 1 || true)"
  printf '%-20s %s | artifacts: %s\n' "$target" "${stats:-no stats (see $dir/log)}" \
    "$(find "$dir/artifacts" -type f | wc -l)"
}

export -f run_one
export build root seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
