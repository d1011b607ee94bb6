#!/usr/bin/env bash
# Builds the Debian package of Kestrel (Release, installed under /usr) into build/package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# dpkg-shlibdeps works out the package's library dependencies.
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends dpkg-dev
fi
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build/package -j "${KESTREL_JOBS:-$(nproc)}"
(cd build/package && cpack -G DEB)
ls build/package/*.deb
