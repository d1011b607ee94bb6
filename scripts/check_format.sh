#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it; the diagnostics
# name each file and line.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format)
if git ls-files -z '*.cpp' '*.h' | xargs -0 "$fmt" --dry-run --Werror 2>&1 | grep -m 20 'error:'; then
    echo "format check: files differ from clang-format (run clang-format -i on them)"
    exit 1
fi
echo "format check: clean"
