#!/usr/bin/env bash
# Builds the Debian package of the program from the install rules:
# build/package/pleq-connector_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DPLEQ_BUILD_TESTS=OFF -DPLEQ_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build build/package --target pleq-connector
(cd build/package && cpack -G DEB)
ls build/package/*.deb
