#!/usr/bin/env bash
# Every helper that decides between a skip and a failure where the private
# namespaces are refused, run where they are: as root of a user namespace of
# its own without CAP_SYS_ADMIN, in which no further user namespace may be
# made (user.max_user_namespaces is 0 in that namespace only), as in a
# container. Each skips (77, or a test reported skipped) with its reason, and
# fails under continuous integration (CI set to true, 1 or yes); CI set to
# anything else is no CI. Whole outputs are compared byte for byte (times
# and source lines in GoogleTest's output left out), with the status.
#   refusals_test.sh SOURCE ISOLATED BENCH PORT_TEST KERNEL_TOOL_TEST BENCH_TEST
# A program that is not built is given as "".
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=verdict.sh
source "$(dirname "$0")/verdict.sh"
src=$1 isolated=$2 bench=$3 port_test=$4 kernel_tool_test=$5 bench_test=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# Runs a command where the namespaces are refused.
refusing() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --user --map-root-user -- bash -c \
        'echo 0 >/proc/sys/user/max_user_namespaces &&
         exec setpriv --inh-caps=-sys_admin --ambient-caps=-sys_admin --bounding-set=-sys_admin "$@"' \
        refusing "$@"
}

required() { [[ ${CI:-} == true || ${CI:-} == 1 || ${CI:-} == yes ]]; }
if ! refusing true 2>"$work/err" || refusing unshare --user true 2>/dev/null ||
    refusing unshare --ipc true 2>/dev/null; then
    echo "cannot make a place that refuses the namespaces here: $(cat "$work/err")"
    required && exit 1
    exit 77
fi

# What the kernel says to a new user namespace there.
refused="no private namespaces: unshare with a user namespace: No space left on device"

# GoogleTest's output without what changes from run to run or edit to edit,
# nor from one release to another: 1.15 (Debian 13's) ends a test's message
# with an empty line, which 1.12 (Debian 12's) does not write.
plain() {
    sed -E -e "/^${refused}\$/{n;/^\$/d}" \
        -e 's/\([0-9]+ ms( total)?\)/(T ms\1)/' -e 's|^[^ ]+\.cpp:[0-9]+: |FILE:LINE: |'
}

# A GoogleTest run of one test, skipped or failed with the refusal; a test
# of a table is named with its case (PARAM) where it fails.
gtest_output() {
    local test=$1 verdict=$2 param=${3:+, where GetParam() = $3} suite=${1%%.*}
    cat <<EOF
Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = $test
[==========] Running 1 test from 1 test suite.
[----------] Global test environment set-up.
[----------] 1 test from $suite
[ RUN      ] $test
EOF
    if [[ $verdict == skip ]]; then
        cat <<EOF
FILE:LINE: Skipped
$refused
[  SKIPPED ] $test (T ms)
[----------] 1 test from $suite (T ms total)

[----------] Global test environment tear-down
[==========] 1 test from 1 test suite ran. (T ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] $test
EOF
    else
        cat <<EOF
FILE:LINE: Failure
Failed
$refused
[  FAILED  ] $test$param (T ms)
[----------] 1 test from $suite (T ms total)

[----------] Global test environment tear-down
[==========] 1 test from 1 test suite ran. (T ms total)
[  PASSED  ] 0 tests.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] $test$param

 1 FAILED TEST
EOF
    fi
}

# A stand-in for the installed tree, for install_test.sh's steps: a
# serveur-trace that refuses as the tool does where it gets no namespaces.
mkdir -p "$work/install/prefix/bin"
printf '#!/bin/sh\necho "serveur-trace: %s" >&2\nexit 3\n' "$refused" >"$work/install/prefix/bin/serveur-trace"
chmod +x "$work/install/prefix/bin/serveur-trace"
install_env=(env SERVEUR_WORK="$work/install" SERVEUR_BINDIR=bin SERVEUR_GENERATOR= SERVEUR_MAKE_PROGRAM=
             SERVEUR_TRACE=OFF)

status=0
# check NAME STATUS EXPECTED COMMAND...: COMMAND run where the namespaces are
# refused, with CI as the caller's environment has it; its standard output
# and error together, made plain, must be EXPECTED (a string) and its status
# STATUS.
check() {
    local name=$1 want=$2 expected=$3
    shift 3
    refusing "$@" >"$work/out" 2>&1
    local rc=$?
    plain <"$work/out" >"$work/got"
    printf '%s' "$expected" >"$work/expected"
    verdict "$name, CI=${CI-unset}" "$want" "$rc" "$work/expected" "$work/got"
}

# The kernel recorder's tests reach the namespaces' refusal only where the
# tracing file system may be used there (as root).
tracefs=$(awk '$3 == "tracefs" { print $2; exit }' /proc/mounts)
kernel_there=false
if [[ -n $kernel_tool_test && -n $tracefs ]] && refusing test -w "$tracefs/instances"; then kernel_there=true; fi

for ci in unset false true 1 yes; do
    if [[ $ci == unset ]]; then unset CI; else export CI=$ci; fi
    skip=77 verdict=skip gtest_status=0 failing=""
    if required; then skip=1 verdict=fail gtest_status=1 failing="(a failure under continuous integration)"$'\n'; fi

    check "isolated" "$skip" "isolated: $refused"$'\n' "$isolated" true
    [[ -n $bench ]] && check "the benchmark" "$skip" "bench: $refused; not run"$'\n' "$bench"
    check "a sandboxed test (SKIP_UNLESS_RAN)" "$gtest_status" \
        "$(gtest_output Port.FieldsAreTheDocumentedOnes "$verdict")"$'\n' \
        "$port_test" --gtest_filter=Port.FieldsAreTheDocumentedOnes
    if [[ $kernel_there == true ]]; then
        check "the kernel recorder's tests" "$gtest_status" \
            "$(gtest_output KernelTool.AutoTakesTheKernelWhereItCanRecord "$verdict")"$'\n' \
            "$kernel_tool_test" --gtest_filter=KernelTool.AutoTakesTheKernelWhereItCanRecord
    fi
    if [[ -n $bench_test ]]; then
        t=Moments/BenchKilled.LeavesNoFileAndNoInstanceTheNextStartKeeps/while_strace_records_a_turn
        check "the test that kills the benchmark" "$gtest_status" \
            "$(gtest_output "$t" "$verdict" while_strace_records_a_turn)"$'\n' "$bench_test" --gtest_filter="$t"
    fi
    if required; then
        through_runner="isolated: $refused"$'\n'"FAIL: the runner could not run sh"$'\n'
        tool_refused="FAIL: serveur-trace could not enter its namespaces"$'\n'
    else
        through_runner="the runner refused private namespaces: skipped"$'\n'
        tool_refused="serveur-trace could not enter its namespaces: skipped"$'\n'
    fi
    check "install_test.sh, through the runner" "$skip" "isolated: $refused"$'\n'"$through_runner" \
        "${install_env[@]}" bash "$src/tests/install_test.sh" launcher "$isolated"
    # Its own decision, where the runner runs and serveur-trace refuses.
    check "install_test.sh, serveur-trace refused" "$skip" "serveur-trace: $refused"$'\n'"$tool_refused" \
        "${install_env[@]}" bash "$src/tests/install_test.sh" trace env
    check "viewers_test.sh" "$skip" \
        "chromium not found (Debian package chromium): the viewers were not tried"$'\n'"$failing" \
        bash "$src/tests/viewers/viewers_test.sh" "$src/tests/viewers" "$work/viewers" "" "$isolated" "" "" ""
done
exit "$status"
