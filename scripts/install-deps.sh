#!/usr/bin/env bash
# Installs the Debian packages Kestrel builds, tests and benchmarks with. Idempotent: packages
# already present are not fetched again.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config clang-14 libclang-rt-14-dev
      libpugixml-dev rapidjson-dev libmicrohttpd-dev libcurl4-openssl-dev libmodbus-dev
      zlib1g-dev libssl-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev mbpoll wrk
      python3 clang-format-14 git systemd
      qt6-base-dev libgl-dev gettext xvfb xauth x11-utils fonts-wqy-microhei imagemagick
      libmosquitto-dev mosquitto libsqlite3-dev libprotobuf-c-dev protobuf-c-compiler)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The OPC UA stack is not packaged for Debian 12: built once from the next release's source package.
bash "$(dirname "$0")/install-open62541.sh"
# promtool for the metrics test, unpacked from Debian's prometheus package (the server is not
# installed).
bash "$(dirname "$0")/install-promtool.sh"
# JavaScript peers the tests start (pinned by their lock files; npm keeps its own download cache).
for peer in "$(dirname "$0")"/../tests/peers/*/; do
    [ -f "$peer/package-lock.json" ] || continue
    if [ ! -d "$peer/node_modules" ] || [ "$peer/package-lock.json" -nt "$peer/node_modules" ]; then
        (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error) || {
            echo "install-deps: npm could not install the test peers of $peer" >&2; exit 1; }
        touch "$peer/node_modules"
    fi
done
