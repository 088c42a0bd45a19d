#!/usr/bin/env bash
# Sets up the machine and builds the whole suite into build/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
echo "built: $(ls build/bin 2>/dev/null | tr '\n' ' ')"
