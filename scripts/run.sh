#!/usr/bin/env bash
# Builds the program and starts it. Arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLEQ_BUILD_TESTS=OFF -DPLEQ_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target pleq-connector
exec build/release/app/pleq-connector "$@"
