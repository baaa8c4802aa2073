#!/usr/bin/env bash
# Runs scripts/check-layers.sh on a small tree of src/ folders with one probe file at a time:
# each include below must be refused (naming the probe's line) or accepted, as its case says.
#   tests/scripts/check-layers-test.sh
set -uo pipefail
CHECK=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# folder/file (under src/) | include line | refused or accepted
CASES='
core/Probe.cpp|#include "../session/ConnectSucceedViewController.h"|refused
core/Probe.cpp|#include <session/CastViewController.h>|refused
core/Probe.cpp|#include "airplay/internal/raop.h"|refused
core/Probe.cpp|#include "internal/crypto.h"|refused
core/Probe.cpp|#include <internal/crypto.h>|refused
core/Probe.cpp|#  include "session/CastViewController.h"|refused
update/Probe.cpp|#include "preview/PreviewFeed.h"|refused
update/Probe.cpp|#include "../preview/PreviewFeed.h"|refused
platform/linux/Probe.cpp|#include "../../core/DataManage.h"|refused
core/Probe.cpp|#include "airplay.h"|accepted
core/Probe.cpp|#include <airplay.h>|accepted
support/Probe.cpp|#include "airplay/peer_filter.h"|accepted
core/Probe.cpp|#include "platform/Clock.h"|accepted
core/Probe.cpp|#include <platform/Clock.h>|accepted
core/Probe.cpp|#include "DataManage.h"|accepted
core/Probe.cpp|#include <QString>|accepted
core/Probe.cpp|#include "crypto.h"|accepted
session/Probe.cpp|#include "CastViewController.h"|accepted
session/Probe.cpp|#include "../core/DataManage.h"|accepted
platform/linux/Probe.cpp|#include "../Clock.h"|accepted
airplay/Probe.cpp|#include "internal/raop.h"|accepted
airplay/internal/probe.h|#include "crypto.h"|accepted
'

# The tree every case starts from.
for f in airplay/airplay.h airplay/peer_filter.h airplay/internal/raop.h airplay/internal/crypto.h platform/Clock.h \
         core/DataManage.h preview/PreviewFeed.h update/Updater.h session/CastViewController.h \
         session/ConnectSucceedViewController.h app/AppDelegate.h; do
    mkdir -p "$WORK/tree/${f%/*}"
    echo '#pragma once' >"$WORK/tree/$f"
done
make_tree() {
    rm -rf "$WORK/src"
    cp -a "$WORK/tree" "$WORK/src"
}

. "$(dirname "$0")/verdict.sh"
while IFS='|' read -r probe line expected; do
    [ -n "$probe" ] || continue
    make_tree
    mkdir -p "$WORK/src/${probe%/*}"
    printf '%s\n' "$line" >"$WORK/src/$probe"
    output=$(bash "$CHECK" "$WORK/src" 2>&1)
    verdict "$expected" $? "$output" "^src/$probe:1: " "src/$probe: $line"
done <<<"$CASES"

# A folder the layer order does not know is refused too.
make_tree
mkdir -p "$WORK/src/extra"
if bash "$CHECK" "$WORK/src" >/dev/null 2>&1; then
    echo "NOT REFUSED: a folder missing from the layer order"
    failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
    echo "check-layers-test: $failures case(s) wrong"
    exit 1
fi
echo "check-layers-test: every case as expected"
