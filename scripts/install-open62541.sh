#!/usr/bin/env bash
# Builds the OPC UA stack (open62541) once into a cache folder that later builds reuse. Debian 12
# has no package of it; the next release's source package has, so apt's own source client fetches
# its upstream tarball through a private apt state folder (the machine's apt configuration stays
# untouched), the tarball is checked against a pinned SHA-256 and built static.
# Exits 0 with one clear line when the stack cannot be had: the rest of Kestrel builds without it
# (-DKESTREL_OPCUA=OFF).
set -uo pipefail

version=1.4.11.1
debian_version=1.4.11.1-1
sha256=2979c0f09b766fd6470bdf06c8500c90ed51327aae1c22af132641a44178b722
release=trixie
cache=${KESTREL_DEPS_CACHE:-/var/cache/kestrel-deps}
prefix=$cache/open62541-$version

if [ -f "$prefix/.built" ]; then
    exit 0
fi

fail() {
    echo "open62541 $version not installed: $1 (the OPC UA parts are left out of the build)" >&2
    exit 0
}

# The archive address comes from the machine's own apt entries (one-line or deb822 form).
uri=$(grep -hE '^\s*deb\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      grep -v security | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}')
if [ -z "$uri" ]; then
    uri=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources 2>/dev/null |
          grep -v security | head -n 1)
fi
[ -n "$uri" ] || fail "no Debian archive address in the machine's apt sources"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
echo "deb-src $uri $release main" >"$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o APT::Sandbox::User=root -q)
apt-get "${apt_opts[@]}" update >"$work/apt.log" 2>&1 || fail "the source index of $release could not be read"
# Only the upstream tarball is needed; the client may report errors for the package's other files.
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "open62541=$debian_version") \
    >>"$work/apt.log" 2>&1
tarball=$work/src/open62541_$version.orig.tar.gz
[ -f "$tarball" ] || fail "the source tarball could not be fetched"
echo "$sha256  $tarball" | sha256sum -c --status || fail "the source tarball does not match its pinned SHA-256"

tar xzf "$tarball" -C "$work/src" || fail "the source tarball could not be unpacked"
source_dir=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d | head -n 1)
echo "building open62541 $version into $prefix"
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      -DUA_ENABLE_ENCRYPTION=OPENSSL -DUA_ENABLE_SUBSCRIPTIONS=ON -DUA_ENABLE_SUBSCRIPTIONS_EVENTS=ON \
      -DUA_ENABLE_METHODCALLS=ON -DUA_ENABLE_DISCOVERY=ON -DUA_NAMESPACE_ZERO=REDUCED \
      -DUA_MULTITHREADING=100 -DUA_BUILD_EXAMPLES=OFF -DUA_BUILD_UNIT_TESTS=OFF \
      -DUA_FORCE_WERROR=OFF -DUA_LOGLEVEL=300 >"$work/cmake.log" 2>&1 ||
    { tail -n 20 "$work/cmake.log" >&2; fail "its configuration failed"; }
cmake --build "$work/build" -j "${KESTREL_JOBS:-$(nproc)}" >"$work/build.log" 2>&1 ||
    { tail -n 20 "$work/build.log" >&2; fail "its build failed"; }
rm -rf "$prefix"
cmake --install "$work/build" >/dev/null 2>&1 || fail "its installation into $prefix failed"
touch "$prefix/.built"
echo "open62541 $version ready in $prefix"
