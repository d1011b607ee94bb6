#!/usr/bin/env bash
# Unpacks Prometheus's `promtool` (the metrics tests check the gateway's scrape with it) from
# Debian's prometheus package into a cache folder, without installing the server: the package is
# downloaded by apt and only its files are extracted.
# Exits 0 with one clear line when it cannot be had: the metrics test then skips and says why.
set -uo pipefail

cache=${KESTREL_DEPS_CACHE:-/var/cache/kestrel-deps}
dest=$cache/promtool

if [ -x "$dest/promtool" ]; then
    exit 0
fi

fail() {
    echo "promtool not installed: $1 (the metrics test skips its format check)" >&2
    exit 0
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q prometheus >/dev/null 2>&1) ||
    fail "apt-get download prometheus failed"
deb=$(ls "$work"/prometheus_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no prometheus package was downloaded"
dpkg-deb -x "$deb" "$work/x" || fail "the package could not be unpacked"
[ -x "$work/x/usr/bin/promtool" ] || fail "the package holds no usr/bin/promtool"
mkdir -p "$dest" && cp "$work/x/usr/bin/promtool" "$dest/promtool.new" &&
    mv "$dest/promtool.new" "$dest/promtool" || fail "$dest is not writable"
echo "promtool unpacked into $dest"
