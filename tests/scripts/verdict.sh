# Sourced by the script tests: verdict counts in $failures each case whose outcome is not the
# expected one, and shows that case's output.
#   verdict <refused|accepted> <exit status> <output> <pattern a refusal's output holds> <case>
failures=0
verdict() {
    local expected=$1 status=$2 output=$3 pattern=$4 name=$5
    if [ "$expected" = refused ]; then
        if [ "$status" -ne 0 ] && grep -q -- "$pattern" <<<"$output"; then return; fi
        echo "NOT REFUSED: $name"
    else
        if [ "$status" -eq 0 ]; then return; fi
        echo "NOT ACCEPTED: $name"
    fi
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
}
