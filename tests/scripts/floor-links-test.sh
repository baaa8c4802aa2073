#!/usr/bin/env bash
# Runs cmake/QuorviFloors.cmake on small projects of interface libraries over the floors
# "airplay / platform / preview update / byom": each graph of links below must be refused
# (naming the link at fault) or accepted, as its case says.
#   [CMAKE=<cmake>] tests/scripts/floor-links-test.sh
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/check-layers.sh" <<'EOF'
ORDER='
airplay
platform
preview update
byom
'
EOF

# case name | what each library links (library:linked,linked ...) | expected | text the refusal names
CASES='
sound|platform:airplay preview:platform update:platform byom:preview,update|accepted|
through a lower floor|platform:airplay preview:platform update:platform byom:preview,update,airplay|accepted|
privately|platform:airplay preview:platform update:platform byom:preview,PRIVATE:update|accepted|
a floor not linked above a shared floor|platform:airplay preview:platform update:platform byom:preview|refused|quorvi_byom does not link quorvi_update
the lowest floor not linked|preview:platform update:platform byom:preview,update|refused|quorvi_platform does not link airplay
a neighbour on the same floor|platform:airplay preview:platform,update update:platform byom:preview,update|refused|quorvi_preview links quorvi_update, which is not below it
a floor above|platform:airplay preview:platform update:platform,byom byom:preview|refused|quorvi_update links quorvi_byom, which is not below it
'

. "$(dirname "$0")/verdict.sh"
n=0
while IFS='|' read -r name links expected names; do
    [ -n "$name" ] || continue
    n=$((n + 1))
    dir="$WORK/case$n"
    mkdir -p "$dir"
    {
        echo 'cmake_minimum_required(VERSION 3.25)'
        echo 'project(FloorLinks LANGUAGES NONE)'
        for lib in airplay quorvi_platform quorvi_preview quorvi_update quorvi_byom; do
            echo "add_library($lib INTERFACE)"
        done
        for entry in $links; do
            lib=${entry%%:*}
            lib=$([ "$lib" = airplay ] && echo airplay || echo "quorvi_$lib")
            for linked in $(tr ',' ' ' <<<"${entry#*:}"); do
                # PRIVATE:x stands for what a static library links privately ($<LINK_ONLY:x>).
                if [[ $linked == PRIVATE:* ]]; then
                    linked=${linked#PRIVATE:}
                    target="\$<LINK_ONLY:quorvi_$linked>"
                else
                    target=$([ "$linked" = airplay ] && echo airplay || echo "quorvi_$linked")
                fi
                echo "target_link_libraries($lib INTERFACE $target)"
            done
        done
        echo "include($ROOT/cmake/QuorviFloors.cmake)"
        echo "quorvi_check_floor_links($WORK/check-layers.sh)"
    } >"$dir/CMakeLists.txt"
    output=$("${CMAKE:-cmake}" -S "$dir" -B "$dir/build" 2>&1)
    verdict "$expected" $? "$output" "$names" "$name"
done <<<"$CASES"

# The folders each folder stands on (its own and every lower floor's, not its neighbour's), as the
# test programs link their peers by them.
STANDS='
byom|airplay;platform;preview;update;byom
update|airplay;platform;update
preview|airplay;platform;preview
airplay|airplay
'
cat >"$WORK/stands.cmake" <<EOF
cmake_minimum_required(VERSION 3.25)
include($ROOT/cmake/QuorviFloors.cmake)
quorvi_folders_standing_on(\${ORDER} \${FOLDER} found)
message(NOTICE "stands on: \${found}")
EOF
while IFS='|' read -r folder expected; do
    [ -n "$folder" ] || continue
    output=$("${CMAKE:-cmake}" -DORDER="$WORK/check-layers.sh" -DFOLDER="$folder" -P "$WORK/stands.cmake" 2>&1)
    if [ "$output" != "stands on: $expected" ]; then
        echo "WRONG FLOORS UNDER $folder: expected $expected"
        echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
done <<<"$STANDS"
output=$("${CMAKE:-cmake}" -DORDER="$WORK/check-layers.sh" -DFOLDER=session -P "$WORK/stands.cmake" 2>&1)
verdict refused $? "$output" "no floor holds session" "a folder on no floor"

if [ $failures -ne 0 ]; then
    echo "floor-links-test: $failures case(s) wrong"
    exit 1
fi
echo "floor-links-test: every case as expected"
