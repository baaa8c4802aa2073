#!/usr/bin/env bash
# Sets up this machine (as root, Debian 12), builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVI_BUILD_TESTS=OFF
cmake --build build-release --parallel
exec ./build-release/src/quorvi "$@"
