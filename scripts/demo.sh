#!/usr/bin/env bash
# Builds Kestrel (Release) and runs the gateway on the bundled demo project until SIGINT/SIGTERM
# or the window's exit.
# The demo home is build/demo-home, so the repository stays untouched; files the example gained
# since the last run are copied in, what the gateway wrote there is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=OFF >/dev/null
cmake --build build/release --target kestrel kestrelwatch rmwatch -j "${KESTREL_JOBS:-$(nproc)}"
home=build/demo-home
mkdir -p "$home"
cp -rn examples/demo/. "$home"/
# The programs stay where they were built (side by side in bin/: the gateway starts its watchdog
# from there); the home holds only the project.
# With a display the desktop window opens; without one (or with --headless) it runs headless.
exec build/release/bin/kestrel --home "$home" "$@"
