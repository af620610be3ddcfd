#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the server on its embedded default.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${KIVO_BUILD_DIR:-$here/build/release}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/bin/kivo" ]; then
  data="${KIVO_DATA_DIR:-$here/run}"
  mkdir -p "$data"
  cd "$data"
  exec "$build/bin/kivo" "$@"
fi
echo "Built everything in $build; the server program kivo does not exist yet, so there is nothing to start."
