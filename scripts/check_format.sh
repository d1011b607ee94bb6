#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it; the diagnostics
# name each file and line.
set -uo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format)
out=$(git ls-files -z '*.cpp' '*.h' | xargs -0 "$fmt" --dry-run --Werror 2>&1)
if [ $? -ne 0 ]; then
    grep -m 20 'error:' <<<"$out"
    echo "format check: files differ from clang-format (run clang-format -i on them)"
    exit 1
fi
echo "format check: clean"
