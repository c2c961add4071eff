#!/usr/bin/env bash
# The end-of-run note on skipped tests, on recorded logs: each case's whole
# output is compared byte for byte, with an empty standard error and status 0.
#   skip_reasons_test.sh SCRIPT FIXTURES
# FIXTURES holds recorded Testing/Temporary directories, each with the output
# expected of it in `expected`: `during` as CTest leaves it when the note is
# written (this run's log still LastTest.log.tmp, beside an earlier run's
# LastTest.log that must be ignored), `after` as a finished run leaves it.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=verdict.sh
source "$(dirname "$0")/verdict.sh"
script=$1 fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A run in which nothing was skipped: a log, and no list of skipped tests.
mkdir "$work/none"
cp "$fixtures/during/LastTest.log.tmp" "$work/none/"

# name, directory given (the script runs from inside it when it exists),
# expected output
cases=(
    "tests skipped for three reasons, during the run|$fixtures/during|$fixtures/during/expected"
    "one test skipped, after the run|$fixtures/after|$fixtures/after/expected"
    "nothing skipped|$work/none|/dev/null"
    "no test run in this build tree yet|$work/absent|/dev/null"
)

status=0
for c in "${cases[@]}"; do
    IFS='|' read -r name dir expected <<<"$c"
    run_in=$dir arg=.
    if [[ ! -d $dir ]]; then run_in=$work arg=$dir; fi
    (cd "$run_in" && bash "$script" "$arg") >"$work/out" 2>"$work/err"
    verdict "$name" 0 $? "$expected" "$work/out"
    if [[ -s $work/err ]]; then
        echo "FAIL: $name: standard error:" >&2
        cat "$work/err" >&2
        status=1
    fi
done
exit "$status"
