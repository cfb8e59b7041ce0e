#!/usr/bin/env bash
# Builds the Debian package with debhelper from a copy of the sources:
# OUT/pleq-connector_<version>_<arch>.deb and its -dbgsym package, OUT being
# the first argument or build/package. The copy keeps dpkg-buildpackage's
# output beside it, out of the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

out=$(realpath -m "${1:-build/package}")
version=$(dpkg-parsechangelog -S Version)
src=$out/src/pleq-connector-$version
rm -rf "$out"
mkdir -p "$src"
# The tracked files and those not yet committed, never build trees.
git ls-files -co --exclude-standard -z | grep -zv '^build/' | xargs -0 cp -a --parents -t "$src"

extra=""
if command -v ccache >/dev/null; then
  extra="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
# The machine is shared: four jobs at most.
(cd "$src" && DEB_BUILD_OPTIONS="parallel=4 ${DEB_BUILD_OPTIONS:-}" PLEQ_CMAKE_EXTRA="$extra" dpkg-buildpackage -b -us -uc)
mv "$out"/src/*.deb "$out"/src/*.ddeb "$out"/ 2>/dev/null || true
mv "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/ 2>/dev/null || true
ls "$out"/*.deb
