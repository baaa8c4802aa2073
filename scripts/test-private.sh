#!/usr/bin/env bash
# Runs scripts/test.sh (without installing packages) in a network namespace of its own, so
# tests that bind the receivers' fixed ports do not meet another checkout's run. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUORVI_SKIP_BOOTSTRAP=1
exec unshare -n bash -c 'ip link set lo up && exec bash scripts/test.sh "$@"' test-private "$@"
