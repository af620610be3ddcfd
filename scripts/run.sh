#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the server on its embedded default.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${KIVO_BUILD_DIR:-$here/build/release}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/bin/kivo" ]; then
  # An embedded default: configuration and server data live in run/ of this checkout (git-ignored), never in the
  # machine-wide folder.
  data="${KIVO_DATA_DIR:-$here/run}"
  mkdir -p -m 0700 "$data/Velmo"
  cd "$data"
  export KIVO_PROGRAM_DATA_DIR="$data" XDG_CONFIG_HOME="$data/.config"
  exec "$build/bin/kivo" "$@"
fi
echo "Built everything in $build; the server program kivo does not exist yet, so there is nothing to start."
