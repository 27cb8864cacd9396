#!/usr/bin/env bash
# Installs the Debian and npm packages that building and running the daemon need, and with `test`
# also what only the tests use.
#
#   scripts/install-deps.sh run    the compiler, CMake and the libraries the daemon links (`make run`)
#   scripts/install-deps.sh test   the above, plus GoogleTest, Google Benchmark, lld, Chromium for the one
#                                  real-browser test and the npm packages of the test peers (`make test`;
#                                  also what runs with no argument)
#
# TOVRA_DEPS_FUZZ=1 adds clang 16 and its libFuzzer runtime (`make fuzz`).
# Idempotent and quick when everything is present: apt-get update runs only when a package is missing.
set -euo pipefail

profile=${1:-test}
case "$profile" in
  run|test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 1 ;;
esac

packages=(
  build-essential cmake ninja-build python3 pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libpcre2-dev libicu-dev libspdlog-dev libfmt-dev libmimalloc-dev
)
node=0
if [ "$profile" = test ]; then
  packages+=(ccache lld python3-cryptography googletest libgtest-dev libgmock-dev libbenchmark-dev)
  node=${TOVRA_DEPS_NODE:-1}
  if [ "$node" = 1 ] && ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
  # Headless Chromium for the one real-browser test of the native host (about a minute once;
  # TOVRA_DEPS_BROWSER=0 leaves it out and the test skips itself).
  if [ "${TOVRA_DEPS_BROWSER:-1}" = 1 ]; then
    packages+=(chromium)
  fi
fi
if [ "${TOVRA_DEPS_FUZZ:-0}" = 1 ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages of the test peers (WebSocket conformance peer, MCP client), pinned by the lock file.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$node" = 1 ] && [ -f "$root/tests/node/package-lock.json" ]; then
  # Compared by content, not by time: a fresh checkout or worktree gives the lock file a new time,
  # and npm ci would then wipe a folder that may be shared and in use.
  want=$(sha256sum "$root/tests/node/package-lock.json" | cut -d' ' -f1)
  have=$(cat "$root/tests/node/node_modules/.tovra-lock-sha256" 2>/dev/null || true)
  if [ "$want" != "$have" ]; then
    (cd "$root/tests/node" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$root/tests/node/node_modules/.tovra-lock-sha256"
  fi
fi
