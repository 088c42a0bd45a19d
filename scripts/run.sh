#!/usr/bin/env bash
# Sets up the machine, builds the whole suite into build/bin, then starts the local service in the
# foreground (Ctrl+C stops it). The home directory is QUORVANE_HOME when set, else a fresh temporary one;
# arguments are passed to `quorvane-service run` (e.g. --api-port 9080 --static-port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
echo "built: $(ls build/bin 2>/dev/null | tr '\n' ' ')"
if [[ -z "${QUORVANE_HOME:-}" ]]; then
  QUORVANE_HOME="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-home.XXXXXX")"
  export QUORVANE_HOME
  echo "home: $QUORVANE_HOME (fresh)"
fi
exec build/bin/quorvane-service run "$@"
