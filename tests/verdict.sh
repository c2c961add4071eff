# shellcheck shell=bash disable=SC2034 # status is the sourcing script's
# Sourced by the shell tests: the verdict on one case, its failures said on
# the standard error stream and kept in $status (set to 1).
#   verdict NAME WANT RC EXPECTED GOT
# The case ended with status RC, where WANT was wanted, and printed the file
# GOT, where the file EXPECTED was wanted, byte for byte.
verdict() {
    local name=$1 want=$2 rc=$3 expected=$4 got=$5
    if ((rc != want)); then
        echo "FAIL: $name: status $rc, not $want" >&2
        status=1
    fi
    if ! cmp -s "$expected" "$got"; then
        echo "FAIL: $name: output differs (expected, then got):" >&2
        diff "$expected" "$got" >&2
        status=1
    fi
}
