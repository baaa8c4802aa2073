#!/usr/bin/env bash
# Folders of src/ are layers: a file includes its own folder and lower ones only.
# Fails, naming each offending line, on an #include "X/..." that points to a higher folder or
# to another folder of the same floor, on a folder missing from the order below, and on an
# include of the stream receiver library's own headers (it is reached through airplay.h only).
#   scripts/check-layers.sh [src-dir]
set -euo pipefail
SRC=$(cd "${1:-"$(dirname "$0")/../src"}" && pwd)

# Lowest first; folders on one line share a floor and may not include each other.
# byom sits above preview: the camera decoder reuses the preview's H.264 decoder.
ORDER='
airplay
platform
support
core
cast
ui
preview update
byom
session
app
'

declare -A level
n=0
while read -r floor; do
    [ -n "$floor" ] || continue
    for f in $floor; do level[$f]=$n; done
    n=$((n + 1))
done <<<"$ORDER"

fail=0
for dir in "$SRC"/*/; do
    own=$(basename "$dir")
    if [ -z "${level[$own]+x}" ]; then
        echo "src/$own/: folder missing from the layer order in $0"
        fail=1
    fi
done

# The receiver library's headers other than its public one.
internal=$(cd "$SRC/airplay" && ls -- *.h 2>/dev/null | grep -vx 'airplay.h' || true)

# file:line:text of every quoted include.
while IFS= read -r match; do
    file=${match%%:*}
    rest=${match#*:}
    lineno=${rest%%:*}
    line=${rest#*:}
    rel=${file#"$SRC"/}
    own=${rel%%/*}
    [ -n "${level[$own]+x}" ] || continue
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ $target == */* ]]; then
        to=${target%%/*}
        [ -n "${level[$to]+x}" ] || continue
        [ "$to" != "$own" ] || continue
        if [ "${level[$to]}" -ge "${level[$own]}" ]; then
            echo "src/$rel:$lineno: $own includes $target, which is not below it"
            fail=1
        fi
    elif [ "$own" != airplay ] && grep -qxF -- "$target" <<<"$internal"; then
        echo "src/$rel:$lineno: includes $target, an internal header of airplay (use airplay.h)"
        fail=1
    fi
done < <(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$SRC" | sort)

if [ "$fail" -ne 0 ]; then
    echo "check-layers: FAILED (order, lowest first: $(awk 'NF' <<<"$ORDER" | paste -sd'<' | sed 's/</ < /g'))"
    exit 1
fi
echo "check-layers: every include points to its own folder or a lower one"
