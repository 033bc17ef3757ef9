#!/usr/bin/env bash
# Builds the libFuzzer target fuzz_sweep with clang++ in build-fuzz and fuzzes for SECONDS
# (default 60), starting from a copy of fuzz/corpus. Exits non-zero when the fuzzer finds a
# crash, a sanitizer error or a mismatch between the fast and the reference sweep; the input is
# then kept in build-fuzz/artifacts/.
#
#   fuzz/run.sh [SECONDS]
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [SECONDS]  (a whole number of seconds, default 60)" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build-fuzz"
cxx="${VELKARIN_FUZZ_CXX:-clang++}"

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELKARIN_FUZZ=ON \
  -DVELKARIN_TESTS=OFF \
  -DVELKARIN_BENCHMARKS=OFF
cmake --build "$build" --target fuzz_sweep

work="$(mktemp -d "${TMPDIR:-/tmp}/velkarin-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$repo"/fuzz/corpus/* "$work/"
artifacts="$build/artifacts"
mkdir -p "$artifacts"

echo "fuzz_sweep: ${seconds} s, corpus copied to $work, crashes go to $artifacts/" >&2
status=0
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  "$build/fuzz/fuzz_sweep" \
  -max_total_time="$seconds" \
  -timeout=30 \
  -max_len=4096 \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  "$work" || status=$?
if [[ $status -ne 0 ]]; then
  echo "fuzz_sweep: FAILED with exit status $status; see the input in $artifacts/" >&2
  exit "$status"
fi
echo "fuzz_sweep: no failure in ${seconds} s" >&2
