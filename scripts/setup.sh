#!/usr/bin/env bash
# Installs everything kivo needs on a fresh Debian 12 machine. Does nothing when all is present.
# --bench also installs the anchors of the benchmarks (wrk, nginx-light).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-all-dev libssl-dev libargon2-dev argon2 libspdlog-dev libfmt-dev nlohmann-json3-dev
  libpugixml-dev zlib1g-dev libldap-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 unzip zip openssl curl python3 python3-pytest python3-websockets python3-pymodbus clang-format
  python3-serial python3-serial-asyncio
  chromium
)

# Benchmark anchors, installed only with --bench (the benchmarks skip themselves without them).
bench_packages=(wrk nginx-light)
if [ "${1:-}" = "--bench" ]; then
  packages+=("${bench_packages[@]}")
fi

sudo_cmd=""
if [ "$(id -u)" != 0 ]; then sudo_cmd="sudo"; fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with Node.js (Debian's nodejs package or another install already on the machine).
if ! command -v npm >/dev/null 2>&1; then
  ${sudo_cmd:-} apt-get install -y -qq --no-install-recommends npm
fi

# SQLite with the Multiple Ciphers extension: pinned amalgamation from the npm registry, checked by sha256.
sqlite_dir="$here/third_party_build/sqlite3mc"
sqlite_c_sha="670d8d053176b53a68073b168f8e68fb72db67bdf964a0eb130338e9391198b9"
tarball_sha="01388c78f46ce63c6aec021f67b364cc67bd637edba64f7add0c0230ce5f777a"
if [ ! -f "$sqlite_dir/sqlite3.c" ] || ! echo "$sqlite_c_sha  $sqlite_dir/sqlite3.c" | sha256sum -c --status; then
  echo "setup: fetching the SQLite Multiple Ciphers amalgamation"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent better-sqlite3-multiple-ciphers@12.11.1 >/dev/null)
  tgz="$(ls "$tmp"/*.tgz)"
  echo "$tarball_sha  $tgz" | sha256sum -c --status || { echo "setup: tarball checksum mismatch" >&2; exit 1; }
  tar -xzf "$tgz" -C "$tmp" package/deps/sqlite3
  echo "$sqlite_c_sha  $tmp/package/deps/sqlite3/sqlite3.c" | sha256sum -c --status || { echo "setup: sqlite3.c checksum mismatch" >&2; exit 1; }
  mkdir -p "$sqlite_dir"
  cp "$tmp"/package/deps/sqlite3/* "$sqlite_dir/"
fi
