#!/usr/bin/env bash
# Says on the console why tests were skipped, once at the end of a CTest run
# (CTEST_CUSTOM_POST_TEST; see CTestCustom.cmake.in): one paragraph per
# distinct reason, with how many tests gave it, their names and, for the
# reasons a newcomer can act on, what to do. Prints nothing when no test was
# skipped, and always ends with status 0: it never turns a run red.
#   skip_reasons.sh [DIR]
# DIR is the run's Testing/Temporary (by default the one under the current
# directory). The tests that did not run are those of LastTestsDisabled.log
# (removed before each run, as CTest leaves it alone when none is skipped);
# their outputs are in LastTest.log, which during the run is still being
# written as LastTest.log.tmp.
dir=${1:-Testing/Temporary}
export LC_ALL=C

skipped=$dir/LastTestsDisabled.log
log=$dir/LastTest.log.tmp
[[ -f $log ]] || log=$dir/LastTest.log
[[ -s $skipped && -f $log ]] || exit 0

# A gtest skip gives its message on the lines after "FILE:LINE: Skipped";
# a program that ends with 77 gives its reason as its first line, maybe after
# a "program: " prefix.
awk -v list="$skipped" -v shown="${log%.tmp}" '
function reason(name,    text, n, i, at, line, msg) {
    n = lines[name]
    if (n == 0) return "no reason given"
    for (i = 1; i <= n; ++i) {
        if (out[name, i] ~ /: Skipped$/) {
            msg = ""
            # (googletest 1.14 and later end the message with an empty line)
            for (++i; i <= n && out[name, i] !~ /^\[  SKIPPED \]/; ++i) {
                line = out[name, i]
                sub(/[ \t\r]+$/, "", line)
                if (line != "") msg = msg (msg == "" ? "" : " ") line
            }
            return msg == "" ? "no reason given" : msg
        }
    }
    line = out[name, 1]
    at = index(line, "no private namespaces: ")
    if (at > 0) {
        line = substr(line, at)
        sub(/; not run$/, "", line)
    }
    return line
}
function advice(why) {
    if (why ~ /^no private namespaces: unshare with a user namespace: No space left on device$/)
        return "This user may create no user namespace: user.max_user_namespaces is 0 (or its\n" \
               "  limit is used up). Run the tests as root, or raise the limit, e.g.\n" \
               "  sudo sysctl -w user.max_user_namespaces=10000"
    if (why ~ /^no private namespaces: (unshare with a user namespace|setgroups|uid_map|gid_map): Operation not permitted$/)
        return "Unprivileged user namespaces are refused here. Run the tests as root (with\n" \
               "  CAP_SYS_ADMIN), or allow them: sudo sysctl -w kernel.unprivileged_userns_clone=1\n" \
               "  (a setting of Debian kernels), or, where AppArmor restricts them (recent\n" \
               "  Ubuntu), sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0.\n" \
               "  Inside a chroot they are always refused: run the tests outside it."
    if (why ~ /^no private namespaces: /)
        return "The tests that open a queue need private namespaces: run them as root, or as a\n" \
               "  user allowed to create user namespaces."
    if (why ~ /^cannot switch to another user here/)
        return "Expected without CAP_SETUID and CAP_SETGID (an ordinary user has neither): the\n" \
               "  test needs a second user, which only a caller holding both can map. Root,\n" \
               "  with or without CAP_SYS_ADMIN, holds both and runs it."
    if (why ~ /^the process limit does not bind here/)
        return "Expected as root without CAP_SETUID and CAP_SETGID: the process limit does not\n" \
               "  bind root, and no other user can be mapped to become. Root holding both, or\n" \
               "  an ordinary user, runs it."
    return ""
}
BEGIN {
    while ((getline line < list) > 0) {
        sub(/^[0-9]+:/, "", line)
        if (line != "" && !(line in wanted)) { wanted[line] = 1; order[++count] = line }
    }
}
/^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0; state = 0; next }
name != "" && state == 0 && /^Output:$/ { state = 1; next }
name != "" && state == 1 { state = 2; next }  # the rule under "Output:"
name != "" && state == 2 && /^<end of output>$/ { name = ""; next }
name != "" && state == 2 { if (name in wanted) out[name, ++lines[name]] = $0; next }
END {
    if (count == 0) exit
    for (i = 1; i <= count; ++i) {
        why = reason(order[i])
        if (!(why in tests)) { kinds[++nkinds] = why; tests[why] = 0 }
        short = order[i]
        sub(/  # GetParam\(\) = .*$/, "", short)
        names[why, ++tests[why]] = short
    }
    printf "\nWhy %s did not run (%s in %s):\n", count == 1 ? "1 test" : count " tests",
           count == 1 ? "its output is" : "their outputs are", shown
    for (k = 1; k <= nkinds; ++k) {
        why = kinds[k]
        n = tests[why]
        printf "- %d test%s: %s\n", n, n == 1 ? "" : "s", why
        list_ = names[why, 1]
        for (j = 2; j <= n && j <= 3; ++j) list_ = list_ ", " names[why, j]
        if (n > 3) list_ = list_ sprintf(" and %d more", n - 3)
        printf "  %s\n", list_
        a = advice(why)
        if (a != "") printf "  %s\n", a
    }
}' "$log"
exit 0
