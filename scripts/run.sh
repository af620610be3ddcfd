#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the server on its embedded default: a
# plain-HTTP listener on the loopback address, the demo project (copied from the sources on the first start)
# loaded at start-up, and the address to open printed once the server is up.
#
# Environment: KIVO_BUILD_DIR (build folder, default build/release), KIVO_PROGRAM (a kivo program built already:
# set-up and build are skipped), KIVO_DATA_DIR (the embedded default's root, default run/ of the checkout),
# KIVO_PORT (the port of a new embedded default, default 10080). Arguments are passed on to kivo.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${KIVO_PROGRAM:-}"
if [ -z "$program" ]; then
  bash "$here/scripts/setup.sh"
  build="${KIVO_BUILD_DIR:-$here/build/release}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=ON
  cmake --build "$build" -j "$(nproc)"
  program="$build/bin/kivo"
fi

# The embedded default: configuration and server data live in run/ of this checkout (git-ignored), never in the
# machine-wide folder.
data="${KIVO_DATA_DIR:-$here/run}"
port="${KIVO_PORT:-10080}"
base="$data/Velmo"
projects="$data/projects"
mkdir -p -m 0700 "$base"
mkdir -p "$projects"
if [ ! -f "$base/kivo.json" ]; then
  # Loopback only and without TLS: the demo is for the person at this machine. The user-database realm may
  # receive the first user, whose name and password the person chooses in the browser.
  cat >"$base/kivo.json" <<EOF
{
    "version": 2,
    "listeners": [{"id": 1, "address": "127.0.0.1", "port": $port, "tls": {"enabled": false}}],
    "authenticationRealms": [{"name": "internal", "displayName": "Internal", "libraryPath": "user_db_realm",
                              "configuration": {}, "canCreateInitialUser": true}]
}
EOF
fi
if [ ! -d "$projects/demo" ]; then
  cp -r "$here/Kivo/src/app/kivo/resources/demo-project" "$projects/demo"
else
  # The page follows the checkout; the project's configuration and data stay as the server left them.
  rm -rf "$projects/demo/assets"
  cp -r "$here/Kivo/src/app/kivo/resources/demo-project/assets" "$projects/demo/assets"
fi
port="$(sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p' "$base/kivo.json" | head -n 1)"
scheme=http
if grep -q '"enabled": *true' "$base/kivo.json"; then scheme=https; fi
address="$scheme://127.0.0.1:${port:-10080}"

cd "$data"
export KIVO_PROGRAM_DATA_DIR="$data" XDG_CONFIG_HOME="$data/.config"
log="$data/console.log"
: >"$log"
# A projects directory of the person's own replaces the demo.
demo_args=(--project-directory "$projects" --autostart-project demo)
for arg in "$@"; do
  case "$arg" in --project-directory | --project-directory=*) demo_args=() ;; esac
done
"$program" "${demo_args[@]}" "$@" > >(tee -a "$log") 2>&1 &
kivo=$!
# Ctrl+C reaches kivo from the terminal itself (a second interrupt would make it quit at once); SIGTERM to this
# script is passed on as the interrupt.
trap 'wait "$kivo" 2>/dev/null || true; exit 0' INT
trap 'kill -INT "$kivo" 2>/dev/null || true; wait "$kivo" 2>/dev/null || true; exit 0' TERM

# The log line that ends the start-up, bounded: a server that does not come up ends the script.
waited=0
until grep -q -e "Loaded [0-9]* autostart projects." -e "Skipping autostart projects" "$log"; do
  if ! kill -0 "$kivo" 2>/dev/null || [ "$waited" -ge 600 ]; then
    echo "run: kivo did not start; see $log" >&2
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done

if grep -q "Skipping autostart projects" "$log"; then
  echo
  echo "run: no user exists yet. Open $address/ and create the first user (you choose the name and password);"
  echo "run: the server then restarts once to load the projects."
  # Asks the server every two seconds whether it still offers the first user; a restart (SIGUSR1) then loads the
  # autostart projects.
  until /usr/bin/python3 - "$port" "$scheme" <<'EOF'
import asyncio, json, ssl, sys, websockets
async def main():
    secure = sys.argv[2] == "https"
    context = None
    if secure:  # the server's own self-signed certificate on the loopback address
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    url = f"{'wss' if secure else 'ws'}://127.0.0.1:{sys.argv[1]}/"
    async with websockets.connect(url, subprotocols=["lumotec-kivo"], ssl=context) as ws:
        await ws.send(json.dumps({"id": 1, "cmd": "user.initialize", "data": None}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
        sys.exit(0 if answer.get("data") is False else 1)
try:
    asyncio.run(main())
except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
    sys.exit(1)
EOF
  do
    kill -0 "$kivo" 2>/dev/null || exit 0
    sleep 2
  done
  : >"$log"
  kill -USR1 "$kivo"
  until grep -q "Loaded [0-9]* autostart projects." "$log"; do
    kill -0 "$kivo" 2>/dev/null || exit 0
    sleep 0.1
  done
fi

echo
if ((${#demo_args[@]})); then
  echo "run: the demo project is at $address/demo/ and the server's start page at $address/"
else
  echo "run: the server's start page is at $address/; each loaded project is at $address/<project name>/"
fi
echo "run: Ctrl+C stops the server."
wait "$kivo"
