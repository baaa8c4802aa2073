#!/usr/bin/env bash
# Folders of src/ are layers: a file includes its own folder and lower ones only.
# Fails, naming each offending line, on an #include (quoted or angle, however its path is
# written) that resolves to a file of a higher folder or of another folder of the same floor, on
# a folder missing from the order below, and on an include of the stream receiver library's
# headers other than airplay.h and peer_filter.h from outside it (it is reached through those
# only).
#   scripts/check-layers.sh [src-dir]
set -euo pipefail
SRC=$(cd "${1:-"$(dirname "$0")/../src"}" && pwd)

# Lowest first; folders on one line share a floor and may not include each other.
# byom sits above preview: the camera decoder reuses the preview's H.264 decoder.
# The libraries' links follow the same list (cmake/QuorviFloors.cmake reads it from here).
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

# Each include is resolved as the compiler does: a quoted one against the including file's folder
# first, then (quoted or angle) against the include folders the build gives (src/CMakeLists.txt):
# src/ and the receiver library's folder. An include that resolves to no file of src/ is a system
# header and is not checked.
INCLUDE_DIRS=("$SRC" "$SRC/airplay")

# Sets REPLY to the absolute path $1 with "." and ".." taken out (the file need not exist).
# Without a subshell or a here-string: it runs for every include.
normalize() {
    local IFS=/ part
    local -a parts out=()
    set -f
    parts=($1)
    set +f
    for part in "${parts[@]}"; do
        case $part in
            '' | .) ;;
            ..) [ ${#out[@]} -eq 0 ] || unset 'out[-1]' ;;
            *) out+=("$part") ;;
        esac
    done
    REPLY="/${out[*]}"
}

INCLUDE_RE='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'

# file:line:text of every include, either form.
while IFS= read -r match; do
    file=${match%%:*}
    rest=${match#*:}
    lineno=${rest%%:*}
    line=${rest#*:}
    rel=${file#"$SRC"/}
    own=${rel%%/*}
    [ -n "${level[$own]+x}" ] || continue
    [[ $line =~ $INCLUDE_RE ]] || continue
    form=${BASH_REMATCH[1]}
    target=${BASH_REMATCH[2]}
    candidates=()
    [ "$form" != '"' ] || candidates+=("${file%/*}")
    candidates+=("${INCLUDE_DIRS[@]}")
    resolved=
    for dir in "${candidates[@]}"; do
        normalize "$dir/$target"
        if [ -f "$REPLY" ]; then
            resolved=$REPLY
            break
        fi
    done
    [[ $resolved == "$SRC"/*/* ]] || continue
    to_rel=${resolved#"$SRC"/}
    to=${to_rel%%/*}
    if [ "$form" = '"' ]; then written="\"$target\""; else written="<$target>"; fi
    if [ "$to" = airplay ] && [ "$own" != airplay ] && [ "$to_rel" != airplay/airplay.h ] && [ "$to_rel" != airplay/peer_filter.h ]; then
        echo "src/$rel:$lineno: includes $written (src/$to_rel), an internal header of airplay (use airplay.h)"
        fail=1
    elif [ -z "${level[$to]+x}" ]; then
        continue
    elif [ "$to" != "$own" ] && [ "${level[$to]}" -ge "${level[$own]}" ]; then
        echo "src/$rel:$lineno: $own includes $written (src/$to_rel), which is not below it"
        fail=1
    fi
done < <(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$SRC" | sort)

if [ "$fail" -ne 0 ]; then
    echo "check-layers: FAILED (order, lowest first: $(awk 'NF' <<<"$ORDER" | paste -sd'<' | sed 's/</ < /g'))"
    exit 1
fi
echo "check-layers: every include points to its own folder or a lower one"
