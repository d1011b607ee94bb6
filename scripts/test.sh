#!/usr/bin/env bash
# Builds and runs the whole test suite on a fresh Debian 12 machine: the sanitizer build with
# every unit and integration test, then each fuzz target for a short fixed number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${KESTREL_JOBS:-$(nproc)}

# Fuzz targets first, so the test runner's summary is the last thing printed.
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF >/dev/null
cmake --build build/fuzz --target fuzzers -j "$jobs"
runs=${KESTREL_FUZZ_RUNS:-20000}
shopt -s nullglob
for target in build/fuzz/fuzz/*/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=$(find fuzz -type d -path "*/corpus/$name" | head -n 1)
    seeds=()
    [ -n "$corpus" ] && seeds=("$corpus")
    work=$(mktemp -d)
    echo "fuzz: $name ($runs runs)"
    "$target" -runs="$runs" -max_len=4096 -seed=1 "$work" "${seeds[@]}" >"$work.log" 2>&1 || {
        tail -n 40 "$work.log"; echo "fuzz target $name failed"; exit 1; }
    rm -rf "$work" "$work.log"
done

# Warnings are errors here, so none creeps in; a user's own build only warns.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON -DKESTREL_WERROR=ON \
    >/dev/null
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test --output-on-failure -j "$jobs"
